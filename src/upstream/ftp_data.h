// FTP data connections, passive and active. Whatever address a server names, data flows only
// between this proxy and the address of the server it holds the control connection with: a
// passive connection goes there (only the port of the PASV reply is used), and an active one is
// accepted only from there, so no reply can point the proxy at a third host, and no third host
// can slip its bytes into a transfer. No state and no lock: the sockets belong to the worker
// serving the request.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>

#include "upstream/ftp_control.h"

class Socket;

struct FtpDataRequest {
  bool passive = true;
  int timeout = 60;         // seconds, for every wait
  std::string_view verb;    // "LIST", "RETR"
  std::string_view target;  // its argument, checked by ftp_command_send
};

// Opens the data connection and sends the command; null on any failure (everything opened is
// closed), with the server's last reply in `reply` (code -1 when none came). On success `reply`
// is the command's preliminary reply (1xx).
std::unique_ptr<Socket> ftp_transfer_setup(Socket* control, const FtpDataRequest& request,
                                           FtpReply* reply);

// Waits up to timeout seconds on a listening socket for a connection from `server` (the port is
// not compared); connections from any other address are closed and the wait goes on. The
// accepted descriptor, or -1.
int ftp_data_accept(int listener, const sockaddr_storage& server, int timeout);
