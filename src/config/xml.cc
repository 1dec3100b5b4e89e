#include "config/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "config/section.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/signals.h"

std::unique_ptr<pugi::xml_document> document;
std::mutex documentlock;

ExtensionPoint<int(const std::string& url, std::string* body)> config_fetch;
ExtensionPoint<void()> startup_configure;

namespace {

// Comments and the declaration of the configuration file are kept so that a
// save writes back what the administrator wrote outside the sections.
constexpr unsigned kConfigParseFlags =
    pugi::parse_default | pugi::parse_comments | pugi::parse_declaration | pugi::parse_pi;

void set_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool read_whole_file(const std::string& path, std::string* content, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error(error, path + ": " + std::strerror(errno));
    return false;
  }
  char block[8192];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      set_error(error, path + ": " + std::strerror(errno));
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(block, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

// Line (from 1) of byte `offset` of `text`, for parser messages.
int line_of(const std::string& text, ptrdiff_t offset) {
  if (offset < 0) offset = 0;
  size_t end = std::min(static_cast<size_t>(offset), text.size());
  int line = 1;
  for (size_t i = 0; i < end; ++i)
    if (text[i] == '\n') ++line;
  return line;
}

// Parses `content` (read from `origin`) into `doc`; on failure `error` gets
// the parser's description with origin and line.
bool parse_xml(const std::string& content, const std::string& origin, unsigned flags,
               pugi::xml_document* doc, std::string* error) {
  pugi::xml_parse_result result = doc->load_buffer(content.data(), content.size(), flags);
  if (result) return true;
  set_error(error, origin + ": " + result.description() + " at line " +
                       std::to_string(line_of(content, result.offset)));
  return false;
}

bool read_xml_file(const std::string& path, unsigned flags, pugi::xml_document* doc,
                   std::string* error) {
  std::string content;
  return read_whole_file(path, &content, error) && parse_xml(content, path, flags, doc, error);
}

enum class Applied { loaded, refused, bad_value };

// Replaces the held document by `doc` and loads every section from it, once
// every value has been converted on copies. Caller holds documentlock.
Applied config_apply(std::unique_ptr<pugi::xml_document> doc, const std::string& origin, int mode,
                     std::string* error) {
  if (!doc->child("quorvelin")) {
    set_error(error, origin + ": the root element is not quorvelin");
    return Applied::refused;
  }
  for (const auto& [name, section] : Section::map) {
    std::string bad = section->validate(doc.get());
    if (!bad.empty()) {
      set_error(error, bad);
      return Applied::bad_value;
    }
  }
  document = std::move(doc);
  for (const auto& [name, section] : Section::map) {
    try {
      section->load(document.get(), mode);
    } catch (const ConfigError&) {
      // An absent section keeps what it had.
    }
  }
  return Applied::loaded;
}

// The outcome of a load for its caller: logged, and at start-up a bad value
// stops the process with the message naming section, element and field.
int config_report(Applied applied, const std::string& why, std::string* error, bool at_startup) {
  if (applied == Applied::loaded) return 1;
  if (applied == Applied::bad_value && at_startup) Field::error_log(why);
  putlog(LOG_ERROR, "%s", why.c_str());
  set_error(error, why);
  return 0;
}

int config_load_buffer(const std::string& content, const std::string& origin, int mode,
                       std::string* error, bool at_startup) {
  std::string why;
  Applied applied = Applied::refused;
  {
    std::lock_guard<std::mutex> lock(documentlock);
    auto doc = std::make_unique<pugi::xml_document>();
    if (parse_xml(content, origin, kConfigParseFlags, doc.get(), &why))
      applied = config_apply(std::move(doc), origin, mode, &why);
  }
  return config_report(applied, why, error, at_startup);
}

void log_system_error(const char* call, const char* what, const std::string& path) {
  int err = errno;
  putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, unable to %s %s", call, err, std::strerror(err),
         "config_save", what, path.c_str());
}

bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t put = ::write(fd, content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Replaces `path` with `content` so that at every moment the file is either
// the old one or the complete new one. A symbolic link is followed, so the
// file it names is replaced and the link stays. A new file is readable by
// its owner only: the configuration may hold passwords.
bool file_replace(const std::string& path, const std::string& content) {
  std::string target = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  std::vector<char> temp(target.begin(), target.end());
  const char suffix[] = ".XXXXXX";
  temp.insert(temp.end(), suffix, suffix + sizeof suffix);  // with the NUL
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    log_system_error("mkstemp", "create a temporary file for", target);
    return false;
  }
  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    (void)::fchmod(fd, old.st_mode & 07777);
    (void)::fchown(fd, old.st_uid, old.st_gid);  // fails harmlessly when not privileged
  }
  const char* failed = nullptr;
  if (!write_all(fd, content))
    failed = "write";
  else if (::fsync(fd) != 0)
    failed = "fsync";
  int saved = errno;
  if (::close(fd) != 0 && failed == nullptr) {
    failed = "close";
    saved = errno;
  }
  if (failed == nullptr && ::rename(temp.data(), target.c_str()) != 0) {
    failed = "rename";
    saved = errno;
  }
  if (failed != nullptr) {
    ::unlink(temp.data());
    errno = saved;
    log_system_error(failed, "write", target);
    return false;
  }
  // Make the rename itself durable.
  std::string dir = target.substr(0, target.find_last_of('/') + 1);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

int sectionxml_load(const std::string& path, std::string* error) {
  return read_xml_file(path, pugi::parse_default, &sectionxml, error) ? 1 : 0;
}

bool config_is_url(const std::string& name) {
  std::string::size_type first = name.find_first_not_of(':');
  std::string::size_type last = name.find_last_not_of(':');
  if (first == std::string::npos) return false;
  return name.find(':', first) < last;
}

std::string config_relative_path(const std::string& path) {
  const std::string config = options().config_file;
  if (path.empty() || path.front() == '/' || config_is_url(config)) return path;
  std::string::size_type slash = config.find_last_of('/');
  if (slash == std::string::npos) return path;
  return config.substr(0, slash + 1) + path;
}

int config_load(int mode, const std::string& name, std::string* error, bool at_startup) {
  if (config_is_url(name)) return config_url_load(name, mode, error, at_startup);
  std::string content;
  std::string why;
  if (!read_whole_file(name, &content, &why))
    return config_report(Applied::refused, why, error, at_startup);
  return config_load_buffer(content, name, mode, error, at_startup);
}

int config_url_load(const std::string& url, int mode, std::string* error, bool at_startup) {
  if (config_fetch.empty())
    return config_report(Applied::refused,
                         url + ": loading the configuration from a URL is not available", error,
                         at_startup);
  std::string body;
  int status = config_fetch.ask(0, url, &body);
  if (status != 200) {
    std::string why = status <= 0
                          ? url + ": the fetch failed"
                          : url + ": the server answered with status " + std::to_string(status);
    return config_report(Applied::refused, why, error, at_startup);
  }
  return config_load_buffer(body, url, mode, error, at_startup);
}

void config_xml_build() {
  if (!document) {
    document = std::make_unique<pugi::xml_document>();
    document->append_child("quorvelin");
  }
  for (const auto& [name, section] : Section::map) section->save(document.get());
}

bool config_save(const std::string& path) {
  // The write stays under the lock so that two saves land in the order in
  // which they were built.
  std::lock_guard<std::mutex> lock(documentlock);
  config_xml_build();
  std::ostringstream out;
  document->save(out, "  ");
  return file_replace(path, out.str());
}

namespace {

struct SectionFactory {
  std::string name;
  void (*create)();
  bool created = false;
};

// Filled and used by the start-up thread only.
std::vector<SectionFactory>& section_factories() {
  static std::vector<SectionFactory> factories;
  return factories;
}

}  // namespace

void section_register(const std::string& name, void (*create)()) {
  auto& factories = section_factories();
  for (const auto& f : factories)
    if (f.name == name) return;
  factories.push_back(SectionFactory{name, create});
}

void sections_create() {
  // Sections live as long as the process: workers may read them until the
  // very end, so they are never destroyed.
  for (auto& f : section_factories()) {
    if (f.created || f.create == nullptr) continue;
    f.create();
    f.created = true;
  }
}

void sections_startup(const std::string& sectionpath) {
  std::string why;
  if (!sectionxml_load(sectionpath, &why)) {
    putlog(LOG_ERROR, "Error when parsing section.xml: %s", why.c_str());
    putlog(LOG_WARNING, "Please correct errors in section.xml: %s", why.c_str());
    // The orderly stop removes a PID file the daemon has already written.
    stop_after_failure();
  }
  sections_create();
}

void config_startup_load(const std::string& configpath) {
  if (!configpath.empty()) {
    std::string why;
    if (!config_load(3, configpath, &why, true))
      fatal_assertion("src/main", __LINE__, "config_load", "%s", why.c_str());
  }
  // Sections act on their loaded values once, before any listener opens.
  startup_configure.notify();
}

void config_startup(const std::string& sectionpath, const std::string& configpath) {
  sections_startup(sectionpath);
  config_startup_load(configpath);
}
