// Process-wide settings set once from the command line (the Options record) before any other
// thread exists, and read-only afterwards (so they need no lock); gmtoffset is
// set early in start-up, and clientid is advanced by the main thread only.
// Also the command-line parser, the help text and the version line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Category and severity bits of putlog's level (log.h) and of the log_level mask.
enum : int {
  LOG_REQUEST = 0x1,
  LOG_NETWORK = 0x2,
  LOG_URLFILTER = 0x4,
  LOG_HEADER = 0x8,
  LOG_MIMEFILTER = 0x10,
  LOG_COOKIEFILTER = 0x20,
  LOG_REDIRECT = 0x40,
  LOG_TEMPLATE = 0x80,
  LOG_KEYWORDFILTER = 0x100,
  LOG_REWRITE = 0x200,
  LOG_LIMITS = 0x400,
  LOG_CACHE = 0x800,
  LOG_PREFETCH = 0x1000,
  LOG_ICP = 0x2000,
  LOG_FORWARDING = 0x4000,
  LOG_SYNC = 0x8000,
  LOG_ANTIVIRUS = 0x10000,
  LOG_EXTERNAL = 0x20000,
  LOG_ICAP = 0x40000,
  LOG_DNSBL = 0x80000,
  LOG_URLBL = 0x100000,
  LOG_URLCOMMAND = 0x200000,
  LOG_MODULE = 0x400000,
  LOG_SECURITY = 0x800000,
  LOG_WARNING = 0x1000000,
  LOG_ERROR = 0x2000000,
  LOG_PROFILES = 0x4000000,
  LOG_DEBUG = 0x8000000,
  LOG_VERIFY = 0x10000000,
};

// A listener asked for on the command line (-L): the address as text (an IPv6 address without
// its brackets; empty = every IPv4 address) and the port. Several -L options open several.
struct ListenOption {
  std::string address;
  int port = 0;
  bool operator==(const ListenOption&) const = default;
};
// Reads one -L value: "address:port", "[ipv6]:port" or a port alone; the address must be an
// IPv4 or IPv6 address. Nothing when it does not read, with the why in `why`.
std::optional<ListenOption> listen_option_parse(std::string_view text, std::string* why);

// Size of the static thread table; max_threads never exceeds it.
constexpr int THREAD_TABLE_SIZE = 16384;

// Everything the command line sets, with its default. File names stay fixed-size arrays: the
// log writers keep pointers to them from static initialisation on.
struct Options {
  char config_file[256] = "";        // -c
  char section_file[256] = "";       // -s
  char native_log_file[256] = "";    // -l
  char access_log_file[256] = "";    // -a
  char extended_log_file[256] = "";  // -e
  // -r
  char performance_log_file[512] = "/opt/quorvelin/quorvelin/logs/performance/performance.log";
  char feed_file[256] = "";                          // beside the access log, named when -l is read
  char pid_file[256] = "";                           // -p
  char module_dir[256] = "/opt/quorvelin/modules/";  // -m, always with a trailing '/'
  char pam_service[256] = "quorvelin";               // -x
  char run_user[256] = "";                           // -u; start-up fills in the current user
  char run_group[256] = "";                          // -g; start-up fills in the current group
  char proxy_host[256] = "";                         // -H
  char kerberos_principal[256] = "";                 // -K
  std::vector<ListenOption> listeners;               // -L, in command-line order

  int max_threads = THREAD_TABLE_SIZE;  // -t
  int stack_size = 1048576;             // -z, in bytes
  int thread_timeout = 1;               // -T, seconds
  int client_pool_timeout = 1;          // -C, seconds
  int overload_factor = 1;              // -o
  // 0 leaves the socket buffers to the kernel, which grows them with the connection's needs;
  // pinning them turns that off and starves fast transfers.
  int send_buffer = 0;             // -b
  int receive_buffer = 0;          // -b
  int block_size = 8192;           // grows with -b buffers beyond it
  int keepalive_idle = 900;        // -k, seconds
  int keepalive_interval = 75;     // -k, seconds
  int keepalive_count = 9;         // -k
  int password_cache_size = 8111;  // -P, hash chains
  int password_cache_age = 600;    // -P, seconds
  int password_cache_off = 0;      // -P 0:0
  int log_level = 0x7FFFFFF;       // -d, the LOG_* bits
  int log_size_limit = 52428800;   // -J, bytes; 0: no limit
  int old_logs = 0;                // -j: 0 delete, 1 compress, 2 keep
  int daemonize = 1;               // cleared by -f

  bool operator==(const Options&) const = default;
};

// The process's one record: written by options_parse (and by start-up where it fills in
// defaults) before any other thread exists, read-only afterwards, so it needs no lock.
Options& options();

extern unsigned clientid;
extern int gmtoffset;

// Identification shown by -v and the help banner.
extern const char PRODUCT_LABEL[];
extern const char VERSION_TEXT[];
int get_my_release_build();

// What options_parse tells main to do next.
constexpr int OPTIONS_CONTINUE = -1;

// How the text of a numeric option reads.
enum class OptionNumber {
  ok,
  not_a_number,  // empty, blanks, a sign alone, junk before or after the digits
  out_of_range,  // a number, but outside the bounds the option allows
};

// Reads the whole of `text` as one number: decimal, or hexadecimal after 0x or 0X (a mask
// reads best so), with an optional leading '-'. Sets `value` only when the number lies within
// [min, max].
OptionNumber option_number(const char* text, long min, long max, int* value);

// Reads the command line into options(), left to right. Prints the
// help or version where asked. Returns OPTIONS_CONTINUE when start-up goes
// on, otherwise the exit status the program must end with (0 after -h, -v or
// an empty command line, 1 after an option it refuses: a number that does not
// read or lies outside its option's bounds is named on standard error, never
// taken as 0).
int options_parse(int argc, char** argv);

// The help text (with the current values as defaults) and the version line.
void options_help(FILE* out, const char* progname);
void options_version(FILE* out);
