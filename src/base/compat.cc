#include "base/compat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"

namespace {

// Running out of descriptors, either the process's own limit or the
// system's table: both are relieved by closing idle pooled connections.
bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

std::string errno_text(int err) {
  char scratch[256];
  return strerror_r(err, scratch, sizeof scratch);
}

// Calls `attempt` and, when it failed for lack of descriptors, frees the
// pools and calls it exactly once more. `on_second_failure` runs only when
// the retry fails as well, with errno still as the retry left it.
template <typename Result, typename Attempt, typename Failed, typename Report>
Result with_relief(Attempt attempt, Failed failed, Report on_second_failure) {
  Result r = attempt();
  if (!failed(r) || !out_of_descriptors(errno)) return r;
  fd_failure();
  r = attempt();
  if (failed(r)) {
    int err = errno;
    on_second_failure(err);
    errno = err;
  }
  return r;
}

bool negative(int r) {
  return r < 0;
}

struct errno_entry {
  int number;
  const char* text;
};

constexpr errno_entry errno_texts[] = {
    {1, "EPERM: Operation not permitted"},
    {2, "ENOENT: No such file or directory"},
    {3, "ESRCH: No such process"},
    {4, "EINTR: Interrupted function call ."},
    {5, "EIO: Input/output error"},
    {6, "ENXIO: No such device or address"},
    {7, "E2BIG: Argument list too long"},
    {8, "ENOEXEC: Exec format error"},
    {9, "EBADF: Bad file descriptor"},
    {10, "ECHILD: No child processes"},
    {11, "EAGAIN: Resource temporarily unavailable"},
    {12, "ENOMEM: Not enough space"},
    {13, "EACCES: Permission denied"},
    {14, "EFAULT: Bad address"},
    {15, "ENOTBLK: Block device required"},
    {16, "EBUSY: Device or resource busy"},
    {17, "EEXIST: File exists"},
    {18, "EXDEV: Improper link"},
    {19, "ENODEV: No such device"},
    {20, "ENOTDIR: Not a directory"},
    {21, "EISDIR: Is a directory"},
    {22, "EINVAL: Invalid argument"},
    {23, "ENFILE: Too many open files in system"},
    {24, "EMFILE: Too many open files"},
    {25, "ENOTTY: Inappropriate I/O control operation"},
    {26, "ETXTBSY: Text file busy"},
    {27, "EFBIG: File too large"},
    {28, "ENOSPC: No space left on device"},
    {29, "ESPIPE: Invalid seek"},
    {30, "EROFS: Read-only file system"},
    {31, "EMLINK: Too many links"},
    {32, "EPIPE: Broken pipe"},
    {33, "EDOM: Mathematics argument out of domain of function"},
    {34, "ERANGE: Result too large"},
    {35, "EDEADLOCK: Resource deadlock avoided"},
    {36, "ENAMETOOLONG: Filename too long"},
    {37, "ENOLCK: No locks available"},
    {38, "ENOSYS: Function not implemented"},
    {39, "ENOTEMPTY: Directory not empty"},
    {40, "ELOOP: Too many levels of symbolic links"},
    {42, "ENOMSG: No message of the desired type"},
    {43, "EIDRM: Identifier removed"},
    {44, "ECHRNG: Channel number out of range"},
    {45, "EL2NSYNC: Level 2 not synchronized"},
    {46, "EL3HLT: Level 3 halted"},
    {47, "EL3RST: Level 3 halted"},
    {49, "EUNATCH: Protocol driver not attached"},
    {51, "EL2HLT: Level 2 halted"},
    {52, "EBADE: Invalid exchange"},
    {53, "EBADR: Invalid request descriptor"},
    {54, "EXFULL: Exchange full"},
    {56, "EBADRQC: Invalid request code"},
    {57, "EBADSLT: Invalid slot"},
    {60, "ENOSTR: Not a STREAM"},
    {61, "ENODATA: No message is available on the STREAM head read queue"},
    {62, "ETIME: Timer expired"},
    {63, "ENOSR: No STREAM resources"},
    {64, "ENONET: Machine is not on the network"},
    {65, "ENOPKG: Package not installed"},
    {66, "EREMOTE: Object is remote"},
    {67, "ENOLINK: Link has been severed"},
    {70, "ECOMM: Communication error on send"},
    {71, "EPROTO: Protocol error"},
    {72, "EMULTIHOP: Multihop attempted"},
    {74, "EBADMSG: Bad message"},
    {75, "EOVERFLOW: Value too large to be stored in data type"},
    {76, "ENOTUNIQ: Name not unique on network"},
    {77, "EBADFD: File descriptor in bad state"},
    {78, "EREMCHG: Remote address changed"},
    {79, "ELIBACC: Cannot access a needed shared library"},
    {80, "ELIBBAD: Accessing a corrupted shared library"},
    {81, "ELIBSCN: lib section in a.out corrupted"},
    {82, "ELIBMAX: Attempting to link in too many shared libraries"},
    {83, "ELIBEXEC: Cannot exec a shared library directly"},
    {84, "EILSEQ: Illegal byte sequence"},
    {85, "ERESTART: Interrupted system call should be restarted"},
    {86, "ESTRPIPE: Streams pipe error"},
    {87, "EUSERS: Too many users"},
    {88, "ENOTSOCK: Not a socket"},
    {89, "EDESTADDRREQ: Destination address required"},
    {90, "EMSGSIZE: Message too long"},
    {91, "EPROTOTYPE: Protocol wrong type for socket"},
    {92, "ENOPROTOOPT: Protocol not available"},
    {93, "EPROTONOSUPPORT: Protocol not supported"},
    {94, "ESOCKTNOSUPPORT: Socket type not supported"},
    {95, "EOPNOTSUPP: Operation not supported on socket"},
    {96, "EPFNOSUPPORT: Protocol family not supported"},
    {97, "EAFNOSUPPORT: Address family not supported"},
    {98, "EADDRINUSE: Address already in use"},
    {99, "EADDRNOTAVAIL: Address not available"},
    {100, "ENETDOWN: Network is down"},
    {101, "ENETUNREACH: Network unreachable"},
    {102, "ENETRESET: Connection aborted by network"},
    {103, "ECONNABORTED: Connection aborted"},
    {104, "ECONNRESET: Connection reset"},
    {105, "ENOBUFS: No buffer space available (POSIX.1 (XSI STREAMS option))"},
    {106, "EISCONN: Socket is connected"},
    {107, "ENOTCONN: The socket is not connected"},
    {108, "ESHUTDOWN: Cannot send after transport endpoint shutdown"},
    {110, "ETIMEDOUT: Connection timed out"},
    {111, "ECONNREFUSED: Connection refused"},
    {112, "EHOSTDOWN: Host is down"},
    {113, "EHOSTUNREACH: Host is unreachable"},
    {114, "EALREADY: Connection already in progress"},
    {115, "EINPROGRESS: Operation in progress"},
    {116, "ESTALE: Stale file handle"},
    {117, "EUCLEAN: Structure needs cleaning"},
    {120, "EISNAM: Is a named type file"},
    {121, "EREMOTEIO: Remote I/O error"},
    {122, "EDQUOT: Disk quota exceeded"},
    {123, "ENOMEDIUM: No medium found"},
    {124, "EMEDIUMTYPE: Wrong medium type"},
    {125, "ECANCELED: Operation canceled"},
    {126, "ENOKEY: Required key not available"},
    {127, "EKEYEXPIRED: Key has expired"},
    {128, "EKEYREVOKED: Key has been revoked"},
    {129, "EKEYREJECTED: Key was rejected by service"},
};

constexpr int ERRNO_TABLE_SIZE = 130;

constexpr std::array<const char*, ERRNO_TABLE_SIZE> errno_index() {
  std::array<const char*, ERRNO_TABLE_SIZE> index{};
  for (const errno_entry& e : errno_texts) index[e.number] = e.text;
  return index;
}

constexpr std::array<const char*, ERRNO_TABLE_SIZE> errno_by_number = errno_index();

}  // namespace

