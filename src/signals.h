// Signal handling: one dedicated thread receives the asynchronous signals with
// sigwait, so no handler runs in signal context except the back-trace of
// SIGSEGV/SIGABRT; and the orderly stop.
#pragma once

// The orderly stop: listeners closed, graceful exits, PID file removed,
// exit status 0. Callable from any thread.
[[noreturn]] void sigterm();
