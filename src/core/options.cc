#include "core/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

char configfile[256];
char sectionfile[256];
char logfile[256];
char slogfile[256];
char elogfile[256];
char plogfile[512] = "/opt/quorvelin/quorvelin/logs/performance/performance.log";
char vostrinefeed[256];
char pidfile[256];
char moduledir[256] = "/opt/quorvelin/modules/";
char pamfile[256] = "quorvelin";
char username[256];
char group[256];
char proxyhost[256];
char krbSrvPrinc[256];
char listenip[16];

int MAXTHREADS = THREAD_TABLE_SIZE;
int max_opt_stack = 1048576;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
int overload_factor = 1;
// 0 leaves the socket buffers to the kernel, which grows them with the connection's needs;
// pinning them turns that off and starves fast transfers.
int SND_BUF = 0;
int RCV_BUF = 0;
int BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int password_cachesize = 8111;
int password_cachexpire = 600;
int authflag = 0;
int loglevel = 0x7FFFFFF;
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;
int daemonize = 1;
unsigned clientid = 1;
int gmtoffset = 0;

const char PRODUCT_LABEL[] = "quorvelin";
const char VERSION_TEXT[] = "NTLM.RC.4.3.8.8";

int get_my_release_build() {
  return 20140705;
}

namespace {

constexpr const char* OPTION_STRING =
    "hfvp:t:L:H:M:m:S:E:I:c:s:l:d:u:g:r:a:e:x:z:P:T:C:o:b:k:y:J:j:K:";
constexpr const char* FEED_SUFFIX = ".vostrinefeed";
constexpr int DEFAULT_BLOCKSIZE = 8192;
// 2^30 bytes is already far beyond any sane thread stack; larger exponents
// would overflow the int that holds the size.
constexpr int MAX_STACK_EXPONENT = 30;

// Help names of the log categories, in increasing bit order. The sync and
// verify bits are internal and not offered.
struct CategoryName {
  int bit;
  const char* name;
};
constexpr CategoryName LOG_CATEGORY_NAMES[] = {
    {LOG_REQUEST, "requests"},
    {LOG_NETWORK, "network"},
    {LOG_URLFILTER, "url filtering"},
    {LOG_HEADER, "header filtering"},
    {LOG_MIMEFILTER, "mime filtering"},
    {LOG_COOKIEFILTER, "cookie filtering"},
    {LOG_REDIRECT, "redirections"},
    {LOG_TEMPLATE, "templates"},
    {LOG_KEYWORDFILTER, "keyword filtering"},
    {LOG_REWRITE, "rewriting"},
    {LOG_LIMITS, "limits"},
    {LOG_CACHE, "caching"},
    {LOG_PREFETCH, "prefetching"},
    {LOG_ICP, "ICP"},
    {LOG_FORWARDING, "forwarding"},
    {LOG_ANTIVIRUS, "antivirus"},
    {LOG_EXTERNAL, "external parsers"},
    {LOG_ICAP, "ICAP"},
    {LOG_DNSBL, "DNS blacklist"},
    {LOG_URLBL, "URL blacklist"},
    {LOG_URLCOMMAND, "URL commands"},
    {LOG_MODULE, "modules"},
    {LOG_SECURITY, "security"},
    {LOG_WARNING, "warnings"},
    {LOG_ERROR, "errors"},
    {LOG_PROFILES, "profiles"},
    {LOG_DEBUG, "debug"},
};

// Copies an option value into a fixed-size setting, cutting it to fit.
template <size_t N>
void copy_setting(char (&dst)[N], std::string_view src) {
  size_t len = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), len);
  dst[len] = '\0';
}

