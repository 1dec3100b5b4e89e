// The FTP gateway end to end: the real daemon in front of a real vsftpd on loopback, libcurl as
// the browser and raw sockets for requests no client would send. Every case runs with passive
// and with active data connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "ftp_server.h"
#include "harness.h"
#include "html_check.h"
#include "raw_exchange.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::FtpServer;
using qvtest::FtpServerOptions;
using qvtest::ProxyClient;
using qvtest::Reply;

// With `keyword_check`, text bodies are held for a keyword rule ("casino" is enough to block)
// within a 64 KiB download buffer.
std::string proxy_config(int port, const qvtest::TempDir& dir, bool passive,
                         bool keyword_check = false) {
  qvtest::CacheSettings cache;
  pugi::xml_document doc;
  doc.load_string(qvtest::cache_config_text(cache, port, dir).c_str());
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node ftp = root.child("ftp");
  qvtest::set_children(ftp, {{"passive", passive ? "true" : "false"}, {"timeout", "10"}});
  if (keyword_check) {
    qvtest::set_child(root.child("general").child("properties"), "maxdbuffer", "64K");
    pugi::xml_node keywords = root.child("keywords-filtering");
    qvtest::set_children(keywords, {{"enabled", "true"}, {"threshold", "50"}});
    qvtest::remove_children(keywords, "keyword");
    qvtest::set_children(keywords.append_child("keyword"), {{"enabled", "true"},
                                                            {"comment", "test rule"},
                                                            {"groups", ""},
                                                            {"profiles", ""},
                                                            {"mime", "^text/"},
                                                            {"pattern", "casino"},
                                                            {"score", "100"}});
  }
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class FtpGateway : public testing::TestWithParam<bool> {
 protected:
  void start(const FtpServerOptions& options = {.local_user = true, .pasv_address = ""},
             bool keyword_check = false) {
    server_ = std::make_unique<FtpServer>(options);
    ASSERT_TRUE(server_->ready()) << server_->error();
    const bool passive = GetParam();
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return proxy_config(port, dir_, passive, keyword_check); });
    ASSERT_TRUE(daemon_->ready()) << daemon_->native_log();
    client_ = std::make_unique<ProxyClient>(daemon_->port());
  }
  std::string site() const { return "ftp://127.0.0.1:" + std::to_string(server_->port()); }
  std::string user_site() const {
    return "ftp://" + server_->user() + ":" + server_->password() +
           "@127.0.0.1:" + std::to_string(server_->port());
  }
  // A POST of the listing's form, as a browser sends it from the listing page.
  std::string post(const std::string& url, const std::string& form, const std::string& referer) {
    std::string request = "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!referer.empty()) request += "Referer: " + referer + "\r\n";
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
    return qvtest::exchange(daemon_->port(), request);
  }

  qvtest::TempDir dir_;
  std::unique_ptr<FtpServer> server_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<ProxyClient> client_;
};

