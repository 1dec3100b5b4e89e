#include "policy/html_stream.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/url_commands.h"
#include "policy/diagnostic_page.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool all_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_blank);
}

// Pixels a row is indented by per level of the tree.
constexpr int kIndentPixels = 36;

void tag_row(std::string& out, const htmlstream_tag& tag) {
  out += "<b>" + html_text(tag.name) + "</b> ";
  for (const auto& [name, value] : tag.attributes)
    out += html_text(name) + "=\"" + html_text(value) + "\" ";
}

}  // namespace

// ---------------------------------------------------------------- tags --

std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(const char* text, size_t length) {
  if (text == nullptr || length <= 1) return nullptr;
  std::vector<std::string> tokens;
  std::string token;
  // A token has begun once it has a character or a quote: "" is an empty value, not nothing.
  bool begun = false;
  bool quoted = false;
  for (size_t i = 1; i < length; ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      begun = true;
    } else if (!quoted && (is_blank(c) || c == '=' || c == '>')) {
      if (begun) tokens.push_back(std::move(token));
      token.clear();
      begun = false;
    } else {
      token += c;
      begun = true;
    }
  }
  if (begun) tokens.push_back(std::move(token));
  if (tokens.empty() || tokens.front().empty()) return nullptr;
  auto tag = std::make_unique<htmlstream_tag>();
  tag->name = std::move(tokens.front());
  for (size_t i = 1; i + 1 < tokens.size(); i += 2)
    tag->attributes.emplace_back(std::move(tokens[i]), std::move(tokens[i + 1]));
  return tag;
}

// ---------------------------------------------------------------- the stream --

void HTMLStream::Add(const char* data, unsigned length) {
  limit_logged_ = false;
  if (data == nullptr) {
    ended_ = true;
  } else if (!ended_ && length > 0) {
    const size_t room = HTMLSTREAM_BYTES_MAX - static_cast<size_t>(data_.size);
    if (length > room) {
      cut_ = true;
      length = static_cast<unsigned>(room);
    }
    if (length > 0) data_.Add(data, length);
  }
  scan();
}

void HTMLStream::scan() {
  const char* d = data_.data;
  const size_t n = static_cast<size_t>(data_.size);
  while (next_ < n) {
    if (comment_) {
      // Only a ">" after a "-" ends a comment; everything else in it is skipped unread.
      const void* gt = std::memchr(d + next_, '>', n - next_);
      if (gt == nullptr) {
        next_ = n;
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(gt) - d);
      next_ = at + 1;
      if (d[at - 1] == '-') {
        comment_ = false;
        mark_ = at + 1;
      }
      continue;
    }
    if (quoted_) {
      // In a quoted attribute value "<" and ">" are the value's own.
      const void* quote = std::memchr(d + next_, '"', n - next_);
      if (quote == nullptr) {
        next_ = n;
        break;
      }
      next_ = static_cast<size_t>(static_cast<const char*>(quote) - d) + 1;
      quoted_ = false;
      continue;
    }
    size_t at = next_;
    while (at < n && d[at] != '<' && d[at] != '>' && !(in_tag_ && d[at] == '"')) ++at;
    if (at == n) {
      next_ = n;
      break;
    }
    if (d[at] == '"') {
      quoted_ = true;
      next_ = at + 1;
      continue;
    }
    if (d[at] == '>') {
      next_ = at + 1;
      // A ">" outside a tag is text.
      if (in_tag_) close_angle(at);
      continue;
    }
    // Whether a "<" begins a comment is known only with its next three bytes.
    if (!ended_ && n - at < 4) {
      next_ = at;
      return;
    }
    open_angle(at);
  }
  if (ended_ && !finished_ && next_ >= n) {
    finished_ = true;
    if (!comment_) text_flush(n);
  }
}

void HTMLStream::open_angle(size_t at) {
  text_flush(at);
  const char* d = data_.data;
  const size_t n = static_cast<size_t>(data_.size);
  if (n - at >= 4 && std::memcmp(d + at, "<!--", 4) == 0) {
    comment_ = true;
    in_tag_ = false;
    next_ = at + 4;
    return;
  }
  in_tag_ = true;
  mark_angle_ = at;
  mark_ = at + 1;
  next_ = at + 1;
}

void HTMLStream::close_angle(size_t at) {
  in_tag_ = false;
  mark_ = at + 1;
  const char* text = data_.data + mark_angle_;
  const size_t length = at - mark_angle_ + 1;
  std::unique_ptr<htmlstream_tag> tag = htmlstream_tag_parse(text, length);
  if (tag == nullptr) return;
  // "</>" is no closing tag: it opens one named "/".
  const bool closing = length >= 3 && text[1] == '/' && text[2] != '>';
  if (closing) {
    if (tag->name.size() > 1) closing_tag(std::string_view(tag->name).substr(1));
    return;
  }
  if (htmlstream_node* node = node_append()) node->tag = std::move(tag);
}

