// The proxy's own HTTP requests, with no client behind them (the configuration loaded from a URL):
// one GET through the same machinery as a client's request, a connection record that stands for
// no client, the request head, protocol_start with the server pool, the response head reader and
// the body reader. No state of its own and no lock: the call blocks its thread for the exchange;
// the server pool locks itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "http/connection.h"

class Filebuf;
struct URL;

struct HttpResponse {
  std::unique_ptr<HEADER> head;
  std::unique_ptr<Filebuf> body;
  ~HttpResponse();
};

// The most a fetched body may hold: a configuration document is far smaller, and a server that
// sends more is not trusted with the proxy's memory.
inline constexpr size_t kFetchBodyMax = 16 * 1024 * 1024;
// The wait for the connection, for each read of the head and the body, and for each write.
inline constexpr std::chrono::seconds kFetchTimeout{60};

// GETs an http URL. `lines` become the request's header lines; without them the request carries
// one User-Agent line. A user name and password in the URL go as Basic credentials in the one
// request sent. The response whatever its status, or null when none was had: a scheme other
// than http, no connection, no head or one that does not parse, a body cut short or longer than
// `body_max`. A connection the server keeps open goes back to the server pool.
std::unique_ptr<HttpResponse> http_fetch(const URL& url, const std::list<HTTP_HEADER>* lines,
                                         size_t body_max = kFetchBodyMax);

// The configuration loader's fetch: the status (<= 0: no response) and the body.
int http_fetch_text(const std::string& url, std::string* body);