int p_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}

void* p_mremap(void* addr, size_t old_size, size_t new_size) {
  return ::mremap(addr, old_size, new_size, MREMAP_MAYMOVE);
}

int p_setenv(const char* name, const char* value, int overwrite) {
  return ::setenv(name, value, overwrite);
}

int p_clearenv() {
  return ::clearenv();
}

int s_open(const char* path, int flags, mode_t mode) {
  return with_relief<int>([&] { return ::open(path, flags, mode); }, negative,
                          [&](int err) {
                            putlog(LOG_ERROR, "%s: [system: open:%d:%s] failed to open file %s",
                                   "s_open", err, errno_text(err).c_str(), path);
                          });
}

int s_open64(const char* path, int flags, mode_t mode) {
  return with_relief<int>([&] { return ::open(path, flags | O_LARGEFILE, mode); }, negative,
                          [&](int err) {
                            putlog(LOG_ERROR,
                                   "[system: open64:%d:%s], in %s, failed to open file %s", err,
                                   errno_text(err).c_str(), "s_open64", path);
                          });
}

FILE* s_fopen(const char* path, const char* mode) {
  return with_relief<FILE*>([&] { return std::fopen(path, mode); },
                            [](FILE* f) { return f == nullptr; },
                            [](int err) {
                              putlog(LOG_ERROR, "[system: fopen:%d:%s], in %s, unable to open file",
                                     err, errno_text(err).c_str(), "s_fopen");
                            });
}

