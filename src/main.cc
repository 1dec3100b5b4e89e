// Program entry: the command line, the file checks, daemon mode, the switch
// of user and group, the PID file, the start-up sequence `config()` and the
// main loop. Everything here runs in the main thread; the globals it sets are
// read-only once config() starts other threads.
#include <fcntl.h>
#include <grp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "auth/dn_cache.h"
#include "auth/gss_acceptor.h"
#include "auth/ldap_profile.h"
#include "auth/password_cache.h"
#include "base/compat.h"
#include "cache/cache.h"
#include "config/config.h"
#include "config/general.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/signals.h"
#include "core/threads.h"
#include "core/timers.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/http.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/serverpool.h"
#include "net/net.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"
#include "net/ssl.h"
#include "policy/policy.h"
#include "stats/stats.h"
#include "threats/threats.h"
#include "upstream/upstream.h"
#include "web/web.h"

namespace {

// Signal 17 (SIGCHLD) is ignored by a running process, so delivering it only
// tells whether the process exists.
constexpr int PID_PROBE_SIGNAL = 17;
constexpr int LOGBUFFER_LINES = 1000;
constexpr int TLS_SEED_BYTES = 1024;
constexpr int FEED_HOST_LIMIT = 10001;
constexpr size_t FEED_LINE_MAX = 4095;
constexpr size_t FEED_SCHEME_MAX = 15;
constexpr size_t FEED_HOST_MAX = 1023;
constexpr int FEED_URL_FIELD = 6;  // the URL of an access-log record, counted from 0
constexpr int PERIODIC = 1;
constexpr int LOG_COMPRESS_PERIOD = 60;

// ---- Command line and process set-up ----

// Options must not show in process listings: passwords and paths stay private.
void wipe_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

[[noreturn]] void fail_start(const char* message) {
  std::fputs(message, stderr);
  std::exit(1);
}

void require_file(const char* path, const char* missing_message) {
  if (path[0] == '\0') fail_start(missing_message);
  struct stat st;
  if (stat(path, &st) != 0) {
    std::fprintf(stderr, "couldn't stat %s\n", path);
    std::exit(1);
  }
}

// Unknown names end start-up with the message an administrator sees.
struct group* lookup_group_or_exit() {
  struct group* entry = getgrnam(options().run_group);
  if (entry == nullptr) fail_start("getgrnam: unknown group\n");
  return entry;
}

struct passwd* lookup_user_or_exit() {
  struct passwd* entry = getpwnam(options().run_user);
  if (entry == nullptr) fail_start("getpwnam: unknown user\n");
  return entry;
}

void fix_gid() {
  if (options().run_group[0] == '\0') {
    struct group* current = getgrgid(getgid());
    if (current != nullptr) {
      std::snprintf(options().run_group, sizeof options().run_group, "%s", current->gr_name);
    } else {
      std::snprintf(options().run_group, sizeof options().run_group, "%d",
                    static_cast<int>(getgid()));
    }
    return;
  }
  gid_t gid = lookup_group_or_exit()->gr_gid;
  // Started as root, the process still carries root's supplementary groups;
  // they must go with the switch or the new group gains nothing.
  if (geteuid() == 0 && setgroups(1, &gid) != 0) {
    std::perror("setgroups");
    std::exit(1);
  }
  if (setgid(gid) != 0) {
    std::perror("setgid");
    std::exit(1);
  }
}

void fix_uid() {
  if (options().run_user[0] == '\0') {
    struct passwd* current = getpwuid(getuid());
    if (current != nullptr) {
      std::snprintf(options().run_user, sizeof options().run_user, "%s", current->pw_name);
    } else {
      std::snprintf(options().run_user, sizeof options().run_user, "%d",
                    static_cast<int>(getuid()));
    }
    return;
  }
  struct passwd* user = lookup_user_or_exit();
  // Leaving root: the supplementary groups become the user's own, so none of
  // root's survive the switch.
  if (geteuid() == 0 && initgroups(user->pw_name, getgid()) != 0) {
    std::perror("initgroups");
    std::exit(1);
  }
  if (setuid(user->pw_uid) != 0) {
    std::perror("setuid");
    std::exit(1);
  }
}

// The process id a PID file names when that process is alive, else 0. Ids
// that are not a plain positive number (garbage, 0 or -1, which would probe a
// whole process group or every process) and our own id (a stale file from a
// run that had the same id) count as not running.
pid_t pid_file_owner(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char text[32] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  char* end = nullptr;
  errno = 0;
  long id = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || id <= 0 || id > std::numeric_limits<pid_t>::max()) return 0;
  pid_t pid = static_cast<pid_t>(id);
  if (pid == getpid()) return 0;
  return kill(pid, PID_PROBE_SIGNAL) == 0 ? pid : 0;
}