void HTMLStream::text_flush(size_t end) {
  if (end <= mark_) return;
  std::string_view text(data_.data + mark_, end - mark_);
  mark_ = end;
  if (all_blank(text)) return;
  if (current_ != nullptr && current_->tag == nullptr) {
    current_->text.append(text);
    return;
  }
  if (htmlstream_node* node = node_append()) node->text.assign(text);
}

void HTMLStream::closing_tag(std::string_view name) {
  const std::string wanted(name);
  // The search goes back along the top-level list over at most the nesting bound: every step
  // and every node moved below is bounded, so a page costs linear time however it is written.
  htmlstream_node* found = current_;
  int steps = 0;
  while (found != nullptr &&
         !(found->tag != nullptr && strcasecmp(found->tag->name.c_str(), wanted.c_str()) == 0)) {
    if (++steps >= HTMLSTREAM_NESTING_MAX) {
      limit_log();
      return;
    }
    found = found->previous;
  }
  if (found == nullptr) return;
  htmlstream_node* parent = found->previous;
  if (parent == nullptr || parent->child != nullptr) return;
  int height = 0;
  for (const htmlstream_node* n = found; n != nullptr; n = n->next)
    height = std::max(height, n->depth + 1);
  if (height >= HTMLSTREAM_NESTING_MAX) {
    limit_log();
    return;
  }
  parent->child = found;
  parent->next = nullptr;
  found->previous = nullptr;
  for (htmlstream_node* n = found; n != nullptr; n = n->next) n->parent = parent;
  parent->depth = height;
  current_ = parent;
}

htmlstream_node* HTMLStream::node_append() {
  if (nodes_.size() >= HTMLSTREAM_NODES_MAX) {
    if (!cut_) putlog(LOG_WARNING, "HTML tree cut at %zu nodes", HTMLSTREAM_NODES_MAX);
    cut_ = true;
    return nullptr;
  }
  htmlstream_node& node = nodes_.emplace_back();
  if (first_ == nullptr) {
    first_ = &node;
  } else {
    current_->next = &node;
    node.previous = current_;
  }
  current_ = &node;
  return &node;
}

void HTMLStream::limit_log() {
  if (limit_logged_) return;
  limit_logged_ = true;
  putlog(LOG_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_NESTING_MAX);
}

// ---------------------------------------------------------------- the page --

namespace {

// The request's parse of its page (the connection record holds it as a PageParse), made when
// there is none.
HTMLStream* page_parse_of(CONNECTION_T* c) {
  if (c->htmlstream == nullptr) c->htmlstream = std::make_unique<HTMLStream>();
  return static_cast<HTMLStream*>(c->htmlstream.get());
}

}  // namespace

bool show_htmltree(CONNECTION_T* c) {
  if (c == nullptr) return false;
  const bool unparsed = c->htmlstream == nullptr;
  HTMLStream* stream = page_parse_of(c);
  if (unparsed) stream->Add(nullptr, 0);
  const HEADER* request = c->header.get();
  const std::string title = "HTML tree for " + html_text(request != nullptr ? request->host : "") +
                            html_text(request != nullptr ? request->file : "");
  std::string rows = "<table class=\"list\">\n";
  // Walked in tree order without recursion: the tree is bounded in depth, not the page.
  int level = 0;
  for (const htmlstream_node* n = stream->first(); n != nullptr;) {
    rows += "<tr><td style=\"padding-left:" + std::to_string(level * kIndentPixels) + "px\">";
    if (n->tag != nullptr)
      tag_row(rows, *n->tag);
    else
      rows += "\"" + html_text(n->text) + "\"";
    rows += "</td></tr>\n";
    if (n->child != nullptr) {
      n = n->child;
      ++level;
      continue;
    }
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      --level;
    }
    if (n != nullptr) n = n->next;
  }
  rows += "</table>\n";
  if (stream->cut()) rows += "<p>The page is longer than the tree shows.</p>\n";
  return diagnostic_page_send(c, title, rows);
}

int htmlstream_prerespmod(CONNECTION_T* c, Filebuf* held) {
  if (c == nullptr || held == nullptr || !url_command_present(c, "htmltree")) return 0;
  HTMLStream* stream = page_parse_of(c);
  if (held->size > 0) stream->Add(held->data, static_cast<unsigned>(held->size));
  stream->Add(nullptr, 0);
  return 0;
}

bool htmltree_page(CONNECTION_T* c, const char* command) {
  if (command == nullptr || std::strcmp(command, "htmltree") != 0) return false;
  return show_htmltree(c);
}
