#include "dnsmasq_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <sstream>

namespace qvtest {

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeMx = 15;
constexpr const char* kReadyName = "dnsmasq-ready.test";

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

std::string query_message(const std::string& name, int type) {
  std::string q = {'\x51', '\x17', '\x01', '\x00', '\x00', '\x01',
                   '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back('\0');
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type & 0xff));
  q.push_back('\0');
  q.push_back('\x01');
  return q;
}

}  // namespace

DnsmasqServer::DnsmasqServer(const TempDir& dir, const std::string& address,
                             const DnsmasqRecords& records)
    : address_(address), log_path_(dir.file("dnsmasq.log")) {
  std::string conf =
      "port=53\nlisten-address=" + address + "\nbind-interfaces\nno-resolv\nno-hosts\n" +
      "user=root\nlog-queries\nlog-facility=" + log_path_ +
      "\npid-file=" + dir.file("dnsmasq.pid") + "\nhost-record=" + kReadyName + ",127.0.0.1\n";
  for (const auto& [name, ip] : records.hosts) conf += "host-record=" + name + "," + ip + "\n";
  for (const auto& mx : records.mx)
    conf += "mx-host=" + mx.name + "," + mx.exchange + "," + std::to_string(mx.preference) + "\n";
  for (const std::string& zone : records.local_zones) conf += "local=/" + zone + "/\n";
  for (const auto& [zone, server] : records.forwarded)
    conf += "server=/" + zone + "/" + server + "\n";
  const std::string conf_path = dir.write("dnsmasq.conf", conf);
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
                               "--no-hosts", "--conf-file=" + conf_path},
      dir.file("dnsmasq.out"));
  ready_ =
      eventually([&] { return process_->running() && resolve(kReadyName) == "127.0.0.1"; }, 10.0);
}

DnsmasqServer::~DnsmasqServer() {
  if (process_ != nullptr && process_->signal(SIGTERM)) process_->wait(10);
}

int DnsmasqServer::queries(const std::string& type, const std::string& name) const {
  const std::string needle = "query[" + type + "] " + lowered(name) + " from";
  std::istringstream log(lowered(read_file(log_path_)));
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(lowered(needle)) != std::string::npos) ++count;
  return count;
}

std::string DnsmasqServer::query(const std::string& name, int type) const {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
  const std::string q = query_message(name, type);
  std::string reply;
  if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(q.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, 1000) == 1) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::string DnsmasqServer::resolve(const std::string& name) const {
  const std::string reply = query(name, kTypeA);
  // The answer of a one-question query for a host record: its address is the last 4 bytes.
  if (reply.size() < 12 + 4 + 16 || reply[7] == 0) return "";
  const auto* bytes = reinterpret_cast<const unsigned char*>(reply.data() + reply.size() - 4);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::string DnsmasqServer::mx_answer(const std::string& name) const {
  return query(name, kTypeMx);
}

}  // namespace qvtest
