#include "base/filebuf.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/compat.h"
#include "base/content_coding.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"

namespace {

constexpr unsigned kGrowStep = 65536;
constexpr unsigned kAddfScratch = 16384;
constexpr unsigned kZlibScratch = 8192;
constexpr size_t kGzipHeaderSize = 10;
constexpr size_t kGzipTrailerSize = 8;
// The most codings one body may carry on top of each other: each layer costs a decoding of the
// whole body, and real servers apply one.
constexpr size_t kStackedCodingsMax = 4;

unsigned round_up_to_step(unsigned n) {
  return (n + kGrowStep - 1) / kGrowStep * kGrowStep;
}

char* reallocate_or_die(char* block, unsigned n, const char* operation) {
  void* grown = std::realloc(block, n);
  if (grown == nullptr) {
    fatal_assertion("src/filebuf", __LINE__, operation, "Failed to allocate %u bytes of memory", n);
  }
  return static_cast<char*>(grown);
}

// Output of a zlib stream, collected through a fixed scratch area into a
// block that grows geometrically (a decoded body may be many times its
// input) and is trimmed to its exact size when handed to the buffer, so a
// large body is never copied more than a logarithmic number of times.
class ZlibOutput {
 public:
  // Never holds more than `max_size` bytes (and never more than a buffer can count).
  explicit ZlibOutput(size_t expected, size_t max_size = INT_MAX)
      : max_size_(std::min<size_t>(max_size, INT_MAX)) {
    reserve(std::min(expected, max_size_));
  }
  ~ZlibOutput() { std::free(block_); }
  ZlibOutput(const ZlibOutput&) = delete;
  ZlibOutput& operator=(const ZlibOutput&) = delete;

  void append(const void* bytes, size_t len) {
    // A stream that would decode past the bound (a compression bomb) is
    // stopped here and fails cleanly.
    if (used_ + len > max_size_) {
      too_large_ = true;
      return;
    }
    if (used_ + len > reserved_) reserve(std::max(used_ + len, std::min(reserved_ * 2, max_size_)));
    std::memcpy(block_ + used_, bytes, len);
    used_ += len;
  }
  void append_le32(uLong value) {
    unsigned char le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
    append(le, sizeof le);
  }

  // Runs `step` (a deflate or inflate call) with the scratch area as output
  // and keeps what it produced. Returns the zlib result.
  template <typename Step>
  int run(z_stream& stream, Step step) {
    stream.next_out = reinterpret_cast<Bytef*>(scratch_);
    stream.avail_out = sizeof scratch_;
    int rc = step();
    last_filled_ = sizeof scratch_ - stream.avail_out;
    append(scratch_, last_filled_);
    return rc;
  }
  bool scratch_was_full() const { return last_filled_ == sizeof scratch_; }
  bool too_large() const { return too_large_; }
  size_t last_filled() const { return last_filled_; }

  // Moves the output into buf as its whole contents, with no slack.
  void hand_to(Filebuf& buf) {
    Filebuf result;
    if (used_ > 0) {
      result.data = reallocate_or_die(block_, static_cast<unsigned>(used_), "Shorten");
      result.size = static_cast<int>(used_);
      result.capacity = static_cast<unsigned>(used_);
    } else {
      std::free(block_);
    }
    block_ = nullptr;
    used_ = reserved_ = 0;
    buf.Swap(&result);
  }

 private:
  void reserve(size_t n) {
    n = std::min<size_t>(std::max<size_t>(n, kZlibScratch), INT_MAX);
    block_ = reallocate_or_die(block_, static_cast<unsigned>(n), "Resize");
    reserved_ = n;
  }

