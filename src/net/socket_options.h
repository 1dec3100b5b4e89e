// Socket-option helpers on bare descriptors: TCP_NODELAY, TCP_CORK, lingering, blocking mode,
// queued byte counts and the pending error. No state and no lock.
#pragma once

// True for a stream socket of either IP family (not a local socket).
bool is_tcp_socket(int fd);
// Sets a TCP option of a descriptor known to be a TCP socket; failure logs (with `what` naming
// the option) and gives -errno.
int set_tcp_option(int fd, int option, bool on, const char* what);

// TCP_NODELAY on/off for TCP sockets (others are left alone and give 0);
// fd < 1 gives -1; failure logs and gives -errno.
int set_nodelay(int fd, bool on);
// TCP_CORK likewise.
int net_set_cork(int fd, bool on);
// Close resets the connection at once.
void net_linger_off(int fd);
// SO_TYPE, or -errno.
int net_get_sock_type(int fd);
// Blocking (on) or non-blocking mode for stream sockets; others and fd < 0
// give 0; failure logs and gives errno.
int net_blocking(int fd, bool on);
// Bytes readable (FIONREAD) / still in the send queue (TIOCOUTQ): 1 when
// n > 0, 0 when none, -1 for fd < 1, -errno on failure (n = 0).
int net_get_unread(int fd, unsigned long& n);
int net_get_unsent(int fd, unsigned long& n);
// SO_ERROR of the socket (0 = none), logged with where:line when set.
int net_get_error(int fd, const char* where, int line);
