// Filebuf, the growable byte buffer every unit builds bodies and pages in, with the gzip and
// deflate content codings (deflate read zlib-wrapped or raw), and STACK_T, the line list made
// from a buffer. No lock: a Filebuf belongs to one thread at a time (or to a caller holding the
// lock of the structure that owns it).
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// One line of a buffer split at line feeds; `text` is an owned NUL-terminated
// string (free()). The list is handed out as its first node.
struct STACK_T {
  STACK_T* next = nullptr;
  STACK_T* prev = nullptr;
  char* text = nullptr;
};

// Frees every node of the list `node` belongs to (it may be any node).
void stack_free(STACK_T* node);

// Logs a zlib result code at the errors level.
void zlib_error(int code);

// What removing a body's content codings came to.
enum class ContentDecoding {
  decoded,        // the contents are the body without its codings
  not_decodable,  // a coding the proxy cannot undo, or more stacked codings than it undoes
  damaged,        // the coded bytes do not decode
  too_large,      // decoded, the body would pass the size bound
};

class Filebuf {
 public:
  // Bytes in use; never negative, but kept signed for the callers that do
  // position arithmetic with it.
  int size = 0;
  // Bytes allocated for `data`.
  unsigned capacity = 0;
  // The block (malloc family, so a caller taking it frees it with free());
  // null until something was added. NOT NUL-terminated.
  char* data = nullptr;
  // MIME type of the contents when known (templates attach theirs); empty
  // otherwise. Not part of the byte block: Swap and Dup leave it alone.
  std::string type;

  Filebuf() = default;
  ~Filebuf();
  // Blocks change hands only explicitly (Swap, Release), never by copy.
  Filebuf(const Filebuf&) = delete;
  Filebuf& operator=(const Filebuf&) = delete;

  // Sets `size` to n. The block is reallocated only when n > capacity, when
  // capacity > n + 65536, or when there is none yet, and then to n rounded up
  // to a multiple of 65536. Resize(0) keeps the block.
  void Resize(int n);
  // Appends len bytes (src may point into this buffer's own block).
  void Add(const char* src, unsigned len);
  void Add(std::string_view text) { Add(text.data(), static_cast<unsigned>(text.size())); }
  // printf-style append of at most 16383 characters per call; a longer
  // result is cut.
  void Addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Replaces bytes [pos, end) by the NUL-terminated str. A range outside the
  // contents is a caller error and stops the process.
  void Replace(int pos, int end, const char* str);
  // Removes the first n bytes; n > size stops the process. Returns the new
  // size.
  int Trim(int n);
  // Drops the slack: capacity becomes size (unless size is 0 or the block is
  // already no larger).
  void Shorten();
  // A copy with a block of exactly `size` bytes; an empty buffer gives an
  // empty copy and an error message.
  std::unique_ptr<Filebuf> Dup() const;
  // Frees this buffer's block and takes over other's; other is left empty.
  // A null other leaves this buffer empty.
  void Swap(Filebuf* other);
  // Hands the block to the caller (who frees it with free()) and leaves the
  // buffer empty.
  char* Release();

  // One write(2) of the whole contents; bytes written or -1.
  int Save(int fd) const;
  // Writes the contents to path (created 0644, an existing file is
  // truncated); bytes written, or -1 when the file cannot be opened.
  int Save(const char* path) const;
  // Appends the whole file, read in options().block_size chunks; bytes appended, or -1
  // when the file cannot be opened.
  int Read(const char* path);

  // Splits the contents at line feeds; null when there is no block.
  STACK_T* to_stack() const;

  // Replaces the contents by their raw deflate coding, wrapped in a gzip
  // member when gzip is 1. 1 on success; on failure 0 and the contents are
  // unchanged.
  int Compress(int gzip);
  // Replaces the contents by their decoding: gzip members (any header flags; CRC and length
  // checked) when gzip is 1, else a deflate stream, zlib-wrapped or raw. A decoding that would
  // grow past max_size bytes fails. 1 on success; on failure 0 and the contents are unchanged.
  int Uncompress(int gzip, size_t max_size = INT_MAX);

  // Encodes the contents in the coding an Accept-Encoding value lets the proxy use (gzip when
  // it accepts gzip, else deflate when it accepts deflate); the coding name applied, or null
  // when nothing was encoded.
  const char* EncodeAccepted(std::string_view accept_encoding);
  // Removes the codings a Content-Encoding value lists, last applied first, unless the decoded
  // contents would pass max_size bytes. On anything but `decoded` the contents are as they
  // came. (Whether a response body is coded at all is the HTTP layer's decision: body_encode
  // and body_decode.)
  ContentDecoding DecodeNamed(std::string_view content_encoding, size_t max_size = INT_MAX);

  std::string_view view() const { return {data ? data : "", static_cast<size_t>(size)}; }
};
