// Signal handling and the orderly stop. HUP, TERM, USR1 and USR2 are blocked in
// every thread and received by one dedicated thread with sigwait, so their work
// (logging, closing listeners, rotating logs) never runs in signal context and
// may take any lock. SIGPIPE's handler only counts and forwards to that thread.
// SIGSEGV and SIGABRT are synchronous and keep real handlers in the faulting
// thread. The action registries are guarded by a Mutex of their own, held only to
// add an action or take a copy (actions run with it released); the stop itself is
// claimed once, by the first thread that gets there (an atomic flag, no lock).
#pragma once

#include <functional>

// Shutdown steps that other units register, run in this order by the orderly
// stop, the fault handlers and SIGHUP; actions of the same step run in the
// order they were registered. A step may run twice (a hang-up, then the stop)
// and must then do no harm.
enum class StopStep { listeners, cache, site_categories };

// Blocks the signals the signal thread receives and ignores SIGPIPE until its
// handler is installed. Called by main before any thread is created, so every
// thread inherits the mask; a signal arriving before signals_init() waits for
// the signal thread.
void signals_block();
// Installs the SIGPIPE, SIGSEGV and SIGABRT handlers (start-up, after the
// sections exist). The caller then starts signal_thread as a service thread:
// the thread table sits above this unit.
void signals_init();
// The signal thread's body: answers HUP, TERM, INT, USR1, USR2 and PIPE.
void* signal_thread(void*);
// The same start-up step under its other name.
inline void signal_setup() {
  signals_init();
}

void signals_on_stop(StopStep step, std::function<void()> action);
// Run after the shutdown steps on SIGHUP only (freeing pooled connections).
void signals_on_hangup(std::function<void()> action);
// Run after the log files are rotated on SIGUSR1 (the performance log).
void signals_on_rotate(std::function<void()> action);

// Seconds the stop after SIGSEGV or SIGABRT may take before the process exits
// without finishing it: the faulting thread may hold a lock the steps need.
extern unsigned fault_stop_timeout;

// The orderly stop: "Received Signal for Termination", shutdown steps, PID file
// removed, exit status 0. Callable from any thread; when several threads stop
// at once only the first runs the steps and the others wait for the exit.
[[noreturn]] void sigterm();
// The stop after a fatal error: the same steps, but exit status 1, so that a
// service manager (or the shell that started the process) sees the failure.
[[noreturn]] void stop_after_failure();
