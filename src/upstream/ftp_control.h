// The FTP control channel: sending one command line that no request text can split into two,
// and reading the server's replies (bounded lines, the FTP time-out on every wait).
// No state and no lock: the control socket belongs to the worker serving the request.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

class Socket;

// Longest reply line read from a server; a longer one fails the read.
inline constexpr unsigned kFtpLineMax = 128;

struct FtpReply {
  int code = -1;  // -1: no reply came (time-out, closed, unreadable)
  std::string text;
};

// Whether text may stand in a command line: no CR, LF or NUL, which would end the line early and
// let what follows be read as a command of its own.
bool ftp_argument_safe(std::string_view text);

// Sends "VERB argument\r\n" (just the verb when the argument is empty). Refused (false, nothing
// sent) for an argument that is not safe; false too when the send failed. `logged` replaces the
// argument in the debug log (a password must never be written there).
bool ftp_command_send(Socket* control, std::string_view verb, std::string_view argument,
                      const char* logged = nullptr);

// The next final reply: continuation lines of a multi-line reply are read past. Each line is
// logged; `timeout` seconds for each line.
FtpReply ftp_reply_read(Socket* control, int timeout);
// Reads final replies until one carries one of the codes, and returns it; when reading fails the
// last reply read (code -1 when none came).
FtpReply ftp_code_wait(Socket* control, std::initializer_list<int> codes, int timeout);
