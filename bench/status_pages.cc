// Times the status pages over a full proxy: PARKED client connections parked in a running client
// pool and OBJECTS objects in a cache with a disk store, each page built in-process by its handler
// (the interface's own dispatcher adds only the frame). Built and run by bench/status_pages.sh.
// Usage: status_pages SECTION_XML STORE_DIR PARKED OBJECTS
#include "web/status_pages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "cache/cache_section.h"
#include "config/xml.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/interface_pages.h"
#include "net/socket.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void time_page(const char* name, PageHandler handler, CGIMap parameters) {
  Filebuf page;
  const auto start = std::chrono::steady_clock::now();
  handler(&page, parameters, nullptr);
  std::printf("%-28s %8.3f s  %9d bytes\n", name, seconds_since(start), page.size);
}

void load_cache(const std::string& store_dir) {
  pugi::xml_document doc;
  pugi::xml_node c = doc.append_child("quorvelin").append_child("cache");
  auto set = [](pugi::xml_node n, const char* name, const std::string& v) {
    n.append_child(name).text().set(v.c_str());
  };
  for (auto [name, value] : {std::pair{"enabled", "true"},
                             {"violations", "false"},
                             {"memory_size", "16M"},
                             {"memory_free_extra", "1M"},
                             {"min_size", "0"},
                             {"max_size", "16M"},
                             {"prefetch_window", "0"},
                             {"icp_port", "0"},
                             {"icp_timeout", "0"},
                             {"store_policy", "0"},
                             {"journal_entries", "0"},
                             {"clean_interval", "0"}})
    set(c, name, value);
  pugi::xml_node store = c.append_child("store");
  for (auto [name, value] : {std::pair<const char*, std::string>{"enabled", "true"},
                             {"comment", ""},
                             {"profiles", ""},
                             {"directory", store_dir},
                             {"size_limit", "4G"},
                             {"clean_amount", "1M"},
                             {"checksum", "false"}})
    set(store, name, value);
  cache_section = new CacheSection();
  cache_section->load(&doc, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SECTION_XML STORE_DIR PARKED OBJECTS\n", argv[0]);
    return 2;
  }
  const int parked = std::atoi(argv[3]);
  const int objects = std::atoi(argv[4]);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  options().log_level = LOG_ERROR;
  global.logbuffer = logbuffer_create(1000);
  std::string error;
  if (sectionxml_load(argv[1], &error) != 1) {
    std::fprintf(stderr, "section file: %s\n", error.c_str());
    return 1;
  }

  // The clients live in a child process, so that both ends of 10,000 connections do not have to
  // fit under one process's descriptor limit.
  auto start = std::chrono::steady_clock::now();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listener");
    return 1;
  }
  const pid_t clients = fork();
  if (clients == 0) {
    for (int i = 0; i < parked; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("client connect");
        _exit(1);
      }
    }
    pause();
    _exit(0);
  }
  threads_init();
  clientpool_init();
  thread_create_internal(clientpool_thread, nullptr);
  thread_create_internal(clientclose_thread, nullptr);
  for (int i = 0; i < parked; ++i) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::perror("accept");
      kill(clients, SIGKILL);
      return 1;
    }
    CONNECTION_T* c = connection_new();
    c->client = std::make_unique<Socket>(fd);
    c->ip = "192.0.2." + std::to_string(i % 250 + 1);
    c->id = static_cast<unsigned>(i + 1);
    c->requests = 1;
    c->keeptimeout = 3600;
    c->timeout = 3600;
    client_pool->Add(c);
  }
  while (client_pool->Count() < static_cast<size_t>(parked)) usleep(10000);
  std::printf("parked %d client connections in %.1f s\n", parked, seconds_since(start));

  load_cache(argv[2]);
  start = std::chrono::steady_clock::now();
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 64\r\nCache-Control: max-age=600\r\n\r\n";
  const std::string body(64, 'x');
  for (int i = 0; i < objects; ++i) {
    const std::string key = "http://site" + std::to_string(i % 97) + ".example:80/object/" +
                            std::to_string(i) + "?q=<" + std::to_string(i) + ">&r=1";
    CACHEMAP* o = cache_section->cache_open(nullptr, key, &head, CACHE_WRITING);
    if (o == nullptr) continue;
    cache_section->add(o, body.data(), body.size());
    cache_section->cache_close(o, true);
  }
  std::printf("stored %u cache objects in %.1f s\n", cache_section->totals().objects,
              seconds_since(start));

  time_page("/connections", status_page_connections, {});
  time_page("/cache (form only)", status_page_cache, {});
  time_page("/cache listing everything", status_page_cache, {{"show", "yes"}, {"allsizes", "on"}});
  time_page("/cache listing by pattern", status_page_cache,
            {{"show", "yes"}, {"allsizes", "on"}, {"pattern", "site7\\.example"}});
  time_page("/log", status_page_log, {});
  time_page("/dnscache", status_page_dnscache, {});
  time_page("/pipeline", status_page_pipeline, {});
  std::fflush(stdout);
  kill(clients, SIGKILL);
  // The pool threads run for the life of the process.
  _exit(0);
}
