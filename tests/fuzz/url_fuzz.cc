// Feeds arbitrary bytes to the URL parser and the URL coders. A parsed URL
// must hold its invariants (scheme, host and path present, a clean
// lower-case host, a path from '/', a port in range) and survive being
// written out and parsed again; decoding what the encoder made must give the
// input back; the canonical form of a path or host is reached in one step;
// nothing may read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_string.h"
#include "base/url.h"
#include "base/url_canonical.h"
#include "base/url_coding.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool clean_host(const char* host) {
  for (const char* p = host; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x21 || c == 0x7f || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

void check_url(const char* text) {
  unique_url url(url_parse(text));
  if (!url) return;
  require(url->protocol && url->host && url->path);
  require((url->user == nullptr) == (url->password == nullptr));
  require(url->path[0] == '/');
  require(std::strchr(url->path, '#') == nullptr);
  require(clean_host(url->host));
  require(url->port >= 0 && url->port <= 65535);
  require(urlcmp(url.get(), url.get()) == 1);

  // A host holding a separator cannot be written back unambiguously; every
  // other URL must come back the same from its canonical form.
  if (std::strpbrk(url->host, ":/@") != nullptr) return;
  unique_cstr canonical(url_create(url.get()));
  require(canonical != nullptr);
  unique_url again(url_parse(canonical.get()));
  require(again != nullptr);
  require(urlcmp(url.get(), again.get()) == 1);
}

bool encoded_byte_ok(unsigned char c) {
  return c == '+' || c == '%' || c == ',' || c == '-' || c == '.' || c == '/' ||
         (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

void check_coding(const char* text, size_t size) {
  auto len = static_cast<unsigned>(size);
  unique_cstr encoded(url_encode(text, len));
  require(encoded != nullptr);
  for (const char* p = encoded.get(); *p; ++p)
    require(encoded_byte_ok(static_cast<unsigned char>(*p)));
  unique_cstr decoded(url_decode(encoded.get(), static_cast<unsigned>(std::strlen(encoded.get()))));
  require(decoded != nullptr);
  // The encoder stops at the first zero byte, so that is what comes back.
  require(std::strcmp(decoded.get(), text) == 0);

  // Arbitrary (possibly malformed) escapes: only safety matters here, and a
  // decoding never grows the text.
  unique_cstr raw(url_decode(text, len));
  require(raw != nullptr);
  require(std::strlen(raw.get()) <= std::strlen(text));
}

// The one form of a path and a host: reached in one step, a path longer only by the "25" a stray
// '%' gets, with no dot segment left and no repeated slash in what rules read.
void check_canonical(std::string_view bytes) {
  std::string file = "/" + std::string(bytes);
  url_path_canonical(file);
  require(file.size() <= 3 * (bytes.size() + 1) && file[0] == '/');
  std::string again = file;
  url_path_canonical(again);
  require(again == file);
  std::string rule;
  if (url_path_rule_form(file, rule)) {
    const std::string& read = rule.empty() ? file : rule;
    const std::string_view path = std::string_view(read).substr(0, read.find('?'));
    require(path.find("//") == std::string_view::npos);
    require(path.find("/./") == std::string_view::npos &&
            path.find("/../") == std::string_view::npos);
  }

  std::string host(bytes);
  if (url_host_decode(bytes, host)) {
    std::string twice = host;
    require(url_host_canonical(twice) == HostFault::none && twice == host);
    require(host.front() == '[' || host.back() != '.');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A terminated copy of exactly the input, so the sanitizer sees any read
  // past its end.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  check_url(text.data());
  check_coding(text.data(), size);
  check_canonical(std::string_view(reinterpret_cast<const char*>(data), size));

  std::string stripped(text.data());
  url_strip(stripped.data());
  for (const char* p = stripped.c_str(); *p; ++p)
    require(static_cast<unsigned char>(*p) >= 0x21 && *p != 0x7f);
  return 0;
}