  const size_t max_size_;
  char* block_ = nullptr;
  size_t used_ = 0;
  size_t reserved_ = 0;
  char scratch_[kZlibScratch];
  size_t last_filled_ = 0;
  bool too_large_ = false;
};

// Drives one zlib stream over all its input: phase one without flushing
// while input remains, then the finishing phase until the stream ends or
// stops making progress. Returns Z_STREAM_END on success, else the failing
// (or last) result code; output too large for a buffer counts as lack of
// memory.
template <typename Step>
int zlib_drive(z_stream& stream, ZlibOutput& out, Step step, int finish_flush) {
  int rc = Z_OK;
  while (stream.avail_in > 0) {
    rc = out.run(stream, [&] { return step(Z_NO_FLUSH); });
    if (out.too_large()) return Z_MEM_ERROR;
    if (rc == Z_STREAM_END) return rc;
    if (rc != Z_OK) return rc;
  }
  for (;;) {
    rc = out.run(stream, [&] { return step(finish_flush); });
    if (out.too_large()) return Z_MEM_ERROR;
    if (rc == Z_STREAM_END) return rc;
    // No room was the problem only if the scratch area came back full;
    // an empty one means the stream has nothing more to give.
    if (rc == Z_BUF_ERROR && out.last_filled() == 0) return rc;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
    if (!out.scratch_was_full()) return rc;
  }
}

bool has_gzip_magic(const z_stream& stream) {
  return stream.avail_in >= 2 && stream.next_in[0] == 0x1f && stream.next_in[1] == 0x8b;
}

// Whether the bytes open with a zlib header: the deflate method, a window of at most 32 KiB
// and the header check. A raw deflate stream begins with two such bytes only by chance, so a
// zlib reading that fails is followed by a raw one.
bool looks_like_zlib(const Filebuf& buf) {
  if (buf.size < 2) return false;
  const unsigned cmf = static_cast<unsigned char>(buf.data[0]);
  const unsigned flg = static_cast<unsigned char>(buf.data[1]);
  return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// How one decoding attempt ended: the last zlib result (Z_STREAM_END on success), and whether
// the output grew past its bound.
struct Inflation {
  int rc = Z_DATA_ERROR;
  bool too_large = false;
};

// Decodes the contents with the window bits given (gzip members, a zlib stream or raw deflate);
// only a complete decoding replaces them.
Inflation inflate_once(Filebuf& buf, int window_bits, size_t max_size) {
  z_stream stream{};
  Inflation result;
  result.rc = inflateInit2(&stream, window_bits);
  if (result.rc != Z_OK) return result;
  const bool gzip = window_bits > MAX_WBITS;
  stream.next_in = reinterpret_cast<Bytef*>(buf.data);
  stream.avail_in = static_cast<uInt>(buf.size);
  ZlibOutput out(static_cast<size_t>(buf.size) * 2, max_size);
  auto step = [&](int flush) { return inflate(&stream, flush); };
  for (;;) {
    result.rc = zlib_drive(stream, out, step, Z_SYNC_FLUSH);
    // A gzip body may be several members one after another; they decode to the concatenation
    // of their contents. Anything else left over after the end of the stream is ignored.
    if (result.rc != Z_STREAM_END || !gzip || !has_gzip_magic(stream)) break;
    inflateReset(&stream);
  }
  inflateEnd(&stream);
  result.too_large = out.too_large();
  if (result.rc == Z_STREAM_END && !result.too_large) out.hand_to(buf);
  return result;
}

// Removes one gzip or deflate coding from the contents; on failure they stay as they were.
// zlib's own gzip mode reads the whole member header (name, comment, extra field, header CRC)
// and checks the trailer's CRC and length, so a damaged body is refused instead of being
// passed on decoded wrongly. Deflate comes in two forms: the zlib stream HTTP defines and the
// raw stream many servers send; both are read.
ContentDecoding inflate_contents(Filebuf& buf, bool gzip, size_t max_size) {
  if (gzip && buf.size <= 17) return ContentDecoding::damaged;
  Inflation result;
  if (gzip) {
    result = inflate_once(buf, 16 + MAX_WBITS, max_size);
  } else {
    if (looks_like_zlib(buf)) result = inflate_once(buf, MAX_WBITS, max_size);
    if (result.rc != Z_STREAM_END && !result.too_large)
      result = inflate_once(buf, -MAX_WBITS, max_size);
  }
  if (result.too_large) {
    putlog(LOG_WARNING, "decoded content larger than %zu bytes", max_size);
    return ContentDecoding::too_large;
  }
  if (result.rc != Z_STREAM_END) {
    zlib_error(result.rc);
    return ContentDecoding::damaged;
  }
  return ContentDecoding::decoded;
}

}  // namespace

void zlib_error(int code) {
  switch (code) {
    case Z_NEED_DICT:
      putlog(LOG_ERROR, "zlib: dictionary error");
      break;
    case Z_BUF_ERROR:
      putlog(LOG_ERROR, "zlib: buffer error");
      break;
    case Z_MEM_ERROR:
      putlog(LOG_ERROR, "zlib: memory error");
      break;
    case Z_DATA_ERROR:
      putlog(LOG_ERROR, "zlib: data error");
      break;
    case Z_STREAM_ERROR:
      putlog(LOG_ERROR, "zlib: stream error");
      break;
    default:
      putlog(LOG_ERROR, "zlib: unknown error %d", code);
      break;
  }
}

void stack_free(STACK_T* node) {
  if (node == nullptr) return;
  while (node->prev != nullptr) node = node->prev;
  while (node != nullptr) {
    STACK_T* next = node->next;
    std::free(node->text);
    delete node;
    node = next;
  }
}

Filebuf::~Filebuf() {
  std::free(data);
}

void Filebuf::Resize(int n) {
  if (n < 0) FATAL_ASSERT("src/filebuf", "negative buffer size %d", n);
  unsigned wanted = static_cast<unsigned>(n);
  if (wanted == 0) {
    size = 0;
    return;
  }
  bool too_small = wanted > capacity;
  bool too_much_slack = capacity > wanted + kGrowStep;
  if (data == nullptr || too_small || too_much_slack) {
    unsigned rounded = round_up_to_step(wanted);
    data = reallocate_or_die(data, rounded, "Resize");
    capacity = rounded;
  }
  size = n;
}

void Filebuf::Add(const char* src, unsigned len) {
  if (len == 0) return;
  if (len > static_cast<unsigned>(INT_MAX - size))
    FATAL_ASSERT("src/filebuf", "buffer of %d bytes cannot take %u more", size, len);
  // A source inside our own block moves with it when the block is
  // reallocated.
  bool inside = data != nullptr && src >= data && src < data + size;
  size_t offset = inside ? static_cast<size_t>(src - data) : 0;
  int old_size = size;
  Resize(old_size + static_cast<int>(len));
  if (inside) src = data + offset;
  std::memmove(data + old_size, src, len);
}

void Filebuf::Addf(const char* fmt, ...) {
  char scratch[kAddfScratch];
  va_list ap;
  va_start(ap, fmt);
  int written = vsnprintf(scratch, sizeof scratch, fmt, ap);
  va_end(ap);
  if (written <= 0) return;
  unsigned len = static_cast<unsigned>(written);
  if (len > kAddfScratch - 1) len = kAddfScratch - 1;
  Add(scratch, len);
}

void Filebuf::Replace(int pos, int end, const char* str) {
  if (pos < 0 || end < pos || end > size)
    FATAL_ASSERT("src/filebuf", "replace range %d..%d outside %d bytes", pos, end, size);
  size_t len = std::strlen(str);
  int old_size = size;
  int tail = old_size - end;
  int new_size = pos + static_cast<int>(len) + tail;
  if (new_size > old_size) Resize(new_size);
  std::memmove(data + pos + len, data + end, static_cast<size_t>(tail));
  std::memcpy(data + pos, str, len);
  if (new_size < old_size) Resize(new_size);
}

int Filebuf::Trim(int n) {
  if (n < 0 || n > size) FATAL_ASSERT("src/filebuf", "trim of %d bytes from %d", n, size);
  if (n > 0) {
    std::memmove(data, data + n, static_cast<size_t>(size - n));
    size -= n;
  }
  return size;
}

void Filebuf::Shorten() {
  if (size == 0 || static_cast<unsigned>(size) >= capacity) return;
  data = reallocate_or_die(data, static_cast<unsigned>(size), "Shorten");
  capacity = static_cast<unsigned>(size);
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
  auto copy = std::make_unique<Filebuf>();
  if (size == 0) {
    putlog(LOG_ERROR, "duplicated a 0 size Filebuf");
    return copy;
  }
  copy->data = reallocate_or_die(nullptr, static_cast<unsigned>(size), "Dup");
  std::memcpy(copy->data, data, static_cast<size_t>(size));
  copy->size = size;
  copy->capacity = static_cast<unsigned>(size);
  return copy;
}

void Filebuf::Swap(Filebuf* other) {
  if (other == this) return;
  std::free(data);
  data = nullptr;
  size = 0;
  capacity = 0;
  if (other == nullptr) return;
  data = other->data;
  size = other->size;
  capacity = other->capacity;
  other->data = nullptr;
  other->size = 0;
  other->capacity = 0;
}

char* Filebuf::Release() {
  char* block = data;
  data = nullptr;
  size = 0;
  capacity = 0;
  return block;
}

int Filebuf::Save(int fd) const {
  ssize_t written = write(fd, data ? data : "", static_cast<size_t>(size));
  return written < 0 ? -1 : static_cast<int>(written);
}

int Filebuf::Save(const char* path) const {
  int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int written = Save(fd);
  close(fd);
  return written;
}

int Filebuf::Read(const char* path) {
  int fd = s_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int chunk = options().block_size > 0 ? options().block_size : 8192;
  int appended = 0;
  for (;;) {
    int before = size;
    Resize(before + chunk);
    ssize_t got = read(fd, data + before, static_cast<size_t>(chunk));
    if (got < 0 && errno == EINTR) {
      Resize(before);
      continue;
    }
    Resize(before + (got > 0 ? static_cast<int>(got) : 0));
    if (got <= 0) break;
    appended += static_cast<int>(got);
  }
  close(fd);
  return appended;
}

STACK_T* Filebuf::to_stack() const {
  if (data == nullptr) return nullptr;
  STACK_T* first = nullptr;
  STACK_T* last = nullptr;
  auto append = [&](const char* line, size_t len) {
    auto* node = new STACK_T;
    node->text = static_cast<char*>(std::malloc(len + 1));
    if (node->text == nullptr)
      FATAL_ASSERT("src/filebuf", "Failed to allocate %zu bytes of memory", len + 1);
    std::memcpy(node->text, line, len);
    node->text[len] = '\0';
    node->prev = last;
    if (last != nullptr)
      last->next = node;
    else
      first = node;
    last = node;
  };
  const char* pos = data;
  const char* end = data + size;
  while (pos < end) {
    const char* lf =
        static_cast<const char*>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
    const char* line_end = lf ? lf : end;
    append(pos, static_cast<size_t>(line_end - pos));
    pos = lf ? lf + 1 : end;
  }
  if (first == nullptr) append("", 0);
  return first;
}

int Filebuf::Compress(int gzip) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  if (data != nullptr) Shorten();

