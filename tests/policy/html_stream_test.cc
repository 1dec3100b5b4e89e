/*
 * Tests the HTMLStream parser, which is fed the body in pieces through Add and finished by an
 * empty Add, and builds nodes joined by parent, child, next and previous links. The helpers turn a
 * finished stream into a line-per-node listing for comparison, and measure nesting from the parent
 * links alone. The tests cover how the tree is shaped and how a closing tag moves nodes under the
 * node before its opening tag. They check that any split of the input gives the same tree, and
 * that nodes, bytes and nesting stay within their bounds. They also cover htmlstream_tag_parse on
 * single tags, and the htmltree page that htmlstream_prerespmod and htmltree_page produce for a
 * connection.
 */
#include "policy/html_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "config/xml.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/templates.h"
#include "net/socket.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The tree as lines in tree order: the level, then the tag with its attributes or the text in
// quotes. Walked without recursion, as any caller must.
std::string tree_of(const HTMLStream& s) {
  std::string out;
  int level = 0;
  // Walks depth-first from the first top-level node: a child is entered before any sibling, and
  // level counts how many child links were taken.
  for (const htmlstream_node* n = s.first(); n != nullptr;) {
    out += std::to_string(level) + ":";
    if (n->tag != nullptr) {
      out += n->tag->name;
      for (const auto& [name, value] : n->tag->attributes) out += " " + name + "=" + value;
    } else {
      out += "\"" + n->text + "\"";
    }
    out += "\n";
    if (n->child != nullptr) {
      n = n->child;
      ++level;
      continue;
    }
    // With no next sibling, the walk climbs parent links until it finds a node with one, lowering
    // the level on each step. For "<p>a<b>b</b></p>", the text b at level 1 climbs to text a and
    // then to null, so the walk ends.
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      --level;
    }
    if (n != nullptr) n = n->next;
  }
  return out;
}

// The whole text in one piece, then the end.
std::string parsed(const std::string& html) {
  HTMLStream s;
  s.Add(html.data(), static_cast<unsigned>(html.size()));
  // The empty Add ends the stream. Any tag or text still held is settled only then, and Adds that
  // come later are ignored.
  s.Add(nullptr, 0);
  return tree_of(s);
}

// The deepest level any node is at, from its parent links.
int deepest(const HTMLStream& s, size_t nodes_at_most) {
  int deepest = 0;
  std::vector<const htmlstream_node*> pending;
  for (const htmlstream_node* n = s.first(); n != nullptr; n = n->next) pending.push_back(n);
  size_t seen = 0;
  // Counting visits caps the walk at nodes_at_most nodes, whatever the links hold.
  while (!pending.empty() && seen++ < nodes_at_most) {
    const htmlstream_node* n = pending.back();
    pending.pop_back();
    int level = 0;
    // The level is taken from the parent chain, not from how the node was reached, so this checks
    // the parent links themselves.
    for (const htmlstream_node* p = n->parent; p != nullptr; p = p->parent) ++level;
    deepest = std::max(deepest, level);
    for (const htmlstream_node* k = n->child; k != nullptr; k = k->next) pending.push_back(k);
  }
  return deepest;
}

// ------------------------------------------------------------- the tree --

TEST(HtmlStream, ClosingTagsMakeTheNodeBeforeTheOpeningTagAParent) {
  HTMLStream s;
  const std::string html = "<p>a<b>b</b></p>";
  s.Add(html.data(), static_cast<unsigned>(html.size()));
  s.Add(nullptr, 0);
  // In the order read: p, text a, b, text b.
  const htmlstream_node* p = s.first();
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->tag, nullptr);
  EXPECT_EQ(p->tag->name, "p");
  const htmlstream_node* a = p->next;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tag, nullptr);
  EXPECT_EQ(a->text, "a");
  // The closing b made the text a the parent of b and of the text after it.
  const htmlstream_node* b = a->child;
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->tag, nullptr);
  EXPECT_EQ(b->tag->name, "b");
  EXPECT_EQ(b->parent, a);
  EXPECT_EQ(b->previous, nullptr);
  ASSERT_NE(b->next, nullptr);
  EXPECT_EQ(b->next->text, "b");
  EXPECT_EQ(b->next->parent, a);
  EXPECT_EQ(a->depth, 1);
  // The closing p found p, which has no node before it: nothing changed.
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(p->child, nullptr);
  EXPECT_EQ(p->parent, nullptr);
  EXPECT_EQ(s.node_count(), 4u);
  // In the listing, b and the text after it sit at level 1 under the text a, while p and a stay at
  // level 0.
  EXPECT_EQ(tree_of(s), "0:p\n0:\"a\"\n1:b\n1:\"b\"\n");
}

