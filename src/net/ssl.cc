/*
 * Keeps one client TLS context, built on first use from the system trust store plus an optional CA
 * file, behind ssl_lock together with the CA file name and the normalised list of exempted hosts.
 * Callers get counted references to that context, so a session keeps working after ssl_set_ca_file
 * replaces it or SSL_thread_cleanup drops it. ssl_client_new binds a session to a descriptor with
 * SNI and name or address checks, then ssl_client_handshake drives SSL_connect with poll until a
 * deadline. ssl_certificate_problem runs the same verification on a bare DER certificate, and
 * ssl_log_errors drains the library's error queue to the log.
 */
#include "net/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "base/clock.h"
#include "core/log.h"
#include "core/thread_safety.h"

namespace {

Mutex ssl_lock;
SSL_CTX* client_ctx GUARDED_BY(ssl_lock) = nullptr;
std::string ca_file GUARDED_BY(ssl_lock);
// Stored already normalised and without empty entries, so host_exempted can compare plain strings.
std::vector<std::string> noverify_hosts GUARDED_BY(ssl_lock);  // normalised

// Lower case, no trailing dot, no brackets around an IPv6 literal.
std::string normalise_host(const char* host) {
  // A null host becomes "". For example "[::1]" gives "::1" and "Example.COM." gives
  // "example.com".
  std::string name = host ? host : "";
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  while (!name.empty() && name.back() == '.') name.pop_back();
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

bool is_address_literal(const std::string& name) {
  // Sized for the larger IPv6 form; the parsed address is thrown away, only success matters.
  unsigned char scratch[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), scratch) == 1 ||
         inet_pton(AF_INET6, name.c_str(), scratch) == 1;
}

bool host_exempted(const std::string& name, const std::string& entry) {
  // For "*.example.org" the suffix is ".example.org": "a.b.example.org" matches, while
  // "example.org" does not, since the name must be strictly longer than the suffix.
  if (entry.rfind("*.", 0) == 0) {
    std::string suffix = entry.substr(1);  // ".name"
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return name == entry;
}

SSL_CTX* build_client_ctx(const std::string& extra_ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    ssl_log_errors("SSL_CTX_new");
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A missing system trust store is only logged; the context is still returned and may then trust
  // only the extra CA file.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ssl_log_errors("system trust store");
  // On a CA file that fails to load the context is freed and null returned, so callers keep
  // whatever context they had.
  if (!extra_ca.empty() && SSL_CTX_load_verify_locations(ctx, extra_ca.c_str(), nullptr) != 1) {
    putlog(LOG_ERROR | LOG_NETWORK, "[socket TLS] unable to load CA file %s", extra_ca.c_str());
    ssl_log_errors("SSL_CTX_load_verify_locations");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Partial writes fit the socket's output queue, which may move between a
  // write that would block and its retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// A new reference to the shared client context, built on first use.
SSL_CTX* shared_client_ctx() {
  MutexLock guard(ssl_lock);
  // Built under the lock, so concurrent first callers build one context; a failed build leaves
  // null and the next call tries again. The extra reference is the caller's to free.
  if (!client_ctx) client_ctx = build_client_ctx(ca_file);
  if (client_ctx) SSL_CTX_up_ref(client_ctx);
  return client_ctx;
}

}  // namespace

int SSL_thread_setup() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    ssl_log_errors("OPENSSL_init_ssl");
    return 0;
  }
  return 1;
}

void SSL_thread_cleanup() {
  MutexLock guard(ssl_lock);
  // SSL_CTX_free accepts null; the next shared_client_ctx rebuilds from ca_file.
  SSL_CTX_free(client_ctx);
  client_ctx = nullptr;
}

int ssl_set_ca_file(const std::string& path) {
  // Built before taking the lock: a bad path leaves both client_ctx and ca_file as they were.
  SSL_CTX* ctx = build_client_ctx(path);
  if (!ctx) return 0;
  MutexLock guard(ssl_lock);
  SSL_CTX_free(client_ctx);
  client_ctx = ctx;
  ca_file = path;
  return 1;
}

std::string ssl_certificate_problem(std::string_view der, const char* host) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  if (cert == nullptr) return "the server's certificate cannot be read";
  SSL_CTX* ctx = shared_client_ctx();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  // Stands when the context or the store context could not be made or initialised.
  std::string problem = "no trust store to check it against";
  if (ctx != nullptr && check != nullptr &&
      X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), cert, nullptr) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(check);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const std::string name = normalise_host(host);
    // Address literals are checked against the certificate's IP entries, names against its DNS
    // names.
    if (is_address_literal(name))
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    problem = X509_verify_cert(check) == 1
                  ? ""
                  : X509_verify_cert_error_string(X509_STORE_CTX_get_error(check));
  }
  // Releases the reference shared_client_ctx took; the free functions accept null.
  X509_STORE_CTX_free(check);
  SSL_CTX_free(ctx);
  X509_free(cert);
  return problem;
}

