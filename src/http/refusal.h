// Refusals: the one way a stage answers a request it will not carry, with the template page
// for the client and the access-log record saying who refused and why.
// No lock of its own: the connection belongs to the worker serving it.
#pragma once

#include <string>

struct CONNECTION_T;

// What the client is shown and what the access log keeps of one refusal. The page's FILTER
// and REASON may be worded for people while the log's stay terse for tools that read it.
struct Refusal {
  const char* page = "noaccess";  // the template answered with
  std::string page_filter;        // FILTER and REASON on the page
  std::string page_reason;
  // The status line, unless the template configures one of its own (an administrator who
  // wants a block page to read as 200 may have it); the record keeps the status sent.
  int status = 403;
  std::string filter;  // the log's filter and reason
  std::string reason;
  bool ends_connection = true;  // false: the client may send its next request
};

// Answers the refusal: the connection ends after the page (unless the refusal says
// otherwise), and the record becomes the refusal's (TCP_DENIED from the proxy itself) with the
// status and page bytes sent. A CONNECT request or a client already gone gets no page; the
// record is filled all the same, with size 0.
void refuse(CONNECTION_T* connection, const Refusal& refusal);

// A check that could not run: the "uncheckable" page, so the client sees that nothing was
// judged rather than a block, or a page that looks like the site's own.
struct UncheckedRefusal {
  std::string check = {};          // FILTER on the page, and who could not check in the log
  std::string filter = {};         // the access log's filter
  std::string why = {};            // REASON on the page
  std::string record_reason = {};  // the access log's reason; empty: why
  int status = 503;
  int log_level = 0;  // the native log's subsystem level, beside warning
};

// Refuses what a check could not judge, never passing it as if it had been checked: a warning
// in the native log and the refusal, which leaves the connection to its keep-alive state (a
// caller on the response side settles that first).
void refuse_unchecked(CONNECTION_T* connection, const UncheckedRefusal& unchecked);

// Refuses a request the proxy cannot read or will not carry (400 bad syntax or framing, 414,
// 431, 501, 505): the status line with its page, the access record, a native-log line with
// `reason`, and the connection closed once the client has had the answer.
void request_refuse_malformed(CONNECTION_T* connection, int status, const std::string& reason);
