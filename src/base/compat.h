// Thin system-call shims, the descriptor-opening wrappers that free pooled
// connections and retry once when the process or the system runs out of
// descriptors, directory creation, and the errno text table of network log
// messages. The only state is the pair of pool-cleaning callbacks, set at
// start-up and read atomically afterwards.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "core/extension_point.h"

int p_poll(pollfd* fds, nfds_t count, int timeout_ms);
// mremap that may move the mapping; MAP_FAILED on failure.
void* p_mremap(void* addr, size_t old_size, size_t new_size);
int p_setenv(const char* name, const char* value, int overwrite);
int p_clearenv();

// Each opening wrapper calls the system function; when that fails for lack
// of descriptors (EMFILE, the process's limit, or ENFILE, the system's) it
// runs fd_failure and tries exactly once more, logging when the retry fails
// too. Other failures come back silently with errno set.
int s_open(const char* path, int flags, mode_t mode = 0);
int s_open64(const char* path, int flags, mode_t mode = 0);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
int s_socket(int family, int type, int protocol);
// accept(2). Running out of descriptors frees the pools and retries once as
// the opening wrappers do: otherwise a listener woken by poll would find the
// same connection waiting and spin. ENOTSOCK comes back silently, any other
// failure is logged.
int s_accept(int fd, sockaddr* addr, socklen_t* len);

// Frees descriptors held by idle connections: closes every parked client
// connection and every idle upstream connection.
void fd_failure();
// The halves of fd_failure, each on its own.
void client_pool_failure();
void server_pool_failure();
// The pools plug their cleaning in here at start-up; with nothing there, there is nothing to
// free.
extern ExtensionPoint<void()> client_pool_relief;
extern ExtensionPoint<void()> server_pool_relief;

// mkdir -p with permissions 0755, always from the root ("a/b" is "/a/b").
// 1 on success (existing directories are fine), -1 after logging otherwise.
int create_recursive_directory(const char* path);

// "ESYMBOL: description" for a Linux errno value; "" for 0 and "OK" for a
// value outside the table.
const char* wsa_strerror(int err);
