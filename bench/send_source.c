/* Preloaded into the daemon by bench/cache_bench.sh: for every write-type call on a socket
 * (write, writev, send, sendto, sendmsg) it appends one line per sent piece of at least
 * QV_SEND_MIN bytes (default 4096) to the file named by QV_SEND_LOG:
 *     <fd> <address in hex> <bytes actually sent from it>
 * The script matches the addresses against /proc/PID/maps afterwards, which tells whether a
 * body left from the mapping of a cached object or from some buffer it had been copied into.
 * Only what the kernel accepted is recorded: a partial send records the pieces it covered. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static int log_fd = -1;
static size_t min_piece = 4096;

static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_send)(int, const void*, size_t, int);
static ssize_t (*real_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr*, int);

/* Resolved on first use: another library's constructor may write before ours runs. */
#define RESOLVE(name) \
  if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name)

__attribute__((constructor)) static void send_source_init(void) {
  const char* path = getenv("QV_SEND_LOG");
  const char* min = getenv("QV_SEND_MIN");
  if (min && atol(min) > 0) min_piece = (size_t)atol(min);
  /* Raw system calls for the log itself, so that it never passes through the wrappers. */
  if (path)
    log_fd =
        (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int is_socket(int fd) {
  struct stat st;
  return syscall(SYS_fstat, fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

static void record(int fd, const void* base, size_t n) {
  if (log_fd < 0 || n < min_piece) return;
  char line[96];
  int len = snprintf(line, sizeof line, "%d %lx %zu\n", fd, (unsigned long)base, n);
  if (len > 0) syscall(SYS_write, log_fd, line, (size_t)len);
}

/* The first `sent` bytes of the vector, piece by piece. */
static void record_vector(int fd, const struct iovec* iov, size_t count, ssize_t sent) {
  if (sent <= 0 || !is_socket(fd)) return;
  size_t left = (size_t)sent;
  for (size_t i = 0; i < count && left > 0; i++) {
    size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
    record(fd, iov[i].iov_base, n);
    left -= n;
  }
}

static void record_one(int fd, const void* buf, ssize_t sent) {
  if (sent > 0 && is_socket(fd)) record(fd, buf, (size_t)sent);
}

ssize_t write(int fd, const void* buf, size_t n) {
  RESOLVE(write);
  ssize_t r = real_write(fd, buf, n);
  record_one(fd, buf, r);
  return r;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  RESOLVE(writev);
  ssize_t r = real_writev(fd, iov, count);
  record_vector(fd, iov, count > 0 ? (size_t)count : 0, r);
  return r;
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  RESOLVE(send);
  ssize_t r = real_send(fd, buf, n, flags);
  record_one(fd, buf, r);
  return r;
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
               socklen_t len) {
  RESOLVE(sendto);
  ssize_t r = real_sendto(fd, buf, n, flags, to, len);
  record_one(fd, buf, r);
  return r;
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  RESOLVE(sendmsg);
  ssize_t r = real_sendmsg(fd, msg, flags);
  if (msg) record_vector(fd, msg->msg_iov, msg->msg_iovlen, r);
  return r;
}