// Returns the id of a running process the file names (start refused), 0 when
// the file now holds our own id, 1 when it could not be written.
pid_t pid_check(const char* path) {
  pid_t running = pid_file_owner(path);
  if (running != 0) {
    putlog(LOG_ERROR, "PID file %s names the running process %d: not starting", path,
           static_cast<int>(running));
    return running;
  }
  unlink(path);
  // Created afresh and never through a link someone left in its place.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    putlog(LOG_ERROR, "[system: open:%d:%s], in %s, unable to write PID file %s", err,
           std::strerror(err), "pid_check", path);
    return 1;
  }
  std::string text = std::to_string(static_cast<unsigned>(getpid())) + "\n";
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  close(fd);
  if (!written) {
    putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write PID file %s", err,
           std::strerror(err), "pid_check", path);
    unlink(path);
    return 1;
  }
  return 0;
}

// Descriptors 0 to 2 point at /dev/null rather than being closed: a closed
// one would be handed to the next file or socket opened, and anything
// printed to standard output would then land in it.
void detach_standard_streams(bool with_stderr) {
  const int last = with_stderr ? STDERR_FILENO : STDOUT_FILENO;
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    for (int fd = STDIN_FILENO; fd <= last; ++fd) close(fd);
    return;
  }
  for (int fd = STDIN_FILENO; fd <= last; ++fd) dup2(null_fd, fd);
  if (null_fd > STDERR_FILENO) close(null_fd);
}

// The write end of the pipe through which the daemon tells the process that started it that
// its start-up is done; -1 in the foreground or once told.
int startup_report_fd = -1;

// The starting process stays until the daemon has started (one byte comes) or has given up
// (the pipe closes with the daemon's exit), and leaves with 0 or 1 accordingly: a service
// manager that waits for it then sees a refused configuration as a failed start. Start-up
// may load a large cache journal, so the wait is long, but not for ever.
[[noreturn]] void await_daemon_start(int report_fd) {
  constexpr int START_WAIT_MS = 600 * 1000;
  struct pollfd wait_for {
    report_fd, POLLIN, 0
  };
  int ready = 0;
  do {
    ready = poll(&wait_for, 1, START_WAIT_MS);
  } while (ready < 0 && errno == EINTR);
  char started = 0;
  if (ready <= 0) {
    std::fputs("the daemon did not finish its start-up within 600 seconds\n", stderr);
    _exit(1);
  }
  _exit(read(report_fd, &started, 1) == 1 ? 0 : 1);
}

void become_daemon() {
  std::fflush(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) fail_start("failed to fork daemon: no pipe\n");
  pid_t pid = fork();
  if (pid < 0) fail_start("failed to fork daemon: first fork failed\n");
  if (pid > 0) {
    close(report[1]);
    await_daemon_start(report[0]);
  }
  close(report[0]);
  if (chdir("/") != 0) {
    // "/" always exists; nothing sensible to do but carry on.
  }
  setsid();
  umask(0);
  pid = fork();
  if (pid < 0) fail_start("failed to fork daemon: second fork failed\n");
  if (pid > 0) _exit(0);
  startup_report_fd = report[1];
  detach_standard_streams(false);
}

// Called once the proxy serves: the starting process may leave, and standard error, kept so
// that a failed start could say why, goes to /dev/null like the other streams.
void report_daemon_started() {
  if (startup_report_fd < 0) return;
  const char started = 1;
  if (write(startup_report_fd, &started, 1) != 1) {
    // The starting process is gone; nobody is waiting for the news.
  }
  close(startup_report_fd);
  startup_report_fd = -1;
  detach_standard_streams(true);
}

// ---- config(): the start-up sequence, one step per function ----

void create_global_record() {
  MutexLock lock(global.lock);
  global.rusage = RUSAGE_TOTALS{};
}

void create_log_buffer() {
  global.logbuffer = logbuffer_create(LOGBUFFER_LINES);
  if (global.logbuffer == nullptr) {
    FATAL_ASSERT("src/main", "Failed to allocate %u bytes of memory",
                 static_cast<unsigned>(sizeof(LOGBUFFER)));
  }
}

// gmtoffset is what local_mktime subtracts from mktime's (local) reading of a
// GMT broken-down time to get the true time: minus the zone's current offset
// east of GMT, daylight saving included. It is taken once at start-up, so a
// daylight-saving change while running needs a restart to be followed.
void compute_gmtoffset() {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  gmtoffset = -static_cast<int>(local.tm_gmtoff);
}

// OpenSSL 3 seeds its generator from the operating system by itself; the
// bytes added here are mixed in as extra input and cannot weaken it.
void init_tls() {
  SSL_thread_setup();
  unsigned char seed[TLS_SEED_BYTES];
  for (unsigned char& byte : seed) byte = static_cast<unsigned char>(std::rand() % 255);
  RAND_seed(seed, sizeof seed);
}