  uLong input_size = static_cast<uLong>(size);
  ZlibOutput out(deflateBound(&stream, input_size) + kGzipHeaderSize + kGzipTrailerSize);
  if (gzip) {
    static constexpr unsigned char kHeader[kGzipHeaderSize] = {0x1f, 0x8b, 0x08, 0, 0,
                                                               0,    0,    0,    0, 0x03};
    out.append(kHeader, sizeof kHeader);
  }
  stream.next_in = reinterpret_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  int rc = zlib_drive(
      stream, out, [&](int flush) { return deflate(&stream, flush); }, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) {
    zlib_error(rc);
    return 0;
  }
  if (gzip) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    out.append_le32(crc);
    out.append_le32(input_size);
  }
  out.hand_to(*this);
  return 1;
}

int Filebuf::Uncompress(int gzip, size_t max_size) {
  return inflate_contents(*this, gzip != 0, max_size) == ContentDecoding::decoded ? 1 : 0;
}

const char* Filebuf::EncodeAccepted(std::string_view accept_encoding) {
  int gzip;
  if (accept_encoding_allows(accept_encoding, "gzip"))
    gzip = 1;
  else if (accept_encoding_allows(accept_encoding, "deflate"))
    gzip = 0;
  else
    return nullptr;
  const char* coding = gzip ? "gzip" : "deflate";
  if (!Compress(gzip)) {
    putlog(LOG_REQUEST | LOG_ERROR, "failed to %s encoded file", coding);
    return nullptr;
  }
  putlog(LOG_REQUEST | LOG_DEBUG, "%s encoded file", coding);
  return coding;
}

