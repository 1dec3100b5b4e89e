// Chunked bodies: the chunk-size line, streaming a chunked body re-chunked (or unframed) and
// reading one into a Filebuf.
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "base/compat.h"
#include "base/filebuf.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/transfer_parts.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// One line of the chunk framing. GetLine only reads ahead and never hands its bytes to the
// observers, so the cache sees body bytes only. Returns the line, or false after logging.
bool framing_line(CONNECTION_T* c, Socket* src, const char* src_name, int timeout, char* line,
                  int* len) {
  errno = 0;
  int n = src->GetLine(line, NET_CHUNK_LINE_MAX + 1, line_timeout(timeout), NET_CHUNK_LINE_MAX);
  if (n > 0) {
    *len = n;
    return true;
  }
  if (n < 0 && errno == EMSGSIZE)
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: line longer than %u bytes",
           client_name(c), src_name, NET_CHUNK_LINE_MAX);
  else
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s ended early", client_name(c),
           src_name);
  return false;
}

bool is_line_end(const char* line, int len) {
  return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

class ChunkReader {
 public:
  ChunkReader(CONNECTION_T* c, int direction)
      : c_(c), src_(source_of(c, direction)), name_(source_name(c, direction)) {}

  Socket* source() const { return src_; }

  // The next chunk's size; false (the connection marked failed) on bad framing.
  bool next(uint64_t* size) {
    int len = 0;
    if (!framing_line(c_, src_, name_, c_->ctimeout, line_, &len)) return fail();
    if (!net_chunk_size_parse(line_, static_cast<size_t>(len), size)) {
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: bad chunk size line",
             client_name(c_), name_);
      return fail();
    }
    return true;
  }

  // The line end that must follow a chunk's data.
  bool chunk_end() {
    int len = 0;
    if (!framing_line(c_, src_, name_, c_->timeout, line_, &len)) return fail();
    if (!is_line_end(line_, len)) {
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: no line end after a chunk",
             client_name(c_), name_);
      return fail();
    }
    return true;
  }

  // The trailer lines after the last chunk, up to the empty line; dropped, but read so that
  // the next message on the connection starts where it should.
  bool trailers() {
    unsigned bytes = 0;
    for (;;) {
      int len = 0;
      if (!framing_line(c_, src_, name_, c_->timeout, line_, &len)) return fail();
      if (is_line_end(line_, len)) return true;
      bytes += static_cast<unsigned>(len);
      if (bytes > NET_CHUNK_TRAILER_MAX) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: trailers over %u bytes",
               client_name(c_), name_, NET_CHUNK_TRAILER_MAX);
        return fail();
      }
    }
  }

  bool fail() {
    mark_failed(c_);
    return false;
  }

 private:
  CONNECTION_T* c_;
  Socket* src_;
  const char* name_;
  char line_[NET_CHUNK_LINE_MAX + 1];
};

void send_framing(CONNECTION_T* c, int direction, const char* text, int len) {
  Socket* dst = destination_of(c, direction);
  if (dst != nullptr && !dst->failed) dst->Write(text, len);
}

}  // namespace

bool net_chunk_size_parse(const char* line, size_t len, uint64_t* size) {
  if (line == nullptr) return false;
  size_t i = 0;
  auto blank = [&](size_t at) { return at < len && (line[at] == ' ' || line[at] == '\t'); };
  while (blank(i)) ++i;
  size_t digits_start = i;
  uint64_t value = 0;
  for (; i < len; ++i) {
    char ch = line[i];
    unsigned digit;
    if (ch >= '0' && ch <= '9')
      digit = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      digit = static_cast<unsigned>(ch - 'A' + 10);
    else
      break;
    if (value > (NET_CHUNK_SIZE_MAX - digit) / 16) return false;
    value = value * 16 + digit;
  }
  if (i == digits_start) return false;
  while (blank(i)) ++i;
  if (i < len && line[i] == ';') {
    *size = value;
    return true;
  }
  if (i < len && line[i] == '\r') ++i;
  if (i < len && line[i] == '\n') ++i;
  if (i != len) return false;
  *size = value;
  return true;
}

ssize_t net_transfer_chunked(CONNECTION_T* c, int direction, const ChunkedRest* from, bool unframed,
                             BodyPassage passage) {
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "net_transfer_chunked",
         __LINE__);
  ChunkReader reader(c, direction);
  if (reader.source() == nullptr) {
    reader.fail();
    return 0;
  }
  ssize_t total = 0;
  // A body an earlier read stopped in the middle of goes on with the rest of that chunk.
  bool resumed = from != nullptr && from->more;
  for (;;) {
    uint64_t size = 0;
    if (resumed) {
      size = from->chunk_left;
      resumed = false;
    } else {
      if (!reader.next(&size)) return total;
      if (size == 0) break;
    }
    if (!unframed && size > 0) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(size));
      send_framing(c, direction, head, n);
    }
    while (size > 0) {
      ssize_t piece = static_cast<ssize_t>(std::min(size, TRANSFER_PIECE_MAX));
      ssize_t moved = net_transfer(c, direction, piece, passage);
      total += moved;
      if (moved < piece) return total;  // net_transfer marked the failure
      size -= static_cast<uint64_t>(piece);
    }
    if (!reader.chunk_end()) return total;
    if (!unframed) send_framing(c, direction, "\r\n", 2);
  }
  if (!reader.trailers()) return total;
  if (!unframed) send_framing(c, direction, "0\r\n\r\n", 5);
  if (Socket* dst = destination_of(c, direction)) dst->Flush();
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "net_transfer_chunked",
         __LINE__);
  return total;
}

ssize_t net_filebuf_read_chunked(Filebuf* buf, CONNECTION_T* c, int direction, size_t limit,
                                 ChunkedRest* rest) {
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer",
         "net_filebuf_read_chunked", __LINE__);
  if (rest != nullptr) *rest = ChunkedRest{};
  ChunkReader reader(c, direction);
  if (reader.source() == nullptr) {
    reader.fail();
    return 0;
  }
  const uint64_t cap = std::min<uint64_t>(limit, NET_BODY_HOLD_MAX);
  auto room = [&] { return cap - std::min<uint64_t>(cap, static_cast<uint64_t>(buf->size)); };
  ssize_t total = 0;
  for (;;) {
    uint64_t size = 0;
    if (!reader.next(&size)) return total;
    if (size == 0) break;
    // Checked before a byte is read: the declared size alone must never decide an allocation.
    if (buf != nullptr && rest == nullptr && size > room()) {
      too_large_to_hold(c, direction);
      return total;
    }
    while (size > 0) {
      uint64_t take = std::min(size, TRANSFER_PIECE_MAX);
      if (buf != nullptr) {
        if (room() == 0) {
          if (rest == nullptr) {
            too_large_to_hold(c, direction);
            return total;
          }
          rest->more = true;
          rest->chunk_left = size;
          return total;
        }
        take = std::min(take, room());
      }
      ssize_t piece = static_cast<ssize_t>(take);
      ReadOutcome out = read_into(buf, c, direction, piece);
      total += out.total;
      if (out.total < piece) return total;  // read_into marked the failure
      size -= take;
    }
    if (!reader.chunk_end()) return total;
  }
  if (!reader.trailers()) return total;
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer",
         "net_filebuf_read_chunked", __LINE__, total);
  return total;
}