// The host of an access-log record's URL field ("scheme://host[:port]..."),
// or "" when the field is not such a URL. The host ends at the port, the path
// or the query, so the feed carries host names only.
std::string feed_host_of(std::string_view line) {
  int field = 0;
  size_t pos = 0;
  std::string_view url;
  while (pos < line.size()) {
    pos = line.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r\n", pos);
    if (end == std::string_view::npos) end = line.size();
    if (field++ == FEED_URL_FIELD) {
      url = line.substr(pos, end - pos);
      break;
    }
    pos = end;
  }
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > FEED_SCHEME_MAX) return "";
  if (url.substr(colon, 3) != "://") return "";
  std::string_view rest = url.substr(colon + 3);
  std::string_view host = rest.substr(0, std::min(rest.find_first_of(":/?"), FEED_HOST_MAX));
  return std::string(host);
}

// Reads one line of at most FEED_LINE_MAX bytes; the rest of a longer line is
// skipped. False at the end of the file.
bool read_feed_line(FILE* in, std::string& line) {
  char buf[FEED_LINE_MAX + 1];
  if (std::fgets(buf, sizeof buf, in) == nullptr) return false;
  line.assign(buf);
  if (!line.empty() && line.back() != '\n') {
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
    }
  }
  return true;
}

void create_feedlog() {
  FILE* access = std::fopen(options().access_log_file, "r");
  if (access == nullptr) return;
  FILE* feed = std::fopen(options().feed_file, "w+");
  if (feed == nullptr) {
    std::fclose(access);
    return;
  }
  std::string line;
  int hosts = 0;
  while (hosts < FEED_HOST_LIMIT && read_feed_line(access, line)) {
    std::string host = feed_host_of(line);
    if (host.empty()) continue;
    std::fprintf(feed, "\n%s", host.c_str());
    ++hosts;
  }
  std::fflush(feed);
  fsync(fileno(feed));
  std::fclose(feed);
  std::fclose(access);
}

void create_timer_list() {
  global.timers = timers_init();
}

// Only failures are of interest: a limit that cannot even be read.
void query_resource_limits() {
  constexpr int resources[] = {RLIMIT_AS,    RLIMIT_CORE,    RLIMIT_CPU,    RLIMIT_DATA,
                               RLIMIT_FSIZE, RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                               RLIMIT_RSS,   RLIMIT_STACK};
  for (int resource : resources) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0) {
      int err = errno;
      putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", err,
             std::strerror(err), "config");
    }
  }
}

// Each subsystem registers its sections, stages and subscriptions, lowest first, before the
// sections are built and the configuration is loaded.
void install_subsystems() {
  config_install();
  net_install();
  http_install();
  auth_install();
  policy_install();
  cache_install();
  threats_install();
  upstream_install();
  stats_install();
  web_install();
}

// A broken section-definition file stops the start-up here.
void load_section_definitions() {
  install_subsystems();
  sections_startup(options().section_file);
}

void load_configuration() {
  config_startup_load(options().config_file);
}

std::string general_hostname() {
  return general_section != nullptr ? general_section->proxy_hostname_get() : std::string();
}

void start_signal_thread() {
  if (thread_create_internal(signal_thread, nullptr) < 0)
    putlog(LOG_ERROR,
           "in %s, unable to start the signal thread: HUP, TERM and USR signals stay unanswered",
           "signals_init");
}

void log_proxy_hostname() {
  putlog(LOG_NETWORK, "proxy hostname: %s",
         options().proxy_host[0] != '\0' ? options().proxy_host : general_hostname().c_str());
}

// Listeners close first in the orderly stop and on SIGHUP, so no new client
// arrives while the process winds down.
void init_networking() {
  net_init();
  signals_on_stop(StopStep::listeners, net_listen_closeall);
}

// A proxy that cannot accept a single client has not started, whatever else it did: the
// start fails, so that a service manager (or the administrator at the terminal) sees it.
void start_listeners() {
  int opened = network_section->check();
  for (const ListenOption& listener : options().listeners)
    if (net_listen(listener.port, listener.address.c_str()) >= 0) ++opened;
  if (opened > 0) return;
  putlog(LOG_ERROR | LOG_NETWORK, "no listening socket could be opened: not starting");
  stop_after_failure();
}

void add_periodic_timers() {
  timers_add(global.timers, DNS_CLEAN_PERIOD, PERIODIC, dnscache_clean, nullptr);
  timers_add(global.timers, password_cache_period(), PERIODIC, password_cache_clean, nullptr);
  if (options().old_logs == 1) {
    timers_add(global.timers, LOG_COMPRESS_PERIOD, PERIODIC, zip_files, nullptr);
  }
}

