#include "core/options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

Options& options() {
  static Options record;
  return record;
}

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

// The bounds of one numeric option, or of one part of an option that takes several
// (`part` names it in messages; empty for single numbers).
struct NumberBounds {
  const char* part;
  long min;
  long max;
};

constexpr NumberBounds kThreadsBounds{"", 1, THREAD_TABLE_SIZE};
constexpr NumberBounds kStackExponentBounds{"", 0, MAX_STACK_EXPONENT};
constexpr NumberBounds kSecondsBounds{"", 0, INT_MAX};
// The factor multiplies thread counts: past the table's size it would only overflow them.
constexpr NumberBounds kOverloadBounds{"", 0, THREAD_TABLE_SIZE};
constexpr NumberBounds kLogLevelBounds{"", 0, INT_MAX};
// 0 lets the logs grow without limit.
constexpr NumberBounds kLogSizeBounds{"", 0, INT_MAX};
constexpr NumberBounds kOldLogsBounds{"", 0, 2};
constexpr NumberBounds kBufferBounds[] = {{"send buffer", 0, INT_MAX},
                                          {"receive buffer", 0, INT_MAX}};
// The kernel's own limits for the three keep-alive settings.
constexpr NumberBounds kKeepaliveBounds[] = {
    {"idle time", 1, 32767}, {"interval", 1, 32767}, {"count", 1, 127}};
// The size is the number of hash chains made at start-up: a few million already cost tens of
// megabytes before the first user.
constexpr NumberBounds kPasswordCacheBounds[] = {{"size", 0, 1 << 20}, {"age", 0, INT_MAX}};

// Why `text` is no value for `bounds`, or "" with the value in `out`.
std::string number_read(const std::string& text, const NumberBounds& bounds, int* out) {
  const std::string part = *bounds.part != '\0' ? std::string(bounds.part) + ": " : "";
  switch (option_number(text.c_str(), bounds.min, bounds.max, out)) {
    case OptionNumber::ok:
      return "";
    case OptionNumber::not_a_number:
      return part + "not a number (write it in decimal, or in hexadecimal after 0x)";
    case OptionNumber::out_of_range:
      break;
  }
  return part + "out of range (" + std::to_string(bounds.min) + " to " +
         std::to_string(bounds.max) + ")";
}

// The parts of a value made of up to `count` numbers separated by ':'; "" with the parts in
// `parts`, or why the value has too many.
std::string parts_split(std::string_view text, size_t count, std::vector<std::string>* parts) {
  parts->clear();
  for (;;) {
    const size_t colon = text.find(':');
    parts->emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (parts->size() <= count) return "";
  return "more than " + std::to_string(count) + " parts separated by ':'";
}

// Reads the parts of a value like "a:b:c" into `targets`; an empty (or missing) part leaves
// its target as it is.
template <size_t N>
std::string parts_read(const char* arg, const NumberBounds (&bounds)[N], int* const (&targets)[N]) {
  std::vector<std::string> parts;
  std::string why = parts_split(arg, N, &parts);
  if (!why.empty()) return why;
  int values[N];
  for (size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].empty()) continue;
    why = number_read(parts[k], bounds[k], &values[k]);
    if (!why.empty()) return why;
  }
  for (size_t k = 0; k < parts.size(); ++k)
    if (!parts[k].empty()) *targets[k] = values[k];
  return "";
}

void set_native_log(const char* arg) {
  copy_setting(options().native_log_file, arg);
  // The feed takes the access-log name known at this point, so -a must come
  // before -l for the feed to sit beside the access log.
  std::string feed = std::string(options().access_log_file) + FEED_SUFFIX;
  copy_setting(options().feed_file, feed);
}

void set_module_dir(const char* arg) {
  std::string dir(arg);
  if (dir.empty() || dir.back() != '/') dir += '/';
  copy_setting(options().module_dir, dir);
}

// -P size:age, both numbers required (the value without ':' is refused by the caller).
std::string set_password_cache(const char* arg) {
  std::vector<std::string> parts;
  std::string why = parts_split(arg, 2, &parts);
  int size = 0, age = 0;
  if (why.empty()) why = number_read(parts[0], kPasswordCacheBounds[0], &size);
  if (why.empty()) why = number_read(parts[1], kPasswordCacheBounds[1], &age);
  if (!why.empty()) return why;
  if (size > 0 || age > 0) {
    options().password_cache_size = size;
    options().password_cache_age = age;
    options().password_cache_off = 0;
  } else {
    options().password_cache_off = 1;
  }
  return "";
}

