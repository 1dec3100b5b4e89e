// Process-wide settings set once from the command line before any other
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

// Category and severity bits of putlog's level (log.h) and of the loglevel mask.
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

extern char configfile[256];
extern char sectionfile[256];
extern char logfile[256];
extern char slogfile[256];
extern char elogfile[256];
extern char plogfile[512];
extern char vostrinefeed[256];
extern char pidfile[256];
extern char moduledir[256];
extern char pamfile[256];
extern char username[256];
extern char group[256];
extern char proxyhost[256];
extern char krbSrvPrinc[256];
// A listener asked for on the command line (-L): the address as text (an IPv6 address without
// its brackets; empty = every IPv4 address) and the port. Several -L options open several.
struct ListenOption {
  std::string address;
  int port = 0;
};
extern std::vector<ListenOption> listen_options;
// Reads one -L value: "address:port", "[ipv6]:port" or a port alone; the address must be an
// IPv4 or IPv6 address. Nothing when it does not read, with the why in `why`.
std::optional<ListenOption> listen_option_parse(std::string_view text, std::string* why);

extern int MAXTHREADS;
extern int max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int overload_factor;
extern int SND_BUF;
extern int RCV_BUF;
extern int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int loglevel;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern int daemonize;
extern unsigned clientid;
extern int gmtoffset;

// Size of the static thread table; MAXTHREADS never exceeds it.
constexpr int THREAD_TABLE_SIZE = 16384;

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

// Reads the command line into the globals above, left to right. Prints the
// help or version where asked. Returns OPTIONS_CONTINUE when start-up goes
// on, otherwise the exit status the program must end with (0 after -h, -v or
// an empty command line, 1 after an option it refuses: a number that does not
// read or lies outside its option's bounds is named on standard error, never
// taken as 0).
int options_parse(int argc, char** argv);

// The help text (with the current values as defaults) and the version line.
void options_help(FILE* out, const char* progname);
void options_version(FILE* out);