void start_service_threads() {
  thread_create_internal(serverpool_clean, nullptr);
  cache_start();
  // The ICP listener starts here with its unit.
  thread_create_internal(clientpool_thread, nullptr);
  thread_create_internal(clientclose_thread, nullptr);
  thread_create_internal(timer_thread, nullptr);
  // The site-category cache dump follows with its unit (the performance check starts with the
  // statistics, once the configuration is loaded).
}

void log_gmtoffset() {
  if (gmtoffset >= 0) {
    putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
  } else {
    putlog(LOG_DEBUG, "GMT offset is +%u seconds", static_cast<unsigned>(-gmtoffset));
  }
}

// What a request meets, in order: whoever debugs a configuration sees which subsystem answers
// where.
void log_pipeline() {
  if (!putlog_wanted(LOG_DEBUG | LOG_REQUEST)) return;
  putlog(LOG_DEBUG | LOG_REQUEST, "request pipeline (phase, order, handler, subsystem):");
  const std::string table = pipeline_table();
  std::string_view rest = table;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    putlog(LOG_DEBUG | LOG_REQUEST, "pipeline: %.*s", static_cast<int>(line.size()), line.data());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void config() {
  create_global_record();
  create_log_buffer();
  compute_gmtoffset();
  init_tls();
  create_feedlog();
  dnscache_init();
  password_cache_init();
  dn_cache_init();
  serverpool_init();
  clientpool_init();
  // A hang-up lets go of the idle connections on both sides; requests that
  // are under way go on.
  signals_on_hangup(fd_failure);
  create_timer_list();
  query_resource_limits();
  load_section_definitions();
  signals_init();
  start_signal_thread();
  init_networking();
  // The Kerberos acceptor is optional: without its credentials Negotiate goes to the outside
  // authentication service, so a failure is logged and the proxy serves on.
  if (options().kerberos_principal[0] != '\0' && setup_gss_service_name() != 0)
    putlog(LOG_ERROR | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
  load_configuration();  // and runs the start-up hooks
  log_proxy_hostname();
  start_listeners();
  // The URL blacklist: loaded here with its unit.
  add_periodic_timers();
  start_service_threads();
  log_gmtoffset();
  log_pipeline();
}

// A client gets a worker once its first bytes are there. One that has sent
// nothing yet waits in the client pool with the parked ones, so clients that
// connect and stay silent cost no thread; its time-out for the head runs from
// now.
void dispatch_new_connection(CONNECTION_T* connection) {
  unsigned long unread = 0;
  if (client_pool == nullptr || net_get_unread(connection->client->fd, unread) > 0) {
    add_new_connection(connection);
    return;
  }
  set_general_properties(connection);
  client_pool->Add(connection);
}

// Accepts clients for ever, each with the next client id, and hands them to
// the workers. With no listener left (after SIGHUP) the wait never ends; an
// accept that keeps failing (descriptors used up) is retried after a pause
// instead of spinning, the kernel keeping the waiting clients queued.
[[noreturn]] void accept_loop() {
  constexpr useconds_t ACCEPT_RETRY_PAUSE_US = 10000;
  for (;;) {
    CONNECTION_T* connection = connection_accept(-1);
    if (connection == nullptr) {
      usleep(ACCEPT_RETRY_PAUSE_US);
      continue;
    }
    connection->id = clientid_next();
    dispatch_new_connection(connection);
  }
}

[[noreturn]] void mainloop() {
  config();
  log_errors_to_stderr(false);
  report_daemon_started();
  putlog(0, "%s - VERSION - %s - BUILD - %d started, process %d", PRODUCT_LABEL, VERSION_TEXT,
         get_my_release_build(), static_cast<int>(getpid()));
  accept_loop();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  std::srand(static_cast<unsigned>(std::time(nullptr) + getpid()));
  // Before any thread exists, so that every thread inherits the mask.
  signals_block();

  log_errors_to_stderr(true);
  int status = options_parse(argc, argv);
  if (status != OPTIONS_CONTINUE) return status;

  threads_init();
  wipe_arguments(argc, argv);

  require_file(options().config_file, "config file option missing\n");
  require_file(options().section_file, "section file option missing\n");

  if (!options().daemonize) {
    // The PID file belongs to daemon mode; forgetting the name keeps the
    // orderly stop from removing a file that another instance wrote.
    options().pid_file[0] = '\0';
    fix_gid();
    fix_uid();
    umask(027);
    mainloop();
  }

  // Names are checked while the terminal still shows the message; the
  // switch itself happens in the daemon.
  if (options().run_group[0] != '\0') lookup_group_or_exit();
  if (options().run_user[0] != '\0') lookup_user_or_exit();
  become_daemon();
  umask(022);
  fix_gid();
  fix_uid();
  if (options().pid_file[0] != '\0' && pid_check(options().pid_file) != 0) std::exit(1);
  umask(027);
  mainloop();
}
