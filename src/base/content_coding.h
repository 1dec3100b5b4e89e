// Content codings as HTTP names them: what a Content-Encoding value says was applied to a body,
// what an Accept-Encoding value lets a sender apply, and the codings this proxy can undo
// (gzip, its alias x-gzip, deflate, and identity, which is no coding at all). Pure functions of
// their arguments: no state, no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A coding by what the proxy can do with it.
enum class ContentCoding {
  identity,  // nothing applied
  gzip,      // gzip and x-gzip
  deflate,   // zlib-wrapped or raw deflate
  other,     // a coding the proxy cannot undo (br, zstd, compress, anything unknown)
};

// The coding a name stands for, in any case.
ContentCoding content_coding_of(std::string_view name);

// The codings a Content-Encoding value lists, in the order they were applied (so undone from
// the last), as written; empty members are skipped and identity is kept.
std::vector<std::string_view> content_codings(std::string_view content_encoding);

// Whether an Accept-Encoding value lets a sender use `coding`: the coding (x-gzip and gzip
// count as one) is listed with a weight above 0, or it is not listed and "*" is, with a weight
// above 0. identity is acceptable unless it, or "*" while identity is not listed, has weight 0.
// An empty value accepts identity only. A weight that is not a number counts as 0.
bool accept_encoding_allows(std::string_view accept_encoding, std::string_view coding);

// What a request may ask of a server when the proxy has to read the body itself: the members
// of the client's Accept-Encoding whose codings the proxy can undo, as the client wrote them
// (weights and order kept), or "identity" when none of them is acceptable (an empty value
// included: without the field a server may choose any coding).
std::string accept_encoding_narrowed(std::string_view accept_encoding);