TEST(HtmlStream, DocumentsAndTheirTrees) {
  struct Case {
    const char* what;
    std::string html;
    std::string tree;
  };
  // In "<!-- a > b -> c -->d" the comment closes at "->", so " c -->d" is text. In "x<DIV>y</div>"
  // the lower-case close still finds DIV, so the text x becomes the parent of DIV and y.
  const Case cases[] = {
      {"text only", "just text", "0:\"just text\"\n"},
      {"blank text makes no node", "<p>  \r\n\t </p><b>", "0:p\n0:b\n"},
      {"text around a tag", "x<br>y", "0:\"x\"\n0:br\n0:\"y\"\n"},
      {"text after a text node joins it", "<p>a<!-- c -->b</p>", "0:p\n0:\"ab\"\n"},
      {"a comment hides tags", "<i><!-- <b>no</b> --></i>", "0:i\n"},
      {"a comment ends at a > after a -", "<!-- a > b -> c -->d", "0:\" c -->d\"\n"},
      {"the shortest comment", "<!-->x", "0:\"x\"\n"},
      {"an unclosed comment swallows the rest", "<p>a<!-- <b>", "0:p\n0:\"a\"\n"},
      {"an unclosed tag at the end is text", "<p>a<b c", "0:p\n0:\"ab c\"\n"},
      {"an unclosed quote runs to the end", "<a x=\"<b>", "0:\"a x=\"<b>\"\n"},
      {"a quote outside a tag is text", "\"<b>\"", "0:\"\"\"\n0:b\n0:\"\"\"\n"},
      {"a > outside a tag is text", "a > b<i>", "0:\"a > b\"\n0:i\n"},
      {"a < inside a tag starts again", "<a <b>", "0:\"a \"\n0:b\n"},
      {"attributes pair up", "<a href=x title = t>", "0:a href=x title=t\n"},
      {"quotes keep blanks, = and > in a value", "<a href=\"x y=z>w\" id=\"\">",
       "0:a href=x y=z>w id=\n"},
      {"a last attribute without a value is dropped", "<input type=text disabled>",
       "0:input type=text\n"},
      {"a tag without a name is nothing", "<>< >x", "0:\"x\"\n"},
      {"</> is a tag named /", "</>", "0:/\n"},
      {"a closing tag nothing opened changes nothing", "<p>a</q>", "0:p\n0:\"a\"\n"},
      {"case is ignored when closing", "x<DIV>y</div>", "0:\"x\"\n1:DIV\n1:\"y\"\n"},
      {"a node that already has children adopts no more", "x<b>1</b><b>2</b>",
       "0:\"x\"\n1:b\n1:\"1\"\n0:b\n0:\"2\"\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(parsed(k.html), k.tree) << k.what;
}

TEST(HtmlStream, AnySplitOfTheInputGivesTheSameTree) {
  const std::string documents[] = {
      "<p>a<b>b</b></p>",
      "<html><head><title>T</title></head><body class=\"x y\">"
      "<div id=a><p>one<!-- c <b> --> two</p><img alt=\"a > b\" src=i.png></div>"
      "<ul><li>1</li><li>2</li></ul>text < more <!--x--></body></html>",
      "<!--a--><!---->--><<<!-<!--",
      "a<b<c>d<<!--e-->f</c>",
  };
  for (const std::string& html : documents) {
    const std::string whole = parsed(html);
    // Every cut from 0 to the full size is tried, so the empty first and last pieces are included.
    // Each comment opener, quote and tag boundary gets split between two Adds at some cut.
    for (size_t cut = 0; cut <= html.size(); ++cut) {
      HTMLStream s;
      s.Add(html.data(), static_cast<unsigned>(cut));
      s.Add(html.data() + cut, static_cast<unsigned>(html.size() - cut));
      s.Add(nullptr, 0);
      EXPECT_EQ(tree_of(s), whole) << html << " cut at " << cut;
    }
    HTMLStream bytewise;
    // One byte per Add is the hardest split: every piece of parser state has to carry over between
    // calls.
    for (char ch : html) bytewise.Add(&ch, 1);
    bytewise.Add(nullptr, 0);
    EXPECT_EQ(tree_of(bytewise), whole) << html << " byte by byte";
  }
}

TEST(HtmlStream, NothingIsReadAfterTheEnd) {
  HTMLStream s;
  s.Add("<p>a", 4);
  s.Add(nullptr, 0);
  EXPECT_TRUE(s.ended());
  // Input after the end adds nothing, so the tree still shows only p and a.
  s.Add("<b>", 3);
  EXPECT_EQ(tree_of(s), "0:p\n0:\"a\"\n");
}

// ------------------------------------------------------------- bounds --

TEST(HtmlStream, NestingStopsAtItsLimitAndIsLogged) {
  qvtest::NativeLog log;
  std::string html;
  // The names cycle d0, d1, d2, so each closing tag, read innermost first, names the tag opened
  // just before it.
  for (int i = 0; i < 200; ++i) html += "<d" + std::to_string(i % 3) + ">";
  for (int i = 199; i >= 0; --i) html += "</d" + std::to_string(i % 3) + ">";
  HTMLStream s;
  s.Add(html.data(), static_cast<unsigned>(html.size()));
  s.Add(nullptr, 0);
  EXPECT_EQ(s.node_count(), 200u);
  // Levels start at 0, so with the limit reached the deepest node is at one below
  // HTMLSTREAM_NESTING_MAX, although all 200 tags still become nodes.
  EXPECT_EQ(deepest(s, 1000), HTMLSTREAM_NESTING_MAX - 1);
  EXPECT_TRUE(log.has("HTML nesting limit 64 reached"));
}

TEST(HtmlStream, PathologicalInputsCostLinearTimeAndBoundedMemory) {
  // 4 << 20 makes each input 4194304 bytes.
  const size_t n = 4u << 20;
  struct Case {
    const char* what;
    std::string html;
  };
  const Case cases[] = {
      {"millions of <", std::string(n, '<')},
      {"millions of >", std::string(n, '>')},
      {"an unclosed comment", "<!--" + std::string(n, '-')},
      {"an unclosed tag", "<a " + std::string(n, '=')},
      {"closing tags that never match",
       [n] {
         std::string s;
         while (s.size() < n) s += "<i>x</b>";
         return s;
       }()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each input is fed in 1 MiB pieces and in 7-byte pieces. Seven does not divide the 8-byte
    // "<i>x</b>" unit, so the cuts fall at every offset inside it.
    for (size_t piece : {size_t{1} << 20, size_t{7}}) {
      HTMLStream s;
      for (size_t at = 0; at < k.html.size(); at += piece)
        s.Add(k.html.data() + at, static_cast<unsigned>(std::min(piece, k.html.size() - at)));
      s.Add(nullptr, 0);
      EXPECT_LE(s.node_count(), HTMLSTREAM_NODES_MAX);
      // Capping the walk at HTMLSTREAM_NODES_MAX visits keeps this check bounded as well.
      EXPECT_LE(deepest(s, HTMLSTREAM_NODES_MAX), HTMLSTREAM_NESTING_MAX - 1);
    }
  }
}

TEST(HtmlStream, NodesAndBytesPastTheirBoundsAreLeftOut) {
  std::string tags;
  while (tags.size() < 3 * HTMLSTREAM_NODES_MAX * 3) tags += "<a>";
  HTMLStream s;
  s.Add(tags.data(), static_cast<unsigned>(tags.size()));
  s.Add(nullptr, 0);
  EXPECT_EQ(s.node_count(), HTMLSTREAM_NODES_MAX);
  EXPECT_TRUE(s.cut());

  HTMLStream big;
  // Four pieces of HTMLSTREAM_BYTES_MAX / 4 + 1 bytes always add up to more than
  // HTMLSTREAM_BYTES_MAX, whatever remainder the division drops. They join into one text node,
  // which is cut to exactly that size.
  const std::string text(HTMLSTREAM_BYTES_MAX / 4 + 1, 't');
  for (int i = 0; i < 4; ++i) big.Add(text.data(), static_cast<unsigned>(text.size()));
  big.Add(nullptr, 0);
  ASSERT_NE(big.first(), nullptr);
  EXPECT_EQ(big.first()->text.size(), HTMLSTREAM_BYTES_MAX);
  EXPECT_TRUE(big.cut());
}

// ------------------------------------------------------------- tags --

TEST(HtmlStreamTagParse, Tokens) {
  struct Case {
    std::string text;
    bool tag;
    std::string name;
    Attributes attributes;
  };
  // Only double quotes group a value: y='3' keeps its single quotes. A lone name at the end, such
  // as d in "<a b c d>", has no value and is dropped.
  const Case cases[] = {
      {"<", false, "", {}},
      {"<>", false, "", {}},
      {"< \t>", false, "", {}},
      {"<\"\">", false, "", {}},
      {"<b>", true, "b", {}},
      {"<b", true, "b", {}},  // no ">" needed
      {"<a href=x>", true, "a", {{"href", "x"}}},
      {"<a  href = \"x\"  >", true, "a", {{"href", "x"}}},
      {"<a href=\"a\"b>", true, "a", {{"href", "ab"}}},  // a quote is no separator
      {"<a x=\"1 2\" y='3'>", true, "a", {{"x", "1 2"}, {"y", "'3'"}}},
      {"<a x=\"unclosed>y", true, "a", {{"x", "unclosed>y"}}},
      {"<a b c d>", true, "a", {{"b", "c"}}},
      {"<a\nb\r\nc>", true, "a", {{"b", "c"}}},
  };
  for (const Case& k : cases) {
    std::unique_ptr<htmlstream_tag> tag = htmlstream_tag_parse(k.text.data(), k.text.size());
    EXPECT_EQ(tag != nullptr, k.tag) << k.text;
    if (tag == nullptr) continue;
    EXPECT_EQ(tag->name, k.name) << k.text;
    EXPECT_EQ(tag->attributes, k.attributes) << k.text;
  }
  // A null pointer gives no tag. So does a length that stops before the name: with length 1, "<b>"
  // is only "<".
  EXPECT_EQ(htmlstream_tag_parse(nullptr, 5), nullptr);
  EXPECT_EQ(htmlstream_tag_parse("<b>", 1), nullptr);
}

// ------------------------------------------------------------- the page --

class HtmlTreeTest : public ::testing::Test {
 protected:
  // Loads the section schema, points the global template_section at a section this fixture owns,
  // and builds a request. The < and > in its URL let the tests check that the page title is
  // escaped.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    templates = std::make_unique<TemplateSection>();
    template_section = templates.get();
    c = connection_new();
    c->ip = "127.0.0.1";
    c->header.reset(http_header_parse_request(
        "GET http://www.example.com/a?b=<c> HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
    ASSERT_NE(c->header, nullptr);
  }
  void TearDown() override {
    connection_free(c);
    // templates is destroyed after TearDown, so the global is cleared here and never points at a
    // freed section.
    template_section = nullptr;
  }
  // Gives the connection a loopback client socket and records whether htmltree_page answered. It
  // drops the socket after the call and returns what the far end received.
  std::string page(const char* command) {
    qvtest::Loopback link;
    EXPECT_GE(link.proxy_end, 0);
    c->client = std::make_unique<Socket>(link.proxy_end);
    answered = htmltree_page(c, command);
    c->client.reset();
    return link.received();
  }

  std::unique_ptr<TemplateSection> templates;
  CONNECTION_T* c = nullptr;
  bool answered = false;
};

TEST_F(HtmlTreeTest, TheCommandShowsTheTreeOfTheBody) {
  // The htmltree command is what makes htmlstream_prerespmod create a stream and feed it the body.
  c->url_commands = {url_command_t{"htmltree", std::nullopt}};
  Filebuf body;
  qvtest::fill(body, "<p class=\"x\">a<b>\"b\" & c</b></p>");
  // The hook feeds the body and lets the response go on to its checks.
  EXPECT_EQ(htmlstream_prerespmod(c, &body), 0);
  ASSERT_NE(c->htmlstream, nullptr);
  EXPECT_TRUE(static_cast<const HTMLStream*>(c->htmlstream.get())->ended());
  const std::string sent = page("htmltree");
  EXPECT_TRUE(answered);
  EXPECT_EQ(sent.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(sent.find("<title>HTML tree for www.example.com/a?b=&lt;c&gt;</title>"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("<td style=\"padding-left:0px\"><b>p</b> class=\"x\" </td>"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("<td style=\"padding-left:0px\">\"a\"</td>"), std::string::npos);
  // The b element and its text are a level deeper than p, and that level shows as 36px of padding
  // instead of 0px.
  EXPECT_NE(sent.find("<td style=\"padding-left:36px\"><b>b</b> </td>"), std::string::npos);
  EXPECT_NE(sent.find("<td style=\"padding-left:36px\">\"&quot;b&quot; &amp; c\"</td>"),
            std::string::npos)
      << sent;
  // The rows come in tree order.
  EXPECT_LT(sent.find("<b>p</b>"), sent.find("\"a\""));
  EXPECT_LT(sent.find("\"a\""), sent.find("<b>b</b>"));
}

TEST_F(HtmlTreeTest, WithoutTheCommandNothingIsFedOrShown) {
  Filebuf body;
  qvtest::fill(body, "<p>a</p>");
  EXPECT_EQ(htmlstream_prerespmod(c, &body), 0);
  EXPECT_EQ(c->htmlstream, nullptr);
  // htmltree_page answers only the htmltree command. For "raw" it sends nothing and reports false.
  EXPECT_EQ(page("raw"), "");
  EXPECT_FALSE(answered);
  // Asked for with no stream at all, the page shows an empty tree.
  const std::string sent = page("htmltree");
  EXPECT_TRUE(answered);
  EXPECT_NE(sent.find("<table class=\"list\">\n</table>"), std::string::npos) << sent;
}

}  // namespace
