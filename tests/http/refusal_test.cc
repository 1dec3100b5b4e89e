#include "http/refusal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/xml.h"
#include "core/log.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"

namespace {

// A configured template: its body shows the page's FILTER and REASON, plain text so that
// nothing is escaped; `code` -1 leaves the status to the caller.
std::string item(const std::string& name, const std::string& file, int code) {
  return "<template><enabled>true</enabled><comment></comment><groups></groups>"
         "<profiles></profiles><name>" +
         name + "</name><file>" + file + "</file><mime>text/plain</mime><code>" +
         std::to_string(code) + "</code><skip>false</skip><parse>true</parse></template>";
}

class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<TemplateSection>();
    template_section = section.get();
    const std::string page = dir.write("why.txt", "@FILTER@|@REASON@");
    const std::string path =
        dir.write("c.xml", "<quorvelin><templates><directory></directory>" + item("why", page, -1) +
                               item("why404", page, 404) + "</templates></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
    conn = connection_new();
    conn->ip = "127.0.0.1";
    conn->header = std::make_unique<HEADER>();
    conn->header->type = HEADER_ABSOLUTE;
  }
  void TearDown() override {
    template_section = nullptr;
    conn->client.reset();
    connection_free(conn);
  }

  // Refuses over a real socket and returns what the browser received.
  std::string refuse_over_socket(const Refusal& refusal) {
    qvtest::Loopback link;
    EXPECT_GE(link.proxy_end, 0);
    conn->client = std::make_unique<Socket>(link.proxy_end);
    refuse(conn, refusal);
    conn->client.reset();
    return link.received();
  }

  qvtest::TempDir dir;
  std::unique_ptr<TemplateSection> section;
  CONNECTION_T* conn = nullptr;
};

TEST_F(RefusalTest, ThePageAndTheRecordEachGetTheirOwnWords) {
  struct Case {
    const char* what;
    Refusal refusal;
    const char* status_line;
    int logged_status;
    int keepalive_after;
  };
  const std::string body = "Security|CONNECT Method";
  const Case cases[] = {
      {"a policy refusal goes out as the 403 it is logged as",
       {.page = "why",
        .page_filter = "Security",
        .page_reason = "CONNECT Method",
        .filter = "security",
        .reason = "CONNECT Method:443"},
       "HTTP/1.1 403 Forbidden\r\n",
       403,
       0},
      {"the template's own status wins, and the record keeps the status sent",
       {.page = "why404",
        .page_filter = "Security",
        .page_reason = "CONNECT Method",
        .status = STATUS_METHOD_NOT_ALLOWED,
        .filter = "security",
        .reason = "CONNECT Method:443"},
       "HTTP/1.1 404 Not Found\r\n",
       404,
       0},
      {"an upstream failure keeps its own status",
       {.page = "why",
        .page_filter = "Security",
        .page_reason = "CONNECT Method",
        .status = STATUS_BAD_GATEWAY,
        .filter = "security",
        .reason = "CONNECT Method:443"},
       "HTTP/1.1 502 Service Temporarily Unavailable\r\n",
       502,
       0},
      {"a refusal that lets the connection go on",
       {.page = "why",
        .page_filter = "Security",
        .page_reason = "CONNECT Method",
        .filter = "security",
        .reason = "CONNECT Method:443",
        .ends_connection = false},
       "HTTP/1.1 403 Forbidden\r\n",
       403,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->log.Reset();
    conn->keepalive = 1;
    conn->variables["FILTER"] = "left over";
    const std::string raw = refuse_over_socket(c.refusal);
    EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\nX-Template: " + std::string(c.refusal.page) + "\r\n"),
              std::string::npos)
        << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body);
    EXPECT_EQ(conn->keepalive, c.keepalive_after);

    const LogEntry& log = conn->log;
    EXPECT_STREQ(log.cachecode(), "TCP_DENIED");
    EXPECT_STREQ(log.peercode(), "DIRECT");
    EXPECT_EQ(log.peer, "quorvelin");
    EXPECT_EQ(log.status, c.logged_status);
    EXPECT_EQ(log.filter, "security");
    EXPECT_EQ(log.reason, "CONNECT Method:443");
    // The record counts the page bytes the client was sent.
    EXPECT_EQ(log.size, body.size());
    EXPECT_EQ(log.mime, "text/plain");
  }
}

TEST_F(RefusalTest, WithNoOneToShowThePageToTheRecordIsStillTheRefusals) {
  struct Case {
    const char* what;
    int request_type;
    unsigned flags;
  };
  const Case cases[] = {
      {"CONNECT request", HEADER_CONNECT, 0},
      {"client gone", HEADER_ABSOLUTE, CONN_CLIENT_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->header->type = c.request_type;
    conn->flags = c.flags;
    conn->log.Reset();
    const std::string raw = refuse_over_socket({.page = "why",
                                                .page_filter = "Security",
                                                .page_reason = "Proxy",
                                                .filter = "security",
                                                .reason = "Proxy"});
    EXPECT_EQ(raw, "");
    EXPECT_EQ(conn->log.cachecode_id(), CACHE_DENIED);
    EXPECT_EQ(conn->log.peercode_id(), PEER_DIRECT);
    EXPECT_EQ(conn->log.peer, "quorvelin");
    EXPECT_EQ(conn->log.status, STATUS_FORBIDDEN);
    EXPECT_EQ(conn->log.filter, "security");
    EXPECT_EQ(conn->log.reason, "Proxy");
    EXPECT_EQ(conn->log.size, 0u);
    EXPECT_EQ(conn->keepalive, 0);
  }
}

}  // namespace
