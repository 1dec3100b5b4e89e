#include "upstream/ftp_gateway.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/c_string.h"
#include "base/cgimap.h"
#include "base/filebuf.h"
#include "base/mime_type.h"
#include "base/url.h"
#include "base/url_coding.h"
#include "config/general.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/interface_response.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/socket.h"
#include "net/socket_events.h"
#include "upstream/dir_list.h"
#include "upstream/ftp_control.h"
#include "upstream/ftp_data.h"
#include "upstream/ftp_listing_page.h"

namespace {

// Most bytes of a listing read: a larger one is not a directory a page can show.
constexpr std::size_t kListingMax = 16 << 20;

// What one request asks of the server.
struct FtpRequest {
  std::string raw_path;  // the path as in the URL, without its query
  std::string path;      // decoded: what the commands name
  CGIMap query;
  CGIMap form;  // the listing form's fields, from a POST body
  std::string user;
  std::string password;
  bool anonymous = false;
  bool passive = true;
  int timeout = 60;
};

Socket* control(CONNECTION_T* c) {
  return c->server.get();
}

int ftp_timeout() {
  const int t = ftp_section != nullptr ? ftp_section->timeout_get() : 0;
  return t > 0 ? t : CONN_DEFAULT_TIMEOUT;
}

// A failure: the template, the status the access log keeps, and an upstream that is not reused.
int fail(CONNECTION_T* c, const char* page, int status) {
  template_send(c, page, status);
  c->log.status = status;
  c->server_keepalive = 0;
  header_give_back(c->rheader);
  return -1;
}

int refuse_line_end(CONNECTION_T* c, const char* what) {
  putlog(LOG_SECURITY | LOG_WARNING, "ftp: [IP:%s] %s holds a line end: refused", client_ip(c),
         what);
  request_refuse_malformed(c, 400, std::string("FTP ") + what + " holds a line end");
  c->server_keepalive = 0;
  return -1;
}

// "ftp://host:port" of the request, for pages and redirects.
std::string site_of(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  std::string site = "ftp://" + h->host;
  if (h->port != 21) site += ":" + std::to_string(h->port);
  return site;
}

// The request's URL as the listing page's own links make it: where its form posts from.
bool referer_is_listing(const CONNECTION_T* c, const FtpRequest& r) {
  const HEADER* h = c->header.get();
  if (h->referer.empty()) return false;
  unique_url referer(url_parse(h->referer.c_str()));
  if (referer == nullptr || referer->protocol == nullptr || referer->host == nullptr) return false;
  std::string path = referer->path != nullptr ? referer->path : "/";
  path = path.substr(0, path.find('?'));
  return ascii_iequals(referer->protocol, "ftp") && ascii_iequals(referer->host, h->host) &&
         referer->port == h->port && path == r.raw_path;
}

// ---------------------------------------------------------------- login

enum class Login { ok, refused, no_answer };

Login login(CONNECTION_T* c, const FtpRequest& r) {
  putlog(LOG_REQUEST, "FTP: sending username: %s", r.user.c_str());
  if (!ftp_command_send(control(c), "USER", r.user)) return Login::no_answer;
  // The greeting of a new connection is read past on the way.
  FtpReply reply = ftp_code_wait(control(c), {230, 331, 530}, r.timeout);
  if (reply.code < 0) return Login::no_answer;
  if (reply.code == 530) {
    putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s", client_ip(c),
           r.user.c_str());
    return Login::refused;
  }
  if (reply.code == 331) {
    putlog(LOG_REQUEST, "FTP: sending password: (for %s)", r.user.c_str());
    if (!ftp_command_send(control(c), "PASS", r.password, "********")) return Login::no_answer;
    reply = ftp_reply_read(control(c), r.timeout);
    putlog(LOG_DEBUG | LOG_REQUEST, "FTP: response: %d", reply.code);
    if (reply.code < 200 || reply.code >= 300) {
      putlog(LOG_WARNING,
             "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
             client_ip(c), r.user.c_str());
      return Login::refused;
    }
  }
  return Login::ok;
}

