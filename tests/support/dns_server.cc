#include "dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace qvtest {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint8_t kServFail = 2;
constexpr uint8_t kNxDomain = 3;

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The question's name as dotted text and where the question ends; false for anything but one
// plain question.
bool question_read(const std::string& q, std::string* name, size_t* end, uint16_t* type) {
  if (q.size() < 12 || q[4] != 0 || q[5] != 1) return false;
  size_t at = 12;
  name->clear();
  while (at < q.size()) {
    const auto length = static_cast<unsigned char>(q[at++]);
    if (length == 0) break;
    if (length > 63 || at + length > q.size()) return false;
    if (!name->empty()) *name += '.';
    name->append(q, at, length);
    at += length;
  }
  if (at + 4 > q.size()) return false;
  *type = static_cast<uint16_t>((static_cast<unsigned char>(q[at]) << 8) |
                                static_cast<unsigned char>(q[at + 1]));
  *end = at + 4;
  return true;
}

}  // namespace

DnsServer::DnsServer(std::string address) : address_(std::move(address)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
  if (thread_.joinable()) {
    const char stop = 's';
    if (write(wake_[1], &stop, 1) != 1) {
      // The thread ends with the process anyway.
    }
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void DnsServer::add(const std::string& name, const std::string& address, int failures) {
  std::lock_guard lock(mutex_);
  Record& r = records_[lowered(name)];
  (address.find(':') == std::string::npos ? r.ipv4 : r.ipv6).push_back(address);
  r.failures = failures;
}

int DnsServer::queries(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(lowered(name));
  return it == records_.end() ? 0 : it->second.queries;
}

void DnsServer::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    char buf[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    const std::string reply = answer(std::string(buf, static_cast<size_t>(n)));
    if (reply.empty()) continue;
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

std::string DnsServer::answer(const std::string& query) {
  std::string name;
  size_t end = 0;
  uint16_t type = 0;
  if (!question_read(query, &name, &end, &type)) return "";
  uint8_t rcode = kNxDomain;
  std::vector<std::string> addresses;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(lowered(name));
    if (it != records_.end()) {
      rcode = 0;
      Record& r = it->second;
      if (type == kTypeA) {
        ++r.queries;
        if (r.failures > 0) {
          --r.failures;
          rcode = kServFail;
        } else {
          addresses = r.ipv4;
        }
      } else if (type == kTypeAaaa) {
        addresses = r.ipv6;
      }
    }
  }
  // The records' data: 4 or 16 bytes each, as the question's type asks.
  std::vector<std::string> data;
  for (const std::string& address : addresses) {
    unsigned char bytes[16];
    const int family = type == kTypeAaaa ? AF_INET6 : AF_INET;
    if (inet_pton(family, address.c_str(), bytes) == 1)
      data.emplace_back(reinterpret_cast<const char*>(bytes), family == AF_INET6 ? 16 : 4);
  }
  std::string out = query.substr(0, 2);  // the query's id
  // A response, authoritative, recursion as asked and available, and the code.
  out.push_back(static_cast<char>(0x84 | (query[2] & 0x01)));
  out.push_back(static_cast<char>(0x80 | rcode));
  put16(out, 1);
  put16(out, static_cast<uint16_t>(data.size()));
  put16(out, 0);
  put16(out, 0);
  out.append(query, 12, end - 12);
  for (const std::string& rdata : data) {
    put16(out, 0xC00C);  // the name of the question
    put16(out, type);
    put16(out, 1);  // class IN
    put16(out, 0);  // a TTL of 0: no resolver on the way keeps the answer
    put16(out, 0);
    put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  return out;
}

std::vector<std::string> private_resolver_launcher(const TempDir& dir,
                                                   const std::string& nameserver) {
  const std::string conf =
      dir.write("resolv.conf", "nameserver " + nameserver + "\noptions attempts:1 timeout:2\n");
  return {"/usr/bin/unshare",
          "-m",
          "/bin/sh",
          "-c",
          "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
          conf};
}

}  // namespace qvtest
