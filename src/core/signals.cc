#include "core/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/thread_safety.h"

unsigned fault_stop_timeout = 20;

namespace {

constexpr int kAsyncSignals[] = {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2};
constexpr int kBacktraceDepth = 20;

struct StopAction {
  StopStep step;
  std::function<void()> action;
};

// What other units registered to run on the stop, a hang-up and a rotation.
struct Registries {
  std::vector<StopAction> stop;
  std::vector<std::function<void()>> hangup;
  std::vector<std::function<void()>> rotate;
};

Mutex actions_lock;
Registries registries GUARDED_BY(actions_lock);

std::atomic<bool> stop_claimed{false};
std::atomic<pthread_t> stop_owner{};
std::atomic<int> exit_status{0};
std::atomic<int> watchdog_status{0};

std::atomic<unsigned> pending_broken_pipes{0};
std::atomic<bool> signal_thread_running{false};
pthread_t signal_thread_id;

sigset_t async_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kAsyncSignals) sigaddset(&set, sig);
  return set;
}

// The signal thread also takes SIGPIPE, forwarded to it by the handler below.
sigset_t signal_thread_set() {
  sigset_t set = async_signal_set();
  sigaddset(&set, SIGPIPE);
  return set;
}

// Actions run from a copy with the lock released, so that an action may register another
// without deadlocking on the lock its caller holds.
Registries registries_copy() EXCLUDES(actions_lock) {
  MutexLock guard(actions_lock);
  return registries;
}

void run_actions(const std::vector<std::function<void()>>& actions) {
  for (const auto& action : actions) action();
}

void run_shutdown_steps() {
  const std::vector<StopAction> actions = registries_copy().stop;
  for (StopStep step : {StopStep::listeners, StopStep::cache, StopStep::site_categories})
    for (const auto& entry : actions)
      if (entry.step == step) entry.action();
}

// Only the first thread to stop runs the steps. Another one waits for the
// exit that thread is about to make; the same thread coming back (a step that
// failed an assertion or faulted) ends the process at once, since the steps
// cannot be trusted to finish.
void claim_stop(int status) {
  bool expected = false;
  if (stop_claimed.compare_exchange_strong(expected, true)) {
    stop_owner.store(pthread_self());
    exit_status.store(status);
    return;
  }
  if (pthread_equal(stop_owner.load(), pthread_self())) {
    if (options().pid_file[0] != '\0') unlink(options().pid_file);
    _exit(exit_status.load());
  }
  for (;;) pause();
}

// Flushing stdio and then _exit rather than exit: worker threads keep running
// during the stop, and static destructors and exit handlers would run under
// their feet.
[[noreturn]] void finish_stop(int status) {
  run_shutdown_steps();
  if (options().pid_file[0] != '\0') unlink(options().pid_file);
  log_close_files();
  fflush(nullptr);
  _exit(status);
}

[[noreturn]] void stop_process(const char* message, int level, int status) {
  claim_stop(status);
  putlog(level, "%s", message);
  finish_stop(status);
}

void on_watchdog(int) {
  if (options().pid_file[0] != '\0') unlink(options().pid_file);
  _exit(watchdog_status.load());
}

// A thread that faulted may hold a lock the log or a shutdown step needs, also
// when another thread is already running the stop; the alarm ends the process
// if the stop does not finish in time.
void arm_stop_watchdog(int status) {
  watchdog_status.store(status);
  struct sigaction sa {};
  sa.sa_handler = on_watchdog;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(fault_stop_timeout);
}

// The native log is appended to through a descriptor of our own: opening by
// name takes no lock, which the faulting thread may already hold. A log that
// does not exist yet is not created; the trace then goes to standard error.
void write_backtrace() {
  void* frames[kBacktraceDepth];
  int depth = backtrace(frames, kBacktraceDepth);
  int fd = options().native_log_file[0] != '\0'
               ? open(options().native_log_file, O_WRONLY | O_APPEND | O_CLOEXEC)
               : -1;
  backtrace_symbols_fd(frames, depth, fd >= 0 ? fd : STDERR_FILENO);
  if (fd >= 0) close(fd);
}

void on_fault(int sig) {
  write_backtrace();
  int status = sig == SIGSEGV ? 1 : 0;
  arm_stop_watchdog(status);
  claim_stop(status);
  if (sig == SIGSEGV)
    putlog(0, "Received Signal for Segmentation violation");
  else
    putlog(LOG_ERROR, "Received Signal for IOT trap ");
  finish_stop(status);
}

// Runs in whichever thread wrote to the broken pipe: only counts and wakes the
// signal thread, which logs. The write itself fails with EPIPE.
void on_broken_pipe(int) {
  int saved_errno = errno;
  pending_broken_pipes.fetch_add(1);
  if (signal_thread_running.load()) pthread_kill(signal_thread_id, SIGPIPE);
  errno = saved_errno;
}

void log_broken_pipes() {
  for (unsigned n = pending_broken_pipes.exchange(0); n > 0; --n)
    putlog(LOG_ERROR, "Received Signal for Broken pipe");
}

void on_hangup() {
  putlog(0, "Received HUP Signal for cleaning cache and closing all FDs");
  run_shutdown_steps();
  run_actions(registries_copy().hangup);
}

void on_rotate() {
  putlog(0, "Recieved Signal for Log Rotation");
  logrotate();
  run_actions(registries_copy().rotate);
}

void install_handler(int sig, void (*handler)(int), const sigset_t& mask) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_mask = mask;
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void handle_signal(int sig) {
  switch (sig) {
    case SIGHUP:
      on_hangup();
      break;
    case SIGTERM:
      stop_process("Received TERM Signal to EXIT", 0, 0);
    case SIGUSR1:
      on_rotate();
      break;
    case SIGUSR2:
      putlog(0, "Received Test Signal for USR2");
      break;
    case SIGPIPE:
      log_broken_pipes();
      break;
    default:
      break;
  }
}

}  // namespace

void* signal_thread(void*) {
  sigset_t set = signal_thread_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_thread_id = pthread_self();
  signal_thread_running.store(true);
  // Broken pipes counted before this thread could be woken.
  log_broken_pipes();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) handle_signal(sig);
  }
  return nullptr;
}

void signals_block() {
  sigset_t set = async_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

void signals_init() {
  // The first back-trace may load the unwinder, which allocates: do it now
  // rather than inside a fault handler.
  void* warm_up[1];
  backtrace(warm_up, 1);

  sigset_t mask = async_signal_set();
  install_handler(SIGPIPE, on_broken_pipe, mask);
  install_handler(SIGSEGV, on_fault, mask);
  install_handler(SIGABRT, on_fault, mask);
}

void signals_on_stop(StopStep step, std::function<void()> action) {
  MutexLock guard(actions_lock);
  registries.stop.push_back({step, std::move(action)});
}

void signals_on_hangup(std::function<void()> action) {
  MutexLock guard(actions_lock);
  registries.hangup.push_back(std::move(action));
}

void signals_on_rotate(std::function<void()> action) {
  MutexLock guard(actions_lock);
  registries.rotate.push_back(std::move(action));
}

void sigterm() {
  stop_process("Received Signal for Termination", 0, 0);
}

void stop_after_failure() {
  stop_process("Stopping after a fatal error", 0, 1);
}