// Logs in (unless the pooled connection already is) and sets binary mode. True when the session
// is ready; otherwise the failure page has been sent.
bool session_ready(CONNECTION_T* c, const FtpRequest& r) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool pooled = (c->flags & CONN_REUSED) != 0;
    if (!pooled) {
      const Login result = login(c, r);
      if (result == Login::refused) {
        fail(c, "badauth", 530);
        return false;
      }
      if (result == Login::no_answer) {
        putlog(LOG_ERROR, "ftp: [IP:%s] connection failed to %s %s", client_ip(c),
               c->header->method.c_str(), c->header->url.c_str());
        fail(c, "noconnect", 503);
        return false;
      }
    }
    if (ftp_command_send(control(c), "TYPE", "I") &&
        ftp_code_wait(control(c), {200}, r.timeout).code == 200) {
      c->flags |= CONN_REUSED;
      c->server_keepalive = 1;
      return true;
    }
    if (!pooled) break;
    // A pooled session the server has since closed: a new connection, logged in anew.
    c->flags &= ~CONN_REUSED;
    if (protocol_reconnect(c) < 0 || c->server == nullptr) {
      putlog(LOG_ERROR, "ftp: [IP:%s] connection failed again to %s %s", client_ip(c),
             c->header->method.c_str(), c->header->url.c_str());
      break;
    }
  }
  putlog(LOG_WARNING, "ftp: [IP:%s] connection failed to %s %s", client_ip(c),
         c->header->method.c_str(), c->header->url.c_str());
  fail(c, "noconnect", 503);
  return false;
}

// ---------------------------------------------------------------- listings

// The LIST answer of the current directory, or nothing.
std::optional<std::string> listing_read(CONNECTION_T* c, const FtpRequest& r) {
  FtpReply reply;
  std::unique_ptr<Socket> data =
      ftp_transfer_setup(control(c), {r.passive, r.timeout, "LIST", ""}, &reply);
  if (data == nullptr) return std::nullopt;
  std::string text;
  char block[16384];
  for (;;) {
    const int n = data->Read(block, sizeof block, r.timeout);
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > kListingMax) return std::nullopt;
  }
  data.reset();
  // Only the transfer's own end tells a whole listing from one cut short.
  reply = ftp_code_wait(control(c), {226, 250}, r.timeout);
  if (reply.code != 226 && reply.code != 250) return std::nullopt;
  return text;
}

// One file operation of the listing form: its command, then the server's final reply.
std::string operation_run(CONNECTION_T* c, const FtpRequest& r, const char* verb,
                          const std::string& argument) {
  if (!ftp_command_send(control(c), verb, argument)) return std::string(verb) + ": not sent";
  const FtpReply reply = ftp_reply_read(control(c), r.timeout);
  if (reply.code < 0) return std::string(verb) + ": no reply";
  return std::string(verb) + " " + argument + ": " + std::to_string(reply.code) + " " + reply.text;
}

// The operations a POST of the listing's form asks for; what they did, for the page.
std::string operations_run(CONNECTION_T* c, const FtpRequest& r) {
  const std::string& action = r.form.count("action") ? r.form.at("action") : "";
  const std::string argument = r.form.count("argument") ? r.form.at("argument") : "";
  const std::string filename = r.form.count("filename") ? r.form.at("filename") : "";
  std::string notice;
  auto note = [&](std::string text) {
    if (!notice.empty()) notice += "; ";
    notice += std::move(text);
  };
  if (action == "mkdir" && !argument.empty()) note(operation_run(c, r, "MKD", argument));
  if (action == "raw" && !argument.empty()) {
    // The line may change the session in any way (another user, another mode): it is not
    // handed on to another request.
    c->server_keepalive = 0;
    const std::size_t blank = argument.find(' ');
    note(operation_run(c, r, argument.substr(0, blank).c_str(),
                       blank == std::string::npos ? "" : argument.substr(blank + 1)));
  }
  if (!filename.empty()) {
    // A directory's name is shown with its '/'.
    std::string name = filename;
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    if (action == "delete") note(operation_run(c, r, "DELE", name));
    if (action == "rmdir") note(operation_run(c, r, "RMD", name));
    if (action == "rename" && !argument.empty()) {
      note(operation_run(c, r, "RNFR", name));
      note(operation_run(c, r, "RNTO", argument));
    }
  }
  return notice;
}

bool sort_order(const std::string& order, bool* descending) {
  if (order == "ascending" || order == "descending") {
    *descending = order == "descending";
    return true;
  }
  return false;
}