TEST_P(FtpGateway, ListsADirectoryAsAValidEscapedPage) {
  start({});
  mkdir((server_->anon_root() + "/pub").c_str(), 0755);
  FtpServer::put(server_->anon_root() + "/readme.txt", "read me\n");
  FtpServer::put(server_->anon_root() + "/<b>&\"odd\".txt", "x");
  const Reply page = client_->fetch(site() + "/");
  ASSERT_EQ(page.status, 200) << page.head << page.body;
  EXPECT_TRUE(contains(page.header("Content-Type"), "text/html"));
  EXPECT_TRUE(contains(page.body, "<!DOCTYPE html>"));
  EXPECT_TRUE(contains(page.body, ">readme.txt</a>"));
  EXPECT_TRUE(contains(page.body, ">pub/</a>"));
  EXPECT_TRUE(contains(page.body, "&lt;b&gt;&amp;&quot;odd&quot;.txt"));
  EXPECT_FALSE(contains(page.body, "<b>&"));

  // A directory named without its '/' is sent to the name with it.
  const Reply moved = client_->fetch(site() + "/pub");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location"), site() + "/pub/");

  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems({page.body});
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

TEST_P(FtpGateway, DownloadsFilesWholeWithTypeAndLength) {
  start({});
  FtpServer::put(server_->anon_root() + "/notes.txt", "first line\nsecond line\n");
  std::string binary(20 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
  FtpServer::put(server_->anon_root() + "/big.bin", binary);

  const Reply text = client_->fetch(site() + "/notes.txt");
  ASSERT_EQ(text.status, 200) << text.head;
  EXPECT_EQ(text.body, "first line\nsecond line\n");
  EXPECT_TRUE(contains(text.header("Content-Type"), "text/plain"));
  EXPECT_EQ(text.header("Content-Length"), "23");

  const Reply big = client_->fetch(site() + "/big.bin");
  ASSERT_EQ(big.status, 200) << big.head;
  EXPECT_EQ(big.body.size(), binary.size());
  EXPECT_TRUE(big.body == binary);
  EXPECT_EQ(big.header("Content-Type"), "application/octet-stream");

  const Reply head = client_->fetch(site() + "/notes.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "23");
  EXPECT_TRUE(head.body.empty());
}

// A file's body meets the content checks like an http body, within the same download buffer.
// A dot file is left out of the server's listing, so the gateway knows no length for it: its
// end is the end of the data connection, and it is held only up to the buffer like any body.
TEST_P(FtpGateway, FileBodiesMeetTheChecksWithinTheDownloadBuffer) {
  start({}, true);
  const std::string root = server_->anon_root();
  FtpServer::put(root + "/listed.txt", "a casino here\n");
  FtpServer::put(root + "/.unlisted.txt", "a casino here\n");
  const std::string large = std::string(200 << 10, 'x') + "\na casino at the end\n";
  FtpServer::put(root + "/.large.txt", large);

  for (const char* name : {"/listed.txt", "/.unlisted.txt"}) {
    const Reply blocked = client_->fetch(site() + name);
    EXPECT_EQ(blocked.status, 403) << name << "\n" << blocked.head;
    EXPECT_FALSE(contains(blocked.body, "a casino here")) << name;
  }
  // Past the buffer the body goes on as it came, as an http body without a length does; it is
  // never held whole in memory however long it runs.
  const Reply passed = client_->fetch(site() + "/.large.txt");
  ASSERT_EQ(passed.status, 200) << passed.head;
  EXPECT_EQ(passed.header("Content-Length"), "");
  EXPECT_TRUE(passed.body == large) << passed.body.size();
}

TEST_P(FtpGateway, MissingFileAndWrongPasswordAnswerWithTheirPages) {
  start({.local_user = true, .pasv_address = ""});
  const Reply missing = client_->fetch(site() + "/no/such/file.txt");
  EXPECT_EQ(missing.status, 404) << missing.head;
  const Reply missing_here = client_->fetch(site() + "/absent.txt");
  EXPECT_EQ(missing_here.status, 404) << missing_here.head;
  const Reply refused = client_->fetch("ftp://" + server_->user() +
                                       ":wrong@127.0.0.1:" + std::to_string(server_->port()) + "/");
  EXPECT_EQ(refused.status, 530) << refused.head;
  EXPECT_FALSE(contains(refused.body, "Login incorrect"));
  // The password of a login never reaches the log.
  const Reply good = client_->fetch(user_site() + "/");
  EXPECT_EQ(good.status, 200) << good.head << good.body;
  EXPECT_FALSE(contains(daemon_->native_log(), server_->password()));
  EXPECT_TRUE(contains(daemon_->access_log(), " 404 ") || contains(daemon_->access_log(), "/404"));
}

TEST_P(FtpGateway, ChangesFilesOnlyByAPostOfTheListingsForm) {
  start({.local_user = true, .pasv_address = ""});
  const std::string root = server_->user_root();
  FtpServer::put(root + "/old.txt", "old");
  FtpServer::put(root + "/doomed.txt", "doomed");
  const std::string listing = user_site() + "/";
  const std::string referer = site() + "/";

  // By GET, the same fields change nothing.
  for (const char* query :
       {"?action=mkdir&argument=made", "?action=delete&filename=doomed.txt",
        "?action=rename&filename=old.txt&argument=new.txt", "?action=raw&argument=MKD%20rawmade"}) {
    const Reply shown = client_->fetch(listing + query, {"Referer: " + referer});
    EXPECT_EQ(shown.status, 200) << query;
  }
  // Nor does a POST that did not come from the listing page.
  EXPECT_TRUE(contains(post(listing, "action=mkdir&argument=made", ""), "200"));
  EXPECT_TRUE(contains(post(listing, "action=mkdir&argument=made", "http://evil.example/"), "200"));
  EXPECT_FALSE(exists(root + "/made"));
  EXPECT_FALSE(exists(root + "/rawmade"));
  EXPECT_TRUE(exists(root + "/doomed.txt"));
  EXPECT_TRUE(exists(root + "/old.txt"));

  EXPECT_TRUE(contains(post(listing, "action=mkdir&argument=made", referer), "made"));
  EXPECT_TRUE(exists(root + "/made"));
  post(listing, "action=rename&filename=old.txt&argument=new.txt", referer);
  EXPECT_FALSE(exists(root + "/old.txt"));
  EXPECT_TRUE(exists(root + "/new.txt"));
  post(listing, "action=delete&filename=doomed.txt", referer);
  EXPECT_FALSE(exists(root + "/doomed.txt"));
  post(listing, "action=rmdir&filename=made%2F", referer);
  EXPECT_FALSE(exists(root + "/made"));
  const std::string raw = post(listing, "action=raw&argument=MKD+rawmade", referer);
  EXPECT_TRUE(exists(root + "/rawmade")) << raw;
}

TEST_P(FtpGateway, LineEndsInNamesNeverAddACommand) {
  start({.local_user = true, .pasv_address = ""});
  const std::string root = server_->user_root();
  FtpServer::put(root + "/keep.txt", "keep");
  const std::string listing = user_site() + "/";
  const std::string referer = site() + "/";
  const std::string by_path =
      qvtest::exchange(daemon_->port(), "GET " + user_site() +
                                            "/x%0d%0aDELE%20keep.txt HTTP/1.1\r\nHost: x\r\n"
                                            "Connection: close\r\n\r\n");
  EXPECT_TRUE(contains(qvtest::status_line(by_path), "400")) << by_path;
  for (const char* form :
       {"action=mkdir&argument=a%0d%0aDELE+keep.txt", "action=raw&argument=NOOP%0aDELE+keep.txt",
        "action=delete&filename=x%00%0d%0aDELE+keep.txt"}) {
    const std::string answer = post(listing, form, referer);
    EXPECT_TRUE(contains(qvtest::status_line(answer), "400")) << form << answer;
  }
  EXPECT_TRUE(exists(root + "/keep.txt"));
  EXPECT_FALSE(exists(root + "/a"));
}

TEST_P(FtpGateway, AnonymousDownloadsAreCachedAndRevalidatedByTheEntrysTime) {
  start({});
  const std::string path = server_->anon_root() + "/data.txt";
  FtpServer::put(path, "version one\n", 1600000000);
  const Reply first = client_->fetch(site() + "/data.txt");
  ASSERT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(first.body, "version one\n");
  EXPECT_EQ(first.header("Age"), "");

  const Reply second = client_->fetch(site() + "/data.txt");
  EXPECT_EQ(second.body, "version one\n");
  EXPECT_NE(second.header("Age"), "") << second.head;
  // The record is written once the answer has gone.
  std::vector<std::string> codes;
  EXPECT_TRUE(qvtest::eventually([&] {
    codes = qvtest::cache_codes(daemon_->access_log(), site() + "/data.txt");
    return codes.size() >= 2;
  }));
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes.back(), "TCP_REFRESH_HIT") << testing::PrintToString(codes);

  FtpServer::put(path, "version two, longer\n", 1700000000);
  const Reply changed = client_->fetch(site() + "/data.txt");
  EXPECT_EQ(changed.body, "version two, longer\n");
  EXPECT_EQ(changed.header("Age"), "");
  const Reply again = client_->fetch(site() + "/data.txt");
  EXPECT_EQ(again.body, "version two, longer\n");
  EXPECT_NE(again.header("Age"), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpGateway, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "passive" : "active";
                         });

// A server that names another host in its PASV replies: the data connection still goes to the
// server the control connection is with.
TEST(FtpGatewayPassive, DataGoesToTheControlConnectionsServer) {
  FtpServer server({.pasv_address = "192.0.2.1"});
  ASSERT_TRUE(server.ready()) << server.error();
  FtpServer::put(server.anon_root() + "/file.txt", "here\n");
  qvtest::TempDir dir;
  Daemon daemon(dir, [&](int port) { return proxy_config(port, dir, true); });
  ASSERT_TRUE(daemon.ready()) << daemon.native_log();
  ProxyClient client(daemon.port());
  const Reply reply =
      client.fetch("ftp://127.0.0.1:" + std::to_string(server.port()) + "/file.txt");
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.body, "here\n");
}

}  // namespace
