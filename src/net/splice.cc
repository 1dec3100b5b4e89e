#include "net/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/compat.h"
#include "core/log.h"
#include "net/socket.h"

namespace {

// Room assumed when the kernel will not say how much a pipe holds.
constexpr std::size_t kFallbackPipeRoom = 65536;

}  // namespace

SplicePipe::~SplicePipe() {
  Close();
}

void SplicePipe::Close() {
  if (read_end_ >= 0) close(read_end_);
  if (write_end_ >= 0) close(write_end_);
  read_end_ = write_end_ = -1;
  held_ = 0;
}

bool SplicePipe::Open(int size) {
  if (is_open()) return true;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "[system: pipe2:%d:%s], in %s, unable to make a pipe", err,
           wsa_strerror(err), "SplicePipe::Open");
    return false;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  held_ = 0;
  // A refused size (above the system's limit for pipes) leaves the default room.
  int room = size > 0 ? fcntl(write_end_, F_SETPIPE_SZ, size) : -1;
  if (room <= 0) room = fcntl(write_end_, F_GETPIPE_SZ);
  capacity_ = room > 0 ? static_cast<std::size_t>(room) : kFallbackPipeRoom;
  return true;
}

bool SplicePipe::Reset() {
  int size = static_cast<int>(std::min<std::size_t>(capacity_, INT_MAX));
  Close();
  return Open(size);
}

SigpipeHold::SigpipeHold() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  held_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_) == 0;
}

SigpipeHold::~SigpipeHold() {
  if (held_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

namespace {

// The SIGPIPE a failed splice raised for this thread, taken back before it is delivered (when
// it is held back; otherwise it has already gone to its handler and nothing waits).
void take_back_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec now{};
  while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool Socket::Spliceable() const {
  if (fd < 0 || encrypted || frozen || read_limit != nullptr || write_limit != nullptr)
    return false;
  constexpr int bytes_seen = SOCKET_EVENT_READ | SOCKET_EVENT_WRITE;
  for (const SocketCallBack& cb : callbacks)
    if ((cb.mask & bytes_seen) && !(cb.mask & SOCKET_OBSERVE_COUNT_ONLY)) return false;
  return true;
}

ssize_t Socket::SpliceIn(SplicePipe& pipe, std::size_t max) {
  std::size_t room = pipe.capacity_ - std::min(pipe.capacity_, pipe.held_);
  std::size_t want = std::min(max, room);
  if (!pipe.is_open() || !Spliceable() || max == 0) {
    errno = EINVAL;
    return -1;
  }
  if (want == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (in_len > 0) {
    // Read ahead with the head: already counted, but never seen by the observers.
    std::size_t n = std::min<std::size_t>(in_len, want);
    ssize_t k;
    do {
      k = write(pipe.write_end_, in_data, n);
    } while (k < 0 && errno == EINTR);
    if (k <= 0) {
      if (k == 0) errno = EAGAIN;
      return -1;
    }
    pipe.held_ += static_cast<std::size_t>(k);
    int answer = CallBackEvent(SOCKET_EVENT_READ, static_cast<unsigned>(k), in_data);
    DropFront(static_cast<unsigned>(k), 0);
    if (answer == -1) {
      errno = ECANCELED;
      return -1;
    }
    return k;
  }
  // splice() waits on a blocking descriptor whatever its flags say: the descriptor must carry
  // the socket's mode itself.
  ApplyMode();
  ssize_t k;
  do {
    k = splice(fd, nullptr, pipe.write_end_, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (k < 0 && errno == EINTR);
  if (k < 0) {
    int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK)
      CallBackEvent(SOCKET_EVENT_ERROR, static_cast<unsigned>(-1), nullptr);
    errno = err;
    return -1;
  }
  if (k == 0) return 0;
  pipe.held_ += static_cast<std::size_t>(k);
  bytes_in += static_cast<std::uint64_t>(k);
  if (CallBackEvent(SOCKET_EVENT_READ, static_cast<unsigned>(k), nullptr) == -1) {
    errno = ECANCELED;
    return -1;
  }
  return k;
}

ssize_t Socket::SpliceOut(SplicePipe& pipe) {
  if (!pipe.is_open() || !Spliceable()) {
    errno = EINVAL;
    return -1;
  }
  if (out_len > 0) {
    errno = EBUSY;
    return -1;
  }
  if (pipe.held_ == 0) return 0;
  ApplyMode();
  ssize_t k;
  do {
    k = splice(pipe.read_end_, nullptr, fd, nullptr, pipe.held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (k < 0 && errno == EINTR);
  if (k < 0) {
    int err = errno;
    if (err == EPIPE) take_back_sigpipe();
    if (err != EAGAIN && err != EWOULDBLOCK) {
      failed = true;
      CallBackEvent(SOCKET_EVENT_ERROR, static_cast<unsigned>(-1), nullptr);
    }
    errno = err;
    return -1;
  }
  pipe.held_ -= std::min(pipe.held_, static_cast<std::size_t>(k));
  bytes_out += static_cast<std::uint64_t>(k);
  if (CallBackEvent(SOCKET_EVENT_WRITE, static_cast<unsigned>(k), nullptr) == -1) return -1;
  return k;
}