ContentDecoding Filebuf::DecodeNamed(std::string_view content_encoding, size_t max_size) {
  const std::string shown(content_encoding);
  std::vector<ContentCoding> undo;
  for (std::string_view name : content_codings(content_encoding)) {
    const ContentCoding coding = content_coding_of(name);
    if (coding == ContentCoding::identity) continue;
    if (coding == ContentCoding::other || undo.size() == kStackedCodingsMax) {
      putlog(LOG_REQUEST | LOG_WARNING, "unhandled content encoding: %s", shown.c_str());
      return ContentDecoding::not_decodable;
    }
    undo.push_back(coding);
  }
  // The last coding applied is the first undone. A stack that fails half-way leaves the body
  // as it came, so the original is kept aside while there is more than one layer.
  std::unique_ptr<Filebuf> original = undo.size() > 1 && size > 0 ? Dup() : nullptr;
  for (auto layer = undo.rbegin(); layer != undo.rend(); ++layer) {
    const bool gzip = *layer == ContentCoding::gzip;
    const char* name = gzip ? "gzip" : "deflate";
    const ContentDecoding result = inflate_contents(*this, gzip, max_size);
    if (result != ContentDecoding::decoded) {
      if (result == ContentDecoding::damaged)
        putlog(LOG_REQUEST | LOG_ERROR, "failed to decompress %s encoded content", name);
      if (original != nullptr) Swap(original.get());
      return result;
    }
    putlog(LOG_REQUEST | LOG_DEBUG, "decompressed %s encoded file", name);
  }
  return ContentDecoding::decoded;
}
