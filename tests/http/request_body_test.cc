#include "http/request_body.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <pugixml.hpp>
#include <string>

#include "base/filebuf.h"
#include "client_peer.h"
#include "config/general.h"
#include "config/xml.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/request.h"

namespace {

using qvtest::ClientPeer;

TEST(HandleRequest, UploadAboveTheLimitIsRefusedWithItsLengthRecorded) {
  ClientPeer p;
  p.c->upload_limit = 10;
  p.put("POST http://h/ HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
  handle_request(p.c);
  EXPECT_EQ(p.c->log.status, 403);
  EXPECT_EQ(p.c->log.filter, "limit_section");
  EXPECT_EQ(p.c->log.reason, "10");
  EXPECT_EQ(p.c->log.size, 100u);
  EXPECT_EQ(p.c->keepalive, 0);
  EXPECT_EQ(p.c->variables["UPLOADLIMIT"], "10");
}

// The sample configuration's general rules, which give everyone an upload buffer of 1M.
class SampleGeneralRules {
 public:
  SampleGeneralRules() {
    std::string error;
    EXPECT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    pugi::xml_document doc;
    EXPECT_TRUE(qvtest::sample_config_load(doc));
    // The section reads its schema when it is made, so only after the schema is loaded.
    general_ = std::make_unique<GeneralSection>();
    general_->load(&doc, 1);
    general_section = general_.get();
  }
  ~SampleGeneralRules() { general_section = nullptr; }

 private:
  std::unique_ptr<GeneralSection> general_;
};

TEST(HandleRequest, IncompleteBufferedBodyIsNeverForwarded) {
  SampleGeneralRules rules;
  ClientPeer p;
  // Small enough for the upload buffer: the body is read whole before anything goes upstream.
  p.put("POST http://h/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten b");
  shutdown(p.peer, SHUT_WR);
  handle_request(p.c);
  EXPECT_EQ(p.c->log.status, 400);
  EXPECT_EQ(p.c->log.reason, "incomplete request body");
  EXPECT_EQ(p.c->server, nullptr);  // no upstream was ever contacted
  EXPECT_EQ(p.c->keepalive, 0);
}

TEST(HandleRequest, CredentialsNeverMakeABodyLargerThanTheUploadBufferBeHeld) {
  // Without general rules the upload buffer holds nothing; a body that might have to go out
  // twice (parent-proxy credentials, or the client's own) is still streamed, never held whole.
  for (bool client_credentials : {false, true}) {
    SCOPED_TRACE(client_credentials ? "client credentials" : "parent-proxy user");
    ClientPeer p;
    if (!client_credentials) p.c->forward_user = "parent-user";
    p.put(std::string("POST http://h/ HTTP/1.1\r\nContent-Length: 5000\r\n") +
          (client_credentials ? "Authorization: Basic dXNlcjpwdw==\r\n" : "") + "\r\n" +
          std::string(5000, 'b'));
    handle_request(p.c);
    EXPECT_TRUE(p.c->flags & CONN_STREAM_BODY);
    ASSERT_NE(p.c->postdata, nullptr);
    EXPECT_EQ(p.c->postdata->size, 0);
  }
}

Verdict attach_refusal(CONNECTION_T* c, Filebuf* body) {
  c->rheader = std::make_unique<HEADER>();
  c->rheader->code = 403;
  body->Add("denied here");
  return Verdict::answered;
}

TEST(ProcessRequest, AnAttachedAnswerIsSentInsteadOfForwarding) {
  ClientPeer p;
  p.c->header.reset(http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(pipeline_add(Phase::access, "test", "attach refusal", attach_refusal));
  Filebuf body;
  bool goes_on = process_request(p.c, &body);
  pipeline_remove(attach_refusal);
  EXPECT_FALSE(goes_on);
  std::string sent = p.received();
  EXPECT_EQ(sent.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(sent.find("Content-Length: 11\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 11), "denied here");
  EXPECT_EQ(p.c->rheader, nullptr);
}

TEST(ProcessRequest, BufferedBodyGoesUpstreamWithItsLength) {
  ClientPeer p;
  p.c->header.reset(
      http_header_parse_request("POST http://h/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n"));
  Filebuf body;
  body.Add("data");
  EXPECT_TRUE(process_request(p.c, &body));
  EXPECT_EQ(p.c->header->content_length, 4u);
  EXPECT_EQ(p.c->header->chunked, 0);
  EXPECT_EQ(p.received(), "");
}

}  // namespace