DirField sort_field(const std::string& field) {
  if (field == "name") return DirField::name;
  if (field == "size") return DirField::size;
  if (field == "date") return DirField::date;
  return DirField::none;
}

int directory_serve(CONNECTION_T* c, const FtpRequest& r) {
  // A directory is never a stored object.
  if (c->cache != nullptr) connection_cache_drop(c, false);
  c->flags &= ~(CONN_REVALIDATE | CONN_CLIENT_CURRENT | CONN_CACHING);
  if (r.raw_path.back() != '/') {
    Filebuf empty;
    std::string location = site_of(c) + r.raw_path + "/";
    interface_send_response(c, &empty, {.status = 302, .lines = {{"Location", location}}});
    return 1;
  }
  std::string notice;
  const bool wants_change = r.form.count("action") != 0 && r.form.at("action") != "rematch";
  if (c->header->method == "POST") {
    if (!referer_is_listing(c, r)) {
      putlog(LOG_SECURITY | LOG_WARNING, "ftp: [IP:%s] operation without the listing's form: %s",
             client_ip(c), c->header->url.c_str());
      notice = "Operations are taken only from this listing's own form.";
    } else if (wants_change) {
      notice = operations_run(c, r);
    }
  }
  const std::optional<std::string> text = listing_read(c, r);
  if (!text) {
    putlog(LOG_ERROR, "ftp: [IP:%s] failed to LIST %s %s", client_ip(c), c->header->method.c_str(),
           c->header->url.c_str());
    return fail(c, "noconnect", 503);
  }
  Filebuf page;
  if (url_command_present(c, "raw")) {
    page.Add(*text);
    interface_send_response(c, &page, {.content_type = "text/plain"});
    return 1;
  }
  DirList list = dir_list_parse(*text);
  const CGIMap& asked = c->header->method == "POST" ? r.form : r.query;
  if (asked.count("action") && asked.at("action") == "rematch" && asked.count("argument") &&
      !asked.at("argument").empty())
    dir_list_filter(list, asked.at("argument"));
  bool descending = false;
  const DirField field = sort_field(r.query.count("field") ? r.query.at("field") : "");
  if (sort_order(r.query.count("order") ? r.query.at("order") : "", &descending) &&
      field != DirField::none) {
    dir_list_sort(list, descending, field);
  } else if (ftp_section != nullptr) {
    dir_list_sort(list, ftp_section->sortorder_get() == 1,
                  static_cast<DirField>(ftp_section->sortfield_get()));
  }
  Filebuf style;
  interface_stylesheet(c, &style);
  page.Add(ftp_listing_html(list, {.site = site_of(c),
                                   .path = r.raw_path,
                                   .notice = notice,
                                   .style = std::string(style.view())}));
  interface_send_response(c, &page);
  return 1;
}

// ---------------------------------------------------------------- files

std::string http_date(time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm);
  return text;
}

// The stored copy's Last-Modified, read from its head.
std::string stored_last_modified(CONNECTION_T* c) {
  std::string head;
  if (!cached_head_text.ask(false, c, &head)) return "";
  std::unique_ptr<HEADER> stored(http_header_parse_response(head));
  return stored != nullptr ? stored->last_modified : "";
}

void response_head_set(CONNECTION_T* c, const std::string& name, const DirEntry* entry,
                       bool storable) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += mime_type_from_name(name);
  head += "\r\n";
  if (entry != nullptr) {
    head += "Content-Length: " + std::to_string(entry->size) + "\r\n";
    head += "Last-Modified: " + http_date(entry->when) + "\r\n";
  }
  // A stored copy is checked against the directory entry before every use.
  if (storable) head += "Cache-Control: no-cache\r\n";
  head += "\r\n";
  c->rheader.reset(http_header_parse_response(head));
  if (c->rheader != nullptr) {
    c->rheader->host = c->header->host;
    c->rheader->file = c->header->file;
  }
}

