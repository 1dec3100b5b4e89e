// One URL command as the user wrote it, and the list of them a request carries (the
// connection record's `url_commands`, made by http/url_commands). Plain values: no lock; a list
// belongs to the connection of the one worker serving it.
#pragma once

#include <optional>
#include <string>
#include <vector>

// One command as written: "xx--name." or "xx--name[options].".
struct url_command_t {
  std::string name;                    // case kept as it arrived
  std::optional<std::string> options;  // between '[' and ']'; absent without a closed '['
};

// A request's commands in the order written; empty when it has none.
using UrlCommandList = std::vector<url_command_t>;