std::string ssl_ca_file_get() {
  MutexLock guard(ssl_lock);
  return ca_file;
}

void ssl_set_noverify_hosts(std::vector<std::string> hosts) {
  for (std::string& h : hosts) h = normalise_host(h.c_str());
  // An entry such as "." or "[]" normalises to "" and is dropped, so it cannot exempt a host given
  // without a name.
  std::erase(hosts, std::string());
  MutexLock guard(ssl_lock);
  noverify_hosts = std::move(hosts);
}

bool ssl_verify_wanted(const char* host) {
  std::string name = normalise_host(host);
  MutexLock guard(ssl_lock);
  for (const std::string& entry : noverify_hosts)
    if (host_exempted(name, entry)) return false;
  return true;
}

SSL* ssl_client_new(int fd, const char* host, SSL_CTX** ctx_out) {
  *ctx_out = nullptr;
  std::string name = normalise_host(host);
  bool verify = ssl_verify_wanted(host);
  // Verification needs a name: a null or empty host that is not exempted is refused here.
  if (verify && name.empty()) {
    putlog(LOG_ERROR | LOG_NETWORK,
           "[socket TLS] no host name to verify the server certificate against");
    return nullptr;
  }
  SSL_CTX* ctx = shared_client_ctx();
  if (!ctx) return nullptr;
  SSL* ssl = SSL_new(ctx);
  bool literal = is_address_literal(name);
  bool ok = ssl && SSL_set_fd(ssl, fd) == 1;
  // SNI carries names only; address literals are never sent.
  if (ok && !literal && !name.empty()) ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  if (ok && verify) {
    if (literal) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(ssl, name.c_str()) == 1;
    }
  } else if (ok) {
    // Exempt hosts turn off verification for this session only; the shared context keeps
    // SSL_VERIFY_PEER.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (!ok) {
    ssl_log_errors(name.c_str());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  *ctx_out = ctx;
  return ssl;
}

int ssl_client_handshake(SSL* ssl, const char* host, int timeout_s) {
  const char* name = host ? host : "";
  int fd = SSL_get_fd(ssl);
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking, so SSL_connect returns WANT_READ or WANT_WRITE instead of waiting; the flags are
  // not restored afterwards.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "[socket TLS] %s: bad descriptor %d", name, fd);
    return 0;
  }
  // A negative limit counts as 0; timeout_s 10 gives a deadline 10000 ms from now.
  long long deadline = monotonic_ms() + std::max(timeout_s, 0) * 1000LL;
  for (;;) {
    // Emptied first so SSL_get_error judges this call alone.
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return 1;
    int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    struct pollfd p {};
    p.fd = fd;
    p.events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    int ready;
    do {
      // The wait is recomputed each time; past the deadline poll gets 0, and returns 0 unless the
      // socket is ready, which ends as a timeout.
      ready = poll(&p, 1, static_cast<int>(std::max(0LL, deadline - monotonic_ms())));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "[socket TLS] %s: handshake timed out", name);
      return 0;
    }
    if (ready < 0) break;
  }
  // Tells a refused certificate apart from other failures, whose reasons lie in the error queue.
  long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    putlog(LOG_ERROR | LOG_NETWORK, "[socket TLS] %s: certificate verification failed: %s", name,
           X509_verify_cert_error_string(verdict));
    ERR_clear_error();
  } else {
    putlog(LOG_ERROR | LOG_NETWORK, "[socket TLS] %s: handshake failed", name);
    ssl_log_errors(name);
  }
  return 0;
}

void ssl_log_errors(const char* where) {
  unsigned long code;
  char text[256];
  // Drains the whole queue of this thread, one log line per entry, each text cut to fit 256 bytes.
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, text, sizeof(text));
    putlog(LOG_ERROR | LOG_NETWORK, "[socket TLS] %s: %s", where, text);
  }
}