std::string set_stack_size(const char* arg) {
  int exponent = 0;
  std::string why = number_read(arg, kStackExponentBounds, &exponent);
  if (why.empty()) options().stack_size = exponent == 0 ? 1 : 1 << exponent;
  return why;
}

std::string set_socket_buffers(const char* arg) {
  std::string why =
      parts_read(arg, kBufferBounds, {&options().send_buffer, &options().receive_buffer});
  if (why.empty() &&
      (options().send_buffer > DEFAULT_BLOCKSIZE || options().receive_buffer > DEFAULT_BLOCKSIZE))
    options().block_size = std::max(options().send_buffer, options().receive_buffer);
  return why;
}

std::string add_listener(const char* arg) {
  std::string why;
  std::optional<ListenOption> listener = listen_option_parse(arg, &why);
  if (listener) options().listeners.push_back(*listener);
  return why;
}

std::string set_keepalive(const char* arg) {
  return parts_read(
      arg, kKeepaliveBounds,
      {&options().keepalive_idle, &options().keepalive_interval, &options().keepalive_count});
}

// The setting a single-number option writes, and its bounds.
struct NumberOption {
  int letter;
  int Options::*target;
  const NumberBounds* bounds;
};
const NumberOption kNumberOptions[] = {
    {'t', &Options::max_threads, &kThreadsBounds},
    {'T', &Options::thread_timeout, &kSecondsBounds},
    {'C', &Options::client_pool_timeout, &kSecondsBounds},
    {'o', &Options::overload_factor, &kOverloadBounds},
    {'d', &Options::log_level, &kLogLevelBounds},
    {'J', &Options::log_size_limit, &kLogSizeBounds},
    {'j', &Options::old_logs, &kOldLogsBounds},
};

// The single-number option of this letter; null for every other option.
const NumberOption* number_option(int letter) {
  for (const NumberOption& option : kNumberOptions)
    if (option.letter == letter) return &option;
  return nullptr;
}

}  // namespace

OptionNumber option_number(const char* text, long min, long max, int* value) {
  std::string_view digits = text != nullptr ? text : "";
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return OptionNumber::not_a_number;
  unsigned long long magnitude = 0;
  const char* end = digits.data() + digits.size();
  // from_chars takes neither sign nor prefix nor blanks, so nothing but digits gets through.
  auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
  if (error == std::errc::invalid_argument || stop != end) return OptionNumber::not_a_number;
  if (error == std::errc::result_out_of_range) return OptionNumber::out_of_range;
  if (magnitude > static_cast<unsigned long long>(LLONG_MAX)) return OptionNumber::out_of_range;
  const long long number =
      negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (number < min || number > max) return OptionNumber::out_of_range;
  *value = static_cast<int>(number);
  return OptionNumber::ok;
}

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
               Options().pam_service);
  // A bare name is a service of the system's PAM configuration; a path lets a deployment keep
  // its stack beside its own files.
  std::fputs(
      "                        a name is a service of the system's PAM configuration; a path "
      "(with '/') names a service file, whose directory then holds the PAM configuration\n",
      out);
  std::fprintf(out,
               " -P <size:age>        : set the maximum size and age of the password_cache "
               "(default: %d:%d)\n",
               Options().password_cache_size, Options().password_cache_age);
  std::fprintf(out,
               " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
               "(less than: %d)\n",
               THREAD_TABLE_SIZE);
  std::fprintf(out,
               " -z <stack_size>      : specify the base value for thread stacksize (Default of "
               "20, sets the stack size to %d) \n",
               Options().stack_size);
  std::fprintf(out,
               " -T <thread_timeout>  : specify the time in seconds for a thread to wait for "
               "another connection (default: %d)\n",
               options().thread_timeout);
  std::fprintf(out,
               " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to "
               "be presumed available (default: %d)\n",
               options().client_pool_timeout);
  std::fprintf(out,
               " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: "
               "%d:%d)\n",
               options().send_buffer, options().receive_buffer);
  std::fprintf(out,
               " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
               "parameters (default: %d:%d:%d)\n",
               options().keepalive_idle, options().keepalive_interval, options().keepalive_count);
  std::fprintf(out, " -o <overload_factor> : overload factor (default: %d)\n",
               Options().overload_factor);
  std::fprintf(out, " -J <log_size_limit>  : log file size limit in bytes (default: %d)\n",
               Options().log_size_limit);
  std::fprintf(out,
               " -j <process_old_logs>: specify action to take when log file size exceeds "
               "log_size_limit (default: %d)\n",
               Options().old_logs);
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
  std::fprintf(out, " -d <level>           : set log level (default: %d)\n\n", options().log_level);
  std::fputs(" Add any of the following to specify logging detail:\n", out);
  for (const CategoryName& category : LOG_CATEGORY_NAMES) {
    std::fprintf(out, " %9d = %s\n", category.bit, category.name);
  }
}

