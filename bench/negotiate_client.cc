// The browser side of bench/kerberos_bench.sh: keep-alive connections to the proxy, each of
// which signs on with a fresh SPNEGO token (from the ticket cache in KRB5CCNAME) on its first
// request and then fetches the object without credentials, as a browser does on a
// connection-based scheme.
//
//   negotiate_client PROXY_PORT URL SERVICE MODE CLIENTS SECONDS
//
// MODE "handshake": every connection makes one signed-on request and closes; prints
// "handshakes/s failures". MODE "keepalive": each client signs on once and then fetches for
// the rest of the time; "anonymous": the same without signing on; both print
// "requests/s failures".
#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

gss_OID_desc spnego_mech{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A fresh first token for `service`: every one carries a new authenticator, so the acceptor's
// replay cache takes each.
std::string spnego_token(const std::string& service) {
  OM_uint32 minor = 0;
  gss_buffer_desc text{service.size(), const_cast<char*>(service.data())};
  gss_name_t name = GSS_C_NO_NAME;
  if (GSS_ERROR(gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, &name))) return "";
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc out{0, nullptr};
  const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, name,
                                               &spnego_mech, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                               GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
  std::string token;
  if (!GSS_ERROR(major)) token.assign(static_cast<const char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  gss_release_name(&minor, &name);
  return token;
}

int connect_proxy(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole response on `fd`; the status, or 0 when the connection failed.
int exchange(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return 0;
  std::string in;
  char buf[16384];
  size_t head_end = std::string::npos;
  size_t length = 0;
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const char* cl = strcasestr(in.c_str(), "\r\nContent-Length:");
      length = cl != nullptr && cl < in.c_str() + head_end ? std::strtoul(cl + 17, nullptr, 10) : 0;
    }
    if (in.size() >= head_end + 4 + length) break;
  }
  return std::atoi(in.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PROXY_PORT URL SERVICE MODE CLIENTS SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string url = argv[2];
  const std::string service = argv[3];
  const std::string mode = argv[4];
  const int clients = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);
  const std::string host =
      url.substr(url.find("//") + 2, url.find('/', url.find("//") + 2) - url.find("//") - 2);
  const std::string plain = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  auto signed_on = [&](const std::string& token) {
    return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Authorization: Negotiate " +
           base64(token) + "\r\n\r\n";
  };

  std::atomic<long> done{0}, failures{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&] {
      if (mode == "handshake") {
        while (std::chrono::steady_clock::now() < end) {
          const std::string token = spnego_token(service);
          const int fd = connect_proxy(port);
          const bool ok = !token.empty() && fd >= 0 && exchange(fd, signed_on(token)) == 200;
          if (fd >= 0) close(fd);
          ++(ok ? done : failures);
        }
        return;
      }
      const int fd = connect_proxy(port);
      if (fd < 0 ||
          (mode == "keepalive" && exchange(fd, signed_on(spnego_token(service))) != 200)) {
        ++failures;
        if (fd >= 0) close(fd);
        return;
      }
      while (std::chrono::steady_clock::now() < end) {
        if (exchange(fd, plain) != 200) {
          ++failures;
          break;
        }
        ++done;
      }
      close(fd);
    });
  for (std::thread& thread : threads) thread.join();
  std::printf("%.1f %ld\n", static_cast<double>(done) / seconds, failures.load());
  return 0;
}
