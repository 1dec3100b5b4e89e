// The section editor through the running daemon: a browser (libcurl) on the proxy's own web
// interface opens an access rule's edit dialog, takes the proxy right away and submits it; the
// next proxy request of that client is refused while the interface still answers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "html_form.h"
#include "origin_server.h"

namespace {

using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::Reply;
using qvtest::set_child;

const char* const kInterface = "http://quorvelin.invalid";

// The sample configuration with one allow rule for this client: proxy requests and the interface,
// no login of its own.
std::string config_text(int port) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");
  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  qvtest::remove_children(access, "allow");
  qvtest::remove_children(access, "deny");
  pugi::xml_node rule = access.append_child("allow");
  qvtest::set_children(rule, {{"enabled", "true"},
                              {"comment", "this client"},
                              {"log", "false"},
                              {"groups", ""},
                              {"interfaces", ""},
                              {"addresses", "127.0.0.1"},
                              {"authenticate", "false"},
                              {"user", ""},
                              {"password", ""},
                              {"access", "interface,proxy"},
                              {"bypass", ""},
                              {"interface_user", ""},
                              {"interface_password", ""},
                              {"add_profiles", ""}});
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// The position of the access rules' field `name` in the section file: the form names it "F<n>".
std::string access_field(const char* name) {
  pugi::xml_document schema;
  EXPECT_TRUE(schema.load_file((qvtest::source_dir() + "/etc/section.xml").c_str()));
  pugi::xml_node field =
      schema.child("section").child("access").child("template").child("rule").child(name);
  return std::string("F") + field.attribute("n").value();
}

Reply fetch(int proxy_port, const std::string& url, const std::string& post = "") {
  return qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url, [&](CURL* h) {
    // The interface reads a form only from its own pages.
    curl_easy_setopt(h, CURLOPT_REFERER, (std::string(kInterface) + "/config").c_str());
    if (!post.empty()) curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post.c_str());
  });
}

std::string form_body(const CGIMap& form) {
  std::string body;
  CURL* h = curl_easy_init();
  for (const auto& [name, value] : form) {
    char* n = curl_easy_escape(h, name.c_str(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(h, value.c_str(), static_cast<int>(value.size()));
    body += (body.empty() ? "" : "&") + std::string(n) + "=" + v;
    curl_free(n);
    curl_free(v);
  }
  curl_easy_cleanup(h);
  return body;
}

TEST(ConfigPage, AnAccessRuleEditedThroughTheInterfaceRefusesAtOnce) {
  qvtest::TempDir dir;
  qvtest::OriginServer origin;
  origin.on("/page", OriginResponse::text(200, "the page"));
  Daemon daemon(dir, config_text);
  ASSERT_TRUE(daemon.ready());

  Reply before = fetch(daemon.port(), origin.url("/page"));
  ASSERT_EQ(before.status, 200) << before.head;

  // The interface hands out the session's token with its first page; every later request
  // carries it, as the page's forms and links do.
  Reply first = fetch(daemon.port(), std::string(kInterface) + "/config");
  ASSERT_EQ(first.status, 200) << first.head;
  const std::string token = qvtest::form_submission(first.body)["token"];
  ASSERT_FALSE(token.empty()) << first.body;
  const std::string section_page =
      std::string(kInterface) + "/config?section=access&token=" + token;

  // The section's page lists the rule with its Edit link; the dialog it leads to holds the form.
  Reply view = fetch(daemon.port(), section_page);
  ASSERT_EQ(view.status, 200) << view.head;
  const size_t edit = view.body.find("dialog=show&amp;id=");
  ASSERT_NE(edit, std::string::npos) << view.body;
  const size_t href = view.body.rfind("href=\"", edit) + 6;
  const std::string link =
      qvtest::html_unescaped(view.body.substr(href, view.body.find('"', href) - href));
  Reply dialog = fetch(daemon.port(), std::string(kInterface) + "/" + link);
  ASSERT_EQ(dialog.status, 200) << dialog.head;
  CGIMap form = qvtest::form_submission(dialog.body);
  ASSERT_EQ(form["action"], "edit") << dialog.body;
  ASSERT_EQ(form["token"], token) << dialog.body;
  EXPECT_EQ(form[access_field("comment")], "this client");
  EXPECT_EQ(form[access_field("access") + "_proxy"], "on");

  form.erase(access_field("access") + "_proxy");
  Reply saved = fetch(daemon.port(), std::string(kInterface) + "/config", form_body(form));
  ASSERT_EQ(saved.status, 200) << saved.head;
  EXPECT_EQ(saved.body.find("<li>"), std::string::npos) << saved.body;

  Reply after = fetch(daemon.port(), origin.url("/page"));
  EXPECT_EQ(after.status, 403) << after.head << after.body;
  // The interface right stayed: the page still answers, and shows the rule without it.
  Reply again = fetch(daemon.port(), section_page);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(">interface<"), std::string::npos) << again.body;
}

}  // namespace
