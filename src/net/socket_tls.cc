// A Socket's TLS client session: starting it over the connection and saying goodbye. The reads
// and writes through it are the Socket's own (RawRead, RawWrite).
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "net/socket.h"
#include "net/ssl.h"

namespace {

// A TLS handshake may take longer than the short client time-out sockets
// start with; a stalled peer still cannot hold a worker for ever.
constexpr int kMinHandshakeSeconds = 30;

}  // namespace

void SslFree::operator()(SSL* s) const {
  SSL_free(s);
}
void SslCtxFree::operator()(SSL_CTX* c) const {
  SSL_CTX_free(c);
}

void Socket::CloseTls() {
  // Non-blocking, so that waiting for the peer's close_notify cannot hang;
  // a broken connection gets no goodbye at all.
  Blocking(false);
  ApplyMode();
  for (int i = 0; i < 5 && !failed; i++) {
    ERR_clear_error();
    if (SSL_shutdown(ssl.get()) != 0) break;
  }
  ERR_clear_error();
  encrypted = false;
  ssl.reset();
  ssl_ctx.reset();
}

bool Socket::Encrypt(int mode, const char* host) {
  if (mode != 1 || encrypted || fd < 0) return false;
  SSL_CTX* ctx = nullptr;
  SSL* session = ssl_client_new(fd, host, &ctx);
  if (!session) return false;
  ssl_ctx.reset(ctx);
  ssl.reset(session);
  if (mode_ == Mode::unknown) {
    int flags = fcntl(fd, F_GETFL);
    mode_ = flags >= 0 && (flags & O_NONBLOCK) ? Mode::nonblocking : Mode::blocking;
  }
  bool ok = ssl_client_handshake(session, host, std::max(timeout, kMinHandshakeSeconds)) == 1;
  // The handshake switched the descriptor to non-blocking; the session's first read or write
  // puts it back into the socket's mode.
  fd_mode_ = Mode::unknown;
  if (!ok) {
    ssl.reset();
    ssl_ctx.reset();
    return false;
  }
  encrypted = true;
  return true;
}
