// The HTML tag stream: an incremental tokenizer that turns a response body, fed in pieces of any
// size, into a list and tree of tag and text nodes (a ">" or "<" inside a double-quoted attribute
// value belongs to the value); and the page of the URL command "htmltree"
// that shows the tree of a response. Bounded whatever the input: the tree nests at most
// HTMLSTREAM_NESTING_MAX levels, holds at most HTMLSTREAM_NODES_MAX nodes and reads at most
// HTMLSTREAM_BYTES_MAX bytes, and every byte is scanned once.
// No lock: a stream belongs to the one connection (and worker) that fed it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "http/connection.h"

struct CONNECTION_T;

constexpr int HTMLSTREAM_NESTING_MAX = 64;
constexpr size_t HTMLSTREAM_NODES_MAX = 100000;
constexpr size_t HTMLSTREAM_BYTES_MAX = 16u << 20;

// A tag: its name and its attributes as name/value pairs, in the order written.
struct htmlstream_tag {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// One node: a tag (tag set) or a text (tag null). Nodes at the top level form the list in the
// order they were read; a node that has become a parent holds the nodes after it as children.
struct htmlstream_node {
  htmlstream_node* parent = nullptr;
  htmlstream_node* previous = nullptr;
  htmlstream_node* next = nullptr;
  htmlstream_node* child = nullptr;  // the first child
  int depth = 0;                     // levels of nodes beneath this one
  std::string text;
  std::unique_ptr<htmlstream_tag> tag;
};

// The tag written in `text` (length bytes from its "<"): nothing for a length of 1 or less or a
// tag without a name. After the "<", tokens are separated by blanks, "=" and ">" outside double
// quotes; a double quote switches the quoted state and is not part of a token (so "" is an
// empty token). The first token is the name; the others pair up as attribute name and value,
// and a last one without a partner is dropped.
std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(const char* text, size_t length);

class HTMLStream : public PageParse {
 public:
  HTMLStream() = default;
  HTMLStream(const HTMLStream&) = delete;
  HTMLStream& operator=(const HTMLStream&) = delete;

  // Appends `length` bytes and scans what can be scanned; Add(nullptr, 0) marks the end of the
  // body, after which data is ignored. Bytes past HTMLSTREAM_BYTES_MAX are dropped.
  void Add(const char* data, unsigned length);

  // The first node read (the head of the top-level list), or null.
  const htmlstream_node* first() const { return first_; }
  bool ended() const { return ended_; }
  size_t node_count() const { return nodes_.size(); }
  // Whether input was left out: bytes past the byte bound or nodes past the node bound.
  bool cut() const { return cut_; }

 private:
  void scan();
  // A "<" at `at`: the text before it, then a comment or a tag begins.
  void open_angle(size_t at);
  // A ">" at `at` that closes the tag begun at mark_.
  void close_angle(size_t at);
  // The text between the last "<" or ">" and `end` becomes (or extends) a text node.
  void text_flush(size_t end);
  void closing_tag(std::string_view name);
  htmlstream_node* node_append();
  void limit_log();

  Filebuf data_;
  size_t mark_ = 0;        // one past the last "<" or ">" seen: where pending text starts
  size_t mark_angle_ = 0;  // where that "<" is, while a tag is open
  size_t next_ = 0;        // the next byte to scan
  bool in_tag_ = false;
  bool quoted_ = false;  // inside a double-quoted value of the open tag
  bool comment_ = false;
  bool ended_ = false;
  bool finished_ = false;
  bool cut_ = false;
  bool limit_logged_ = false;  // once per Add
  std::deque<htmlstream_node> nodes_;
  htmlstream_node* first_ = nullptr;
  htmlstream_node* current_ = nullptr;  // the last node of the top-level list
};

// The page of the URL command "htmltree": the connection's stream (an empty one when none was
// fed) shown as a table, one row per node in tree order, indented by level. True when sent.
bool show_htmltree(CONNECTION_T* connection);

// Hook before the checks of a held response: with the URL command "htmltree" the body is fed to
// the connection's stream (made when there is none) and the stream is ended. Always 0.
int htmlstream_prerespmod(CONNECTION_T* connection, Filebuf* body);
// The diagnostic page stage for "htmltree".
bool htmltree_page(CONNECTION_T* connection, const char* command);