// The stored copy against the directory entry: true when the copy was confirmed and the
// request has been served from it.
bool revalidated_copy_served(CONNECTION_T* c, const DirEntry* entry) {
  if (c->cache == nullptr || !(c->flags & CONN_REVALIDATE)) return false;
  const std::string stored = stored_last_modified(c);
  const bool same = entry != nullptr && !stored.empty() && stored == http_date(entry->when);
  HEADER* fresh = c->rheader.release();
  if (same) {
    putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", client_ip(c), c->header->url.c_str());
    c->rheader.reset(http_header_parse_response(
        "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + stored + "\r\n\r\n"));
  } else {
    putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", client_ip(c), c->header->url.c_str());
    c->rheader.reset(fresh != nullptr ? http_header_dup(fresh) : nullptr);
  }
  const Verdict verdict =
      c->rheader != nullptr ? pipeline_run(Phase::cache_validation, c) : Verdict::proceed;
  header_give_back(c->rheader);
  c->rheader.reset(fresh);
  if (verdict == Verdict::answered) return true;
  if (verdict == Verdict::stored) {
    header_give_back(c->rheader);
    protocol_http(c);
    return true;
  }
  // The copy was dropped: fetched anew below, and stored again.
  if (c->cache != nullptr) connection_cache_drop(c, false);
  c->flags &= ~(CONN_REVALIDATE | CONN_CLIENT_CURRENT);
  return false;
}

// The data connection stands in for the upstream while the file moves, through the same relay
// as an http body: the checks, the download buffer's bound and the refusal of a body a check
// cannot read are the same for both. A file without a directory entry has no length: it ends
// with the data connection, and its head closes the client connection after it.
void body_relay(CONNECTION_T* c, std::unique_ptr<Socket>& data) {
  std::swap(c->server, data);
  response_body(c);
  std::swap(c->server, data);
}

int file_serve(CONNECTION_T* c, const FtpRequest& r) {
  const std::size_t slash = r.path.rfind('/');
  const std::string directory = r.path.substr(0, slash + 1);
  const std::string name = r.path.substr(slash + 1);
  if (!ftp_command_send(control(c), "CWD", directory)) return fail(c, "noconnect", 503);
  const FtpReply cwd = ftp_reply_read(control(c), r.timeout);
  if (cwd.code == 550) {
    putlog(LOG_WARNING, "ftp: [IP:%s] file not found %s %s", client_ip(c),
           c->header->method.c_str(), c->header->url.c_str());
    return fail(c, "nofile", 404);
  }
  if (cwd.code != 250) {
    putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s", client_ip(c),
           c->header->method.c_str(), c->header->url.c_str());
    return fail(c, "badresponse", 503);
  }
  const std::optional<std::string> text = listing_read(c, r);
  if (!text) {
    putlog(LOG_ERROR, "ftp: [IP:%s] failed to LIST %s %s", client_ip(c), c->header->method.c_str(),
           c->header->url.c_str());
    return fail(c, "noconnect", 404);
  }
  const DirList list = dir_list_parse(*text);
  const DirEntry* entry = nullptr;
  for (const DirEntry& e : list)
    if (!e.directory && e.name == name) entry = &e;
  if (entry == nullptr) {
    c->keepalive = 0;
    putlog(LOG_WARNING, "ftp: [IP:%s] failed to retrieve FTP file information %s %s", client_ip(c),
           c->header->method.c_str(), c->header->url.c_str());
  }
  const bool storable = r.anonymous && entry != nullptr && c->header->method == "GET";
  response_head_set(c, name, entry, storable);
  if (c->rheader == nullptr) return fail(c, "badresponse", 503);
  if (entry == nullptr) c->rheader->keepalive = 0;
  if (revalidated_copy_served(c, entry)) return 1;
  if (storable) {
    pipeline_run(Phase::cache_response, c);
    if (c->flags & CONN_CACHING)
      putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", client_ip(c), c->header->url.c_str());
  }
  if (c->flags & CONN_HEAD) {
    if (c->flags & CONN_CACHING) connection_cache_drop(c, true);
    header_send(c->rheader.get(), c, Flow::to_client, 2);
    return 1;
  }
  FtpReply reply;
  std::unique_ptr<Socket> data =
      ftp_transfer_setup(control(c), {r.passive, r.timeout, "RETR", name}, &reply);
  if (data == nullptr) {
    if (c->flags & CONN_CACHING) connection_cache_drop(c, true);
    putlog(LOG_WARNING, "ftp: [IP:%s] failed to retrieve FTP file %s %s", client_ip(c),
           c->header->method.c_str(), c->header->url.c_str());
    return fail(c, "nofile", 404);
  }
  body_relay(c, data);
  data.reset();
  // The transfer's end on the control connection; without it the session is not reused.
  const FtpReply done = ftp_code_wait(control(c), {226, 250}, r.timeout);
  if (done.code != 226 && done.code != 250) {
    c->server_keepalive = 0;
    if (entry == nullptr) c->flags |= CONN_FAILED;
  }
  return 1;
}

// ---------------------------------------------------------------- the request

// The request's parts, decoded and checked: false when a name or an argument would end a
// command line (the refusal was sent).
bool request_read(CONNECTION_T* c, FtpRequest* r) {
  const HEADER* h = c->header.get();
  const std::size_t question = h->file.find('?');
  r->raw_path = h->file.substr(0, question);
  if (r->raw_path.empty()) r->raw_path = "/";
  if (question != std::string::npos) r->query.parse(std::string_view(h->file).substr(question + 1));
  r->path = url_decode_bytes(r->raw_path);
  if (h->method == "POST" && c->postdata != nullptr && !(c->flags & CONN_STREAM_BODY))
    r->form.parse(c->postdata->view());
  if (!h->username.empty()) {
    r->user = h->username;
    r->password = h->password;
  } else if (ftp_section != nullptr) {
    ftp_section->credentials_get(&r->user, &r->password);
  }
  if (r->user.empty()) r->user = "anonymous";
  r->anonymous = ascii_iequals(r->user, "anonymous") || ascii_iequals(r->user, "ftp");
  r->passive = ftp_section == nullptr || ftp_section->passive_get() == 1;
  r->timeout = ftp_timeout();
  if (!ftp_argument_safe(r->path)) {
    refuse_line_end(c, "path");
    return false;
  }
  if (!ftp_argument_safe(r->user) || !ftp_argument_safe(r->password)) {
    refuse_line_end(c, "login");
    return false;
  }
  for (const char* field : {"argument", "filename"}) {
    for (const CGIMap* map : {&r->query, &r->form}) {
      if (map->count(field) && !ftp_argument_safe(map->at(field))) {
        refuse_line_end(c, field);
        return false;
      }
    }
  }
  return true;
}

bool is_ftp(const CONNECTION_T* c) {
  return c->header != nullptr && c->header->protocol == "ftp";
}

}  // namespace

