// URL commands: the words a user writes in front of a request's host name to steer the proxy for
// that request ("xx--raw.xx--template[nofile].example.com"). This unit owns their syntax, takes
// them off the request (host, Host line, first path segment, Referer), keeps them as the
// connection's `url_commands` list, answers whether a request carries one and writes them back
// into redirect targets.
// No lock: a list belongs to the connection of the one worker serving it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/values.h"
#include "http/url_command.h"

struct CONNECTION_T;

// The longest text this unit builds: a redirect target, a rewritten Referer, a written-back
// prefix. URLs are never cut (a cut URL names another resource): what would be longer is not
// built. Only the Referer, which merely informs the server, is cut.
constexpr size_t URL_COMMAND_TEXT_MAX = 4095;

// Takes the command prefix off the front of `text` and returns its commands, none when the
// text does not start with one. An element without its terminating '.' ends the prefix and
// stays in the text; a '[' without a ']' leaves the command without options.
UrlCommandList url_command_parse(std::string& text);

// Fills the connection's list from its request head, replacing the list it had, and strips the
// commands from the request: the host of an absolute-form or CONNECT request (its URL rebuilt),
// the Host line or else the first path segment of an origin-form request. Commands in the
// Referer are taken off it too; a GET without commands of its own takes them and is marked
// (CONN_REFERER_COMMANDS) for a redirect (302) to its own URL with the commands in front of the
// host, so that they survive navigation. The redirect is answered only after the access stage
// admitted the request with the URL-command right (url_command_referer_redirect): a client
// that may not use the proxy is challenged or refused, never redirected.
void url_command_extract(CONNECTION_T* connection);

// Answers the redirect (302) of an admitted GET marked for it by url_command_extract; true when
// it was sent. A target that cannot be built leaves the request to go on with the commands.
bool url_command_referer_redirect(CONNECTION_T* connection);

// The first command whose name equals `name` without regard to case; null for none.
const url_command_t* url_command_find(const UrlCommandList& list, const char* name);

// Whether the request carries the URL command `name`; `options` (may be null) receives its
// options text (null for a command without options, or when it is absent).
bool url_command_present(const CONNECTION_T* connection, const char* name,
                         const char** options = nullptr);
// The names of the request's commands, in the order written.
StringList url_command_names(const CONNECTION_T* connection);

// The list written back as a prefix, "xx--name[options]." or "xx--name." per command; "" for an
// empty list. Every byte that has no place in a host name is percent-encoded, so that the
// prefix can never end the host early, reach another host or break a head line. Commands that
// would make the prefix longer than URL_COMMAND_TEXT_MAX are left out.
std::string url_command_create(const UrlCommandList& list);

// `location` (a server's redirect target) with the connection's commands put in front of its
// host: an absolute target keeps its host and takes the request's scheme; a target on the same
// site takes the request's scheme, host and explicit port. "" when it cannot be built (no
// request host, or longer than URL_COMMAND_TEXT_MAX); the target is then best left as it was.
std::string url_command_add(const CONNECTION_T* connection, std::string_view location);
// Puts the commands into the response's Location (field and line) when the request has any and
// the target can be built.
void url_command_location_rewrite(CONNECTION_T* connection);

// Writes every command of the list into the native log (URL-commands level).
void url_command_log(const UrlCommandList& list);