std::optional<ListenOption> listen_option_parse(std::string_view text, std::string* why) {
  ListenOption listener;
  std::string_view port = text;
  std::string_view address;
  if (!text.empty() && text.front() == '[') {
    // An IPv6 address keeps its colons to itself inside the brackets.
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "not [address]:port";
      return std::nullopt;
    }
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.find(':') != std::string_view::npos) {
      *why = "an IPv6 address is written in brackets: [address]:port";
      return std::nullopt;
    }
  }
  listener.address.assign(address);
  unsigned char scratch[sizeof(in6_addr)];
  if (!listener.address.empty() && inet_pton(AF_INET, listener.address.c_str(), scratch) != 1 &&
      inet_pton(AF_INET6, listener.address.c_str(), scratch) != 1) {
    *why = "not an IP address: " + listener.address;
    return std::nullopt;
  }
  const std::string port_text(port);
  if (option_number(port_text.c_str(), 1, 65535, &listener.port) != OptionNumber::ok) {
    *why = "not a port (1-65535): " + port_text;
    return std::nullopt;
  }
  return listener;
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
    std::string why;
    switch (opt) {
      case 'c':
        copy_setting(options().config_file, optarg);
        break;
      case 's':
        copy_setting(options().section_file, optarg);
        break;
      case 'l':
        set_native_log(optarg);
        break;
      case 'a':
        copy_setting(options().access_log_file, optarg);
        break;
      case 'e':
        copy_setting(options().extended_log_file, optarg);
        break;
      case 'r':
        copy_setting(options().performance_log_file, optarg);
        break;
      case 'H':
        copy_setting(options().proxy_host, optarg);
        break;
      case 'K':
        copy_setting(options().kerberos_principal, optarg);
        break;
      case 'm':
        set_module_dir(optarg);
        break;
      case 'p':
        copy_setting(options().pid_file, optarg);
        break;
      case 'u':
        copy_setting(options().run_user, optarg);
        break;
      case 'g':
        copy_setting(options().run_group, optarg);
        break;
      case 'x':
        copy_setting(options().pam_service, optarg);
        break;
      case 'P':
        if (std::strchr(optarg, ':') == nullptr) {
          options_help(stderr, progname);
          return 1;
        }
        why = set_password_cache(optarg);
        break;
      case 'z':
        why = set_stack_size(optarg);
        break;
      case 'b':
        why = set_socket_buffers(optarg);
        break;
      case 'k':
        why = set_keepalive(optarg);
        break;
      case 'L':
        why = add_listener(optarg);
        break;
      case 'f':
        options().daemonize = 0;
        break;
      case 'h':
        options_help(stderr, progname);
        return 0;
      case 'v':
        options_version(stdout);
        return 0;
      default:
        if (const NumberOption* number = number_option(opt)) {
          why = number_read(optarg, *number->bounds, &(options().*number->target));
          break;
        }
        // -E, -I, -M, -S, -y and unknown options: accepted and ignored.
        break;
    }
    // A value that does not read would otherwise leave a setting at 0 or at a default the
    // operator meant to change (a log mask of 0 silences even the security warnings).
    if (!why.empty()) {
      std::fprintf(stderr, "-%c %s: %s\n", opt, optarg, why.c_str());
      return 1;
    }
  }
  return OPTIONS_CONTINUE;
}