int protocol_ftp(CONNECTION_T* c) {
  putlog(LOG_REQUEST, "%s %s", c->header->method.c_str(), c->header->url.c_str());
  pipeline_run(Phase::statistics, c, "requests", "ftp");
  FtpRequest r;
  if (!request_read(c, &r)) return -1;
  if (!r.anonymous && c->cache != nullptr) {
    // Another user's view of the path is not the anonymous one that was stored.
    connection_cache_drop(c, false);
    c->flags &= ~(CONN_REVALIDATE | CONN_CLIENT_CURRENT);
  }
  if (c->server == nullptr) return fail(c, "noconnect", 503);
  if (!session_ready(c, r)) return -1;
  if (!ftp_command_send(control(c), "CWD", r.path)) return fail(c, "noconnect", 503);
  const FtpReply cwd = ftp_reply_read(control(c), r.timeout);
  if (cwd.code < 0) {
    putlog(LOG_ERROR, "ftp: [IP:%s] failed to change directory to %s", client_ip(c),
           r.path.c_str());
    return fail(c, "noconnect", 503);
  }
  const int result = cwd.code == 250 ? directory_serve(c, r) : file_serve(c, r);
  if (result == 1) {
    if (c->log.status == 0 || c->rheader != nullptr) c->log.status = 200;
    if (c->rheader != nullptr && !c->rheader->content_type.empty())
      c->log.mime = c->rheader->content_type;
  }
  header_give_back(c->rheader);
  return result;
}

void ftp_gateway_install() {
  constexpr const char* kUpstream = "upstream";
  pipeline_add(
      Phase::scheme_supported, kUpstream, "ftp scheme",
      +[](CONNECTION_T* c) { return is_ftp(c) ? Verdict::answered : Verdict::proceed; });
  pipeline_add(
      Phase::fetch, kUpstream, "ftp gateway", +[](CONNECTION_T* c) {
        if (!is_ftp(c)) return Verdict::proceed;
        protocol_ftp(c);
        return Verdict::answered;
      });
}