DIR* s_opendir(const char* path) {
  return with_relief<DIR*>([&] { return ::opendir(path); }, [](DIR* d) { return d == nullptr; },
                           [](int err) {
                             putlog(LOG_ERROR,
                                    "[system: opendir:%d:%s], in %s, unable to open directory", err,
                                    errno_text(err).c_str(), "s_opendir");
                           });
}

int s_socket(int family, int type, int protocol) {
  return with_relief<int>([&] { return ::socket(family, type, protocol); }, negative,
                          [](int err) {
                            putlog(LOG_ERROR | LOG_NETWORK,
                                   "%s: [system: socket:%d:%s] unable to create socket", "s_socket",
                                   err, errno_text(err).c_str());
                          });
}

int s_accept(int fd, sockaddr* addr, socklen_t* len) {
  // A length the first attempt shrank would cut the retry's address.
  socklen_t offered = len ? *len : 0;
  int r = ::accept(fd, addr, len);
  if (r < 0 && out_of_descriptors(errno)) {
    fd_failure();
    if (len) *len = offered;
    r = ::accept(fd, addr, len);
  }
  if (r < 0 && errno != ENOTSOCK) {
    int err = errno;
    putlog(LOG_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", err,
           errno_text(err).c_str(), "s_accept");
    errno = err;
  }
  return r;
}

ExtensionPoint<void()> client_pool_relief;
ExtensionPoint<void()> server_pool_relief;

void fd_failure() {
  putlog(LOG_ERROR | LOG_NETWORK, "failure opening file descriptor, attempting to free resources");
  client_pool_relief.notify();
  server_pool_relief.notify();
}

void client_pool_failure() {
  putlog(LOG_ERROR | LOG_NETWORK, "flushing client pool, attempting to free resources");
  client_pool_relief.notify();
}

void server_pool_failure() {
  putlog(LOG_ERROR | LOG_NETWORK, "flushing outbound connections, attempting to free resources");
  server_pool_relief.notify();
}

int create_recursive_directory(const char* path) {
  if (path == nullptr) return -1;
  std::string prefix;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* stop = std::strchr(p, '/');
    size_t n = stop ? static_cast<size_t>(stop - p) : std::strlen(p);
    prefix += '/';
    prefix.append(p, n);
    p += n;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      putlog(LOG_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", err,
             errno_text(err).c_str(), "create_recursive_directory", prefix.c_str());
      errno = err;
      return -1;
    }
  }
  return 1;
}

const char* wsa_strerror(int err) {
  if (err == 0) return "";
  if (err < 0 || err >= ERRNO_TABLE_SIZE || errno_by_number[err] == nullptr) return "OK";
  return errno_by_number[err];
}