// Decimal conversion with the leniency of atoi (leading blanks, trailing
// junk ignored, no digits gives 0) but without its undefined behaviour on
// overflow: out-of-range values are clamped.
int to_int(std::string_view text) {
  std::string copy(text);
  errno = 0;
  long value = std::strtol(copy.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The part of `text` before the first ':' (all of it when there is none) and
// whatever follows that ':'.
std::string_view field_before_colon(std::string_view text) {
  return text.substr(0, text.find(':'));
}
std::string_view rest_after_colon(std::string_view text) {
  size_t colon = text.find(':');
  return colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
}

void set_native_log(const char* arg) {
  copy_setting(logfile, arg);
  // The feed takes the access-log name known at this point, so -a must come
  // before -l for the feed to sit beside the access log.
  std::string feed = std::string(slogfile) + FEED_SUFFIX;
  copy_setting(vostrinefeed, feed);
}

void set_module_dir(const char* arg) {
  std::string dir(arg);
  if (dir.empty() || dir.back() != '/') dir += '/';
  copy_setting(moduledir, dir);
}

// -P size:age. Returns false when the value has no ':'.
bool set_password_cache(std::string_view arg) {
  if (arg.find(':') == std::string_view::npos) return false;
  int size = to_int(field_before_colon(arg));
  int age = to_int(rest_after_colon(arg));
  if (size > 0 || age > 0) {
    password_cachesize = size;
    password_cachexpire = age;
    authflag = 0;
  } else if (size == 0 && age == 0) {
    authflag = 1;
  }
  return true;
}

// -t n. Returns false for a count that could never start a worker.
bool set_max_threads(const char* arg) {
  int n = to_int(arg);
  if (n < 1) return false;
  if (n <= THREAD_TABLE_SIZE) MAXTHREADS = n;
  return true;
}

void set_stack_size(const char* arg) {
  int exponent = to_int(arg);
  if (exponent <= 0) {
    max_opt_stack = 1;
    return;
  }
  max_opt_stack = 1 << std::min(exponent, MAX_STACK_EXPONENT);
}

void set_socket_buffers(std::string_view arg) {
  std::string_view snd = field_before_colon(arg);
  std::string_view rcv = rest_after_colon(arg);
  if (!snd.empty()) SND_BUF = to_int(snd);
  if (!rcv.empty()) RCV_BUF = to_int(rcv);
  if (SND_BUF > DEFAULT_BLOCKSIZE || RCV_BUF > DEFAULT_BLOCKSIZE) {
    BLOCKSIZE = std::max(SND_BUF, RCV_BUF);
  }
}

void set_keepalive(std::string_view arg) {
  int* targets[] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
  std::string_view rest = arg;
  for (int* target : targets) {
    std::string_view part = field_before_colon(rest);
    if (!part.empty()) *target = to_int(part);
    if (rest.find(':') == std::string_view::npos) break;
    rest = rest_after_colon(rest);
  }
}

}  // namespace

void options_version(FILE* out) {
  std::fprintf(out, "%s - VERSION - %s - BUILD - %d\n", PRODUCT_LABEL, VERSION_TEXT,
               get_my_release_build());
}

void options_help(FILE* out, const char* progname) {
  std::fprintf(out, "%s - HTTP and FTP proxy server\n", PRODUCT_LABEL);
  std::fprintf(out, " - VERSION - %s - BUILD - %d\n", VERSION_TEXT, get_my_release_build());
  std::fprintf(out, "\nUsage: %s [options]\n\n", progname);
  std::fputs(" -c <file>            : location of config file (required)\n", out);
  std::fputs(" -s <file>            : location of section file (required)\n", out);
  std::fputs(" -l <file>            : file to log activity to (native log)\n", out);
  std::fputs(" -a <file>            : alternate format log file (access log)\n", out);
  std::fputs(" -e <file>            : alternate format log file (extended log)\n", out);
  std::fputs(" -H <hostname>        : proxy's hostname (overrides configuration file)\n", out);
  std::fputs(" -L <ip:port>         : specify address and port to listen on\n", out);
  std::fputs(" -m <dir>             : module directory\n", out);
  std::fputs(" -p <file>            : PID file\n", out);
  std::fputs(" -u <username>        : run as alternate user\n", out);
  std::fputs(" -g <groupname>       : run in alternate group\n", out);
  std::fprintf(out,
               " -x <pam>             : set the file containing PAM directives (default: %s) \n",
               "quorvelin");
  // A bare name is a service of the system's PAM configuration; a path lets a deployment keep
  // its stack beside its own files.
  std::fputs(
      "                        a name is a service of the system's PAM configuration; a path "
      "(with '/') names a service file, whose directory then holds the PAM configuration\n",
      out);
  std::fprintf(out,
               " -P <size:age>        : set the maximum size and age of the password_cache "
               "(default: %d:%d)\n",
               8111, 600);
  std::fprintf(out,
               " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
               "(less than: %d)\n",
               THREAD_TABLE_SIZE);
  std::fprintf(out,
               " -z <stack_size>      : specify the base value for thread stacksize (Default of "
               "20, sets the stack size to %d) \n",
               1048576);
  std::fprintf(out,
               " -T <thread_timeout>  : specify the time in seconds for a thread to wait for "
               "another connection (default: %d)\n",
               THREAD_TIMEOUT);
  std::fprintf(out,
               " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to "
               "be presumed available (default: %d)\n",
               CLIENT_POOL_TIMEOUT);
  std::fprintf(out,
               " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: "
               "%d:%d)\n",
               SND_BUF, RCV_BUF);
  std::fprintf(out,
               " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
               "parameters (default: %d:%d:%d)\n",
               TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
  std::fprintf(out, " -o <overload_factor> : overload factor (default: %d)\n", 1);
  std::fputs(" -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n", out);
  std::fputs(
      " -j <process_old_logs>: specify action to take when log file size exceeds "
      "log_size_limit (default: 0)\n",
      out);
  std::fputs(
      " Add any of the following to specify action to take when log file size exceeds "
      "log_size_limit:\n",
      out);
  std::fputs(" 0 = Delete old log files\n", out);
  std::fputs(" 1 = Compress old log files using gzip\n", out);
  std::fputs(" 2 = Do nothing, leave old log files, as they are\n", out);
  std::fputs(" -f                   : don't daemonize (log written to stdout)\n", out);
  std::fputs(" -h                   : show this help, message and exit \n", out);
  std::fputs(" -v                   : show quorvelin version, and exit \n", out);
  std::fprintf(out, " -d <level>           : set log level (default: %d)\n\n", loglevel);
  std::fputs(" Add any of the following to specify logging detail:\n", out);
  for (const CategoryName& category : LOG_CATEGORY_NAMES) {
    std::fprintf(out, " %9d = %s\n", category.bit, category.name);
  }
}

int options_parse(int argc, char** argv) {
  const char* progname = argc > 0 && argv[0] != nullptr ? argv[0] : PRODUCT_LABEL;
  if (argc < 2) {
    options_help(stderr, progname);
    return 0;
  }
  optind = 0;  // full re-initialisation of getopt, so a second parse starts afresh
  int opt;
  while ((opt = getopt(argc, argv, OPTION_STRING)) != -1) {
    switch (opt) {
      case 'c':
        copy_setting(configfile, optarg);
        break;
      case 's':
        copy_setting(sectionfile, optarg);
        break;
      case 'l':
        set_native_log(optarg);
        break;
      case 'a':
        copy_setting(slogfile, optarg);
        break;
      case 'e':
        copy_setting(elogfile, optarg);
        break;
      case 'r':
        copy_setting(plogfile, optarg);
        break;
      case 'H':
        copy_setting(proxyhost, optarg);
        break;
      case 'K':
        copy_setting(krbSrvPrinc, optarg);
        break;
      case 'm':
        set_module_dir(optarg);
        break;
      case 'p':
        copy_setting(pidfile, optarg);
        break;
      case 'u':
        copy_setting(username, optarg);
        break;
      case 'g':
        copy_setting(group, optarg);
        break;
      case 'x':
        copy_setting(pamfile, optarg);
        break;
      case 'P':
        if (!set_password_cache(optarg)) {
          options_help(stderr, progname);
          return 1;
        }
        break;
      case 't':
        if (!set_max_threads(optarg)) {
          std::fprintf(stderr, "-t %s: the number of threads must be at least 1\n", optarg);
          return 1;
        }
        break;
      case 'z':
        set_stack_size(optarg);
        break;
      case 'T':
        THREAD_TIMEOUT = to_int(optarg);
        break;
      case 'C':
        CLIENT_POOL_TIMEOUT = to_int(optarg);
        break;
      case 'o':
        overload_factor = to_int(optarg);
        break;
      case 'b':
        set_socket_buffers(optarg);
        break;
      case 'k':
        set_keepalive(optarg);
        break;
      case 'd':
        loglevel = to_int(optarg);
        break;
      case 'J':
        LOG_SIZE_LIMIT = to_int(optarg);
        break;
      case 'j':
        PROCESS_OLD_LOGS = to_int(optarg);
        break;
      case 'f':
        daemonize = 0;
        break;
      case 'h':
        options_help(stderr, progname);
        return 0;
      case 'v':
        options_version(stdout);
        return 0;
      default:
        // -E, -I, -L, -M, -S, -y and unknown options: accepted and ignored.
        // The listeners come from the network section, so -L stays inert.
        break;
    }
  }
  return OPTIONS_CONTINUE;
}
