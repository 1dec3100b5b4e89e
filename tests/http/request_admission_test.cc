#include "http/request_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"

namespace {

TEST(IsThisInterfaceRequest, ByHostPathPrefixOrHostLine) {
  const std::string name = INTERFACE_HOSTNAME;
  const struct {
    std::string request;
    bool expected;
    int type_after;
  } cases[] = {
      {"GET http://" + name + "/ HTTP/1.1\r\n\r\n", true, HEADER_ABSOLUTE},
      {"GET http://other.example/" + name + " HTTP/1.1\r\n\r\n", false, HEADER_ABSOLUTE},
      {"GET /" + name + "/status HTTP/1.1\r\nHost: proxy\r\n\r\n", true, HEADER_ORIGIN},
      {"GET /index.html HTTP/1.1\r\nHost: " + name + "\r\n\r\n", true, HEADER_ABSOLUTE},
      {"GET /index.html HTTP/1.1\r\nHost: other.example\r\n\r\n", false, HEADER_ORIGIN},
  };
  for (const auto& t : cases) {
    CONNECTION_T* c = connection_new();
    c->header.reset(http_header_parse_request(t.request.c_str()));
    ASSERT_NE(c->header, nullptr) << t.request;
    EXPECT_EQ(isthis_interface_request(c), t.expected) << t.request;
    EXPECT_EQ(c->header->type, t.type_after) << t.request;
    connection_free(c);
  }
  EXPECT_FALSE(isthis_interface_request(nullptr));
}

}  // namespace

namespace {

TEST(InterfaceRequest, AlsoAWholeUrlWithTheInterfaceHostLine) {
  const std::string name = INTERFACE_HOSTNAME;
  const struct {
    std::string request;
    bool expected;
    std::string path;
  } cases[] = {
      {"GET http://" + name + "/config?a=1 HTTP/1.1\r\n\r\n", true, "/config?a=1"},
      {"GET http://QUORVELIN.INVALID/log HTTP/1.1\r\n\r\n", true, "/log"},
      {"GET http://other.example/x HTTP/1.1\r\nHost: " + name + "\r\n\r\n", true, "/x"},
      {"GET http://other.example/x HTTP/1.1\r\nHost: other.example\r\n\r\n", false, "/x"},
      {"GET /" + name + "/config HTTP/1.1\r\nHost: proxy\r\n\r\n", true, "/config"},
      {"GET /" + name + " HTTP/1.1\r\nHost: proxy\r\n\r\n", true, ""},
      {"GET /" + name + "x HTTP/1.1\r\nHost: proxy\r\n\r\n", true, "x"},
      {"GET /Quorvelin.Invalid/a HTTP/1.1\r\nHost: proxy\r\n\r\n", true, "/a"},
      {"GET /quorvelin.invali HTTP/1.1\r\nHost: proxy\r\n\r\n", false, "/quorvelin.invali"},
      {"GET /stats HTTP/1.1\r\nHost: Quorvelin.Invalid\r\n\r\n", true, "/stats"},
  };
  for (const auto& t : cases) {
    CONNECTION_T* c = connection_new();
    c->header.reset(http_header_parse_request(t.request.c_str()));
    ASSERT_NE(c->header, nullptr) << t.request;
    EXPECT_EQ(interface_request(c), t.expected) << t.request;
    EXPECT_EQ(interface_path(c), t.path) << t.request;
    connection_free(c);
  }
  EXPECT_FALSE(interface_request(nullptr));
  EXPECT_EQ(interface_path(nullptr), "");
}

}  // namespace
