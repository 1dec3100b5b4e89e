#include "base/filebuf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/mem.h"
#include "core/options.h"
#include "harness.h"

namespace {

constexpr unsigned kStep = 65536;

// Bytes that do not compress: the encoder must still round-trip them.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 987654321;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

// A gzip member written by zlib itself with the given header, so the
// decoder is checked against an independent encoder.
std::string zlib_gzip(const std::string& plain, gz_header* header) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (header != nullptr) {
    EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
  }
  std::string out(deflateBound(&zs, plain.size()) + 512, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Decodes with zlib directly (window bits choose raw, zlib or gzip).
bool zlib_inflate(const std::string& coded, int window_bits, std::string* plain) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  zs.avail_in = static_cast<uInt>(coded.size());
  plain->clear();
  char chunk[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    plain->append(chunk, sizeof chunk - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::string zlib_wrapped(const std::string& plain) {
  uLongf len = compressBound(plain.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(plain.data()),
           plain.size());
  out.resize(len);
  return out;
}

TEST(Filebuf, NewBufferIsEmpty) {
  Filebuf buf;
  EXPECT_EQ(buf.size, 0);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_EQ(buf.data, nullptr);
}

TEST(Filebuf, GrowsInWholeStepsWhileAppending) {
  Filebuf buf;
  buf.Add("x", 1);
  EXPECT_EQ(buf.capacity, kStep);
  std::string rest(kStep - 1, 'y');
  buf.Add(rest.data(), static_cast<unsigned>(rest.size()));
  EXPECT_EQ(buf.size, static_cast<int>(kStep));
  EXPECT_EQ(buf.capacity, kStep);
  buf.Add("z", 1);
  EXPECT_EQ(buf.capacity, 2 * kStep);
  EXPECT_EQ(buf.data[0], 'x');
  EXPECT_EQ(buf.data[kStep - 1], 'y');
  EXPECT_EQ(buf.data[kStep], 'z');
}

TEST(Filebuf, ResizeFollowsTheGrowthRule) {
  struct Case {
    int from;
    int to;
    unsigned capacity;
  };
  const Case cases[] = {
      {196608, 1000, kStep},     // too much slack: shrinks
      {196608, 140000, 196608},  // within one step of slack: kept
      {196608, 131072, 196608},  // exactly one step of slack is allowed
      {196608, 131071, 131072},  // one byte more slack shrinks
      {65536, 65537, 131072},    // one byte over grows a whole step
      {1, 65536, kStep},         // fits: kept
      {196608, 0, 196608},       // emptying keeps the block
  };
  for (const auto& c : cases) {
    Filebuf buf;
    buf.Resize(c.from);
    buf.Resize(c.to);
    EXPECT_EQ(buf.size, c.to) << c.from << " -> " << c.to;
    EXPECT_EQ(buf.capacity, c.capacity) << c.from << " -> " << c.to;
  }
}

TEST(Filebuf, ResizeKeepsContentsWhenShrinkingTheBlock) {
  Filebuf buf;
  buf.Resize(196608);
  std::memcpy(buf.data, "keep", 4);
  buf.Resize(4);
  EXPECT_EQ(qvtest::contents(buf), "keep");
}

TEST(Filebuf, AddOfItsOwnBytesSurvivesReallocation) {
  Filebuf buf;
  std::string first = qvtest::sample_text(kStep);
  qvtest::fill(buf, first);
  buf.Add(buf.data, static_cast<unsigned>(buf.size));
  EXPECT_EQ(qvtest::contents(buf), first + first);
}

TEST(Filebuf, AddfCutsOneCallAt16383Characters) {
  Filebuf buf;
  buf.Add("<", 1);
  std::string long_text(20000, 'a');
  buf.Addf("%s", long_text.c_str());
  EXPECT_EQ(buf.size, 1 + 16383);
  buf.Addf("[%d:%s]", 42, "ok");
  EXPECT_EQ(qvtest::contents(buf).substr(16384), "[42:ok]");
}

TEST(Filebuf, ReplaceMovesTheTail) {
  struct Case {
    const char* before;
    int pos;
    int end;
    const char* with;
    const char* after;
  };
  const Case cases[] = {
      {"hello world", 6, 11, "there", "hello there"},
      {"hello world", 0, 5, "hi", "hi world"},
      {"hello world", 5, 5, ",", "hello, world"},
      {"hello world", 0, 11, "", ""},
      {"abc", 3, 3, "def", "abcdef"},
      {"a<b>c", 1, 4, "&lt;b&gt;", "a&lt;b&gt;c"},
  };
  for (const auto& c : cases) {
    Filebuf buf;
    qvtest::fill(buf, c.before);
    buf.Replace(c.pos, c.end, c.with);
    EXPECT_EQ(qvtest::contents(buf), c.after) << c.before;
  }
}

TEST(Filebuf, ReplaceAcrossAStepBoundaryKeepsTheTail) {
  Filebuf buf;
  std::string text = qvtest::sample_text(kStep - 10);
  qvtest::fill(buf, text);
  std::string big(100, '#');
  buf.Replace(5, 6, big.c_str());
  EXPECT_EQ(buf.capacity, 2 * kStep);
  EXPECT_EQ(qvtest::contents(buf), text.substr(0, 5) + big + text.substr(6));
}

TEST(Filebuf, TrimRemovesTheFront) {
  Filebuf buf;
  qvtest::fill(buf, "abcdef");
  EXPECT_EQ(buf.Trim(2), 4);
  EXPECT_EQ(qvtest::contents(buf), "cdef");
  EXPECT_EQ(buf.Trim(0), 4);
  EXPECT_EQ(buf.Trim(4), 0);
  EXPECT_EQ(buf.size, 0);
}

TEST(FilebufDeathTest, OutOfRangePositionsStopTheProcess) {
  EXPECT_EXIT(
      {
        Filebuf buf;
        qvtest::fill(buf, "abc");
        buf.Trim(4);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        Filebuf buf;
        qvtest::fill(buf, "abc");
        buf.Replace(2, 9, "x");
      },
      testing::ExitedWithCode(1), "");
}

TEST(Filebuf, ShortenDropsTheSlack) {
  Filebuf buf;
  qvtest::fill(buf, "twelve bytes");
  buf.Shorten();
  EXPECT_EQ(buf.capacity, 12u);
  EXPECT_EQ(qvtest::contents(buf), "twelve bytes");
  // Growing again follows the step rule from the exact size.
  buf.Add("!", 1);
  EXPECT_EQ(buf.capacity, kStep);

  Filebuf emptied;
  qvtest::fill(emptied, "x");
  emptied.Resize(0);
  emptied.Shorten();
  EXPECT_EQ(emptied.capacity, kStep);
}

TEST(Filebuf, DupCopiesExactly) {
  Filebuf buf;
  qvtest::fill(buf, "copy me");
  auto copy = buf.Dup();
  ASSERT_NE(copy->data, buf.data);
  EXPECT_EQ(qvtest::contents(*copy), "copy me");
  EXPECT_EQ(copy->capacity, 7u);

  Filebuf empty;
  auto none = empty.Dup();
  EXPECT_EQ(none->size, 0);
  EXPECT_EQ(none->data, nullptr);
}

TEST(Filebuf, SwapMovesTheBlock) {
  Filebuf a, b;
  qvtest::fill(a, "old");
  qvtest::fill(b, "new contents");
  char* block = b.data;
  a.Swap(&b);
  EXPECT_EQ(a.data, block);
  EXPECT_EQ(qvtest::contents(a), "new contents");
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0);
  EXPECT_EQ(b.capacity, 0u);

  a.Swap(nullptr);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0);
}

TEST(Filebuf, ReleaseHandsOverTheBlock) {
  Filebuf buf;
  qvtest::fill(buf, "abc");
  buf.Add("", 1);
  char* text = buf.Release();
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(buf.data, nullptr);
  free(text);
}

TEST(Filebuf, SaveAndReadRoundTrip) {
  qvtest::TempDir dir;
  std::string path = dir.file("body");
  std::string text = qvtest::sample_text(100000);
  Filebuf out;
  qvtest::fill(out, text);
  EXPECT_EQ(out.Save(path.c_str()), 100000);

  // A small block size makes the reader loop many times.
  int saved_blocksize = options().block_size;
  options().block_size = 777;
  Filebuf in;
  in.Add("prefix:", 7);
  int got = in.Read(path.c_str());
  options().block_size = saved_blocksize;
  EXPECT_EQ(got, 100000);
  EXPECT_EQ(qvtest::contents(in), "prefix:" + text);
}

TEST(Filebuf, SaveReplacesALongerFile) {
  qvtest::TempDir dir;
  std::string path = dir.write("f", "a much longer old content");
  Filebuf buf;
  qvtest::fill(buf, "short");
  EXPECT_EQ(buf.Save(path.c_str()), 5);
  EXPECT_EQ(qvtest::read_file(path), "short");
}

TEST(Filebuf, FilesThatCannotBeOpened) {
  qvtest::TempDir dir;
  Filebuf buf;
  qvtest::fill(buf, "x");
  EXPECT_EQ(buf.Read(dir.file("missing").c_str()), -1);
  EXPECT_EQ(buf.Save(dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(qvtest::contents(buf), "x");
  Filebuf empty;
  EXPECT_EQ(empty.Read(dir.write("empty", "").c_str()), 0);
}

std::vector<std::string> stack_lines(STACK_T* first) {
  std::vector<std::string> lines;
  const STACK_T* prev = nullptr;
  for (STACK_T* node = first; node != nullptr; node = node->next) {
    EXPECT_EQ(node->prev, prev);
    lines.emplace_back(node->text);
    prev = node;
  }
  return lines;
}

TEST(Filebuf, ToStackSplitsAtLineFeeds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}},     {"a\r\n", {"a\r"}}, {"a\nb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}}, {"\n", {""}},       {"single", {"single"}},
  };
  for (const auto& c : cases) {
    Filebuf buf;
    qvtest::fill(buf, c.bytes);
    STACK_T* first = buf.to_stack();
    EXPECT_EQ(stack_lines(first), c.lines) << c.bytes;
    // Freeing from the last node must still free the whole list.
    STACK_T* last = first;
    while (last->next != nullptr) last = last->next;
    stack_free(last);
  }
}

TEST(Filebuf, ToStackOfEmptyBuffers) {
  Filebuf never;
  EXPECT_EQ(never.to_stack(), nullptr);
  Filebuf emptied;
  qvtest::fill(emptied, "x");
  emptied.Resize(0);
  STACK_T* first = emptied.to_stack();
  EXPECT_EQ(stack_lines(first), std::vector<std::string>{""});
  stack_free(first);
}

TEST(FilebufCoding, RoundTripsInBothModes) {
  const std::string inputs[] = {"", "a", qvtest::sample_text(300000), noise(70000)};
  for (int gzip : {0, 1}) {
    for (const auto& plain : inputs) {
      Filebuf buf;
      qvtest::fill(buf, plain);
      ASSERT_EQ(buf.Compress(gzip), 1);
      EXPECT_EQ(buf.capacity, static_cast<unsigned>(buf.size));
      std::string coded = qvtest::contents(buf);
      // zlib itself must read what we write.
      std::string decoded;
      EXPECT_TRUE(zlib_inflate(coded, gzip ? 16 + MAX_WBITS : -MAX_WBITS, &decoded));
      EXPECT_EQ(decoded, plain);
      ASSERT_EQ(buf.Uncompress(gzip), 1) << "gzip " << gzip << " size " << plain.size();
      EXPECT_EQ(qvtest::contents(buf), plain);
    }
  }
}

TEST(FilebufCoding, GzipOfNothingIsHeaderEmptyStreamAndZeroTrailer) {
  Filebuf buf;
  ASSERT_EQ(buf.Compress(1), 1);
  const unsigned char expected[] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03,  // header
                                    0x03, 0x00,                                // empty stream
                                    0,    0,    0,    0, 0, 0, 0, 0};          // crc, length
  ASSERT_EQ(buf.size, static_cast<int>(sizeof expected));
  EXPECT_EQ(std::memcmp(buf.data, expected, sizeof expected), 0);
  ASSERT_EQ(buf.Uncompress(1), 1);
  EXPECT_EQ(buf.size, 0);
}

TEST(FilebufCoding, GzipTrailerHoldsCrcAndLength) {
  std::string plain = qvtest::sample_text(5000);
  Filebuf buf;
  qvtest::fill(buf, plain);
  ASSERT_EQ(buf.Compress(1), 1);
  auto le32 = [&](int at) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  EXPECT_EQ(le32(buf.size - 8), crc32(0, reinterpret_cast<const Bytef*>(plain.data()), 5000));
  EXPECT_EQ(le32(buf.size - 4), 5000u);
}

TEST(FilebufCoding, DecodesGzipMembersWithOptionalHeaderFields) {
  std::string plain = qvtest::sample_text(20000);
  char name[] = "body.html";
  char comment[] = "made by a test";
  unsigned char extra[] = {'A', 'B', 2, 0, 'x', 'y'};
  struct Case {
    const char* what;
    bool name, comment, extra, hcrc;
  };
  const Case cases[] = {
      {"file name", true, false, false, false},   {"comment", false, true, false, false},
      {"extra field", false, false, true, false}, {"header crc", false, false, false, true},
      {"all of them", true, true, true, true},
  };
  for (const auto& c : cases) {
    gz_header header{};
    header.os = 3;
    if (c.name) header.name = reinterpret_cast<Bytef*>(name);
    if (c.comment) header.comment = reinterpret_cast<Bytef*>(comment);
    if (c.extra) {
      header.extra = extra;
      header.extra_len = sizeof extra;
    }
    header.hcrc = c.hcrc;
    Filebuf buf;
    qvtest::fill(buf, zlib_gzip(plain, &header));
    ASSERT_EQ(buf.Uncompress(1), 1) << c.what;
    EXPECT_EQ(qvtest::contents(buf), plain) << c.what;
  }
}

TEST(FilebufCoding, DecodesConcatenatedGzipMembers) {
  Filebuf buf;
  qvtest::fill(buf, zlib_gzip("first part, ", nullptr) + zlib_gzip("second part", nullptr));
  ASSERT_EQ(buf.Uncompress(1), 1);
  EXPECT_EQ(qvtest::contents(buf), "first part, second part");
}

TEST(FilebufCoding, IgnoresBytesAfterTheGzipMember) {
  Filebuf buf;
  qvtest::fill(buf, zlib_gzip("payload", nullptr) + "\r\n");
  ASSERT_EQ(buf.Uncompress(1), 1);
  EXPECT_EQ(qvtest::contents(buf), "payload");
}

TEST(FilebufCoding, DamagedInputFailsAndLeavesTheContents) {
  std::string plain = qvtest::sample_text(40000);
  std::string good = zlib_gzip(plain, nullptr);
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x55);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    int gzip;
  };
  const Case cases[] = {
      {"crc", flip(good, good.size() - 6), 1},
      {"length", flip(good, good.size() - 2), 1},
      {"magic", flip(good, 0), 1},
      {"truncated gzip", good.substr(0, good.size() / 2), 1},
      {"missing trailer", good.substr(0, good.size() - 8), 1},
      {"too short", good.substr(0, 17), 1},
      {"truncated raw", good.substr(10, (good.size() - 18) / 2), 0},
      {"truncated zlib", zlib_wrapped(plain).substr(0, zlib_wrapped(plain).size() / 2), 0},
      {"zlib with a wrong checksum", flip(zlib_wrapped(plain), zlib_wrapped(plain).size() - 1), 0},
      {"garbage", noise(3000), 0},
  };
  for (const auto& c : cases) {
    Filebuf buf;
    qvtest::fill(buf, c.bytes);
    EXPECT_EQ(buf.Uncompress(c.gzip), 0) << c.what;
    EXPECT_EQ(qvtest::contents(buf), c.bytes) << c.what;
  }
}

TEST(FilebufCoding, DecodingStopsAtItsBoundAndLeavesTheContents) {
  // 4 MiB of zeros: a few KiB coded, a compression bomb for whoever decodes it blindly.
  const std::string plain(4 << 20, '\0');
  for (int gzip : {1, 0}) {
    Filebuf coded;
    qvtest::fill(coded, plain);
    ASSERT_EQ(coded.Compress(gzip), 1);
    const std::string bytes = qvtest::contents(coded);
    ASSERT_LT(bytes.size(), 64u << 10);
    struct Case {
      size_t bound;
      int result;
    };
    for (const Case c : {Case{plain.size() - 1, 0}, Case{64 << 10, 0}, Case{plain.size(), 1}}) {
      SCOPED_TRACE(std::to_string(gzip) + " bound " + std::to_string(c.bound));
      Filebuf buf;
      qvtest::fill(buf, bytes);
      EXPECT_EQ(buf.Uncompress(gzip, c.bound), c.result);
      if (c.result == 1) {
        EXPECT_TRUE(qvtest::contents(buf) == plain);
      } else {
        EXPECT_TRUE(qvtest::contents(buf) == bytes);
      }
    }
  }
}

TEST(FilebufCoding, DeflateDecodesZlibWrappedAndRaw) {
  // HTTP's deflate is the zlib stream; many servers send the raw stream instead. A raw stream
  // whose first two bytes happen to pass the zlib header check must still decode.
  const std::string plain = qvtest::sample_text(10000);
  const std::string member = zlib_gzip(plain, nullptr);
  // A plain gzip member's body (between the 10-byte header and the trailer) is a raw stream.
  const std::string raw = member.substr(10, member.size() - 18);
  // A stored block of 29 bytes that is not the last: its first byte 0x08 and the length's low
  // byte 0x1d pass the zlib header check ((0x08 << 8 | 0x1d) % 31 == 0), yet it is raw.
  const std::string stored_text = "twenty-nine bytes stored here";
  ASSERT_EQ(stored_text.size(), 0x1du);
  std::string lookalike = "\x08";
  lookalike += static_cast<char>(stored_text.size() & 0xff);
  lookalike += '\0';
  lookalike += static_cast<char>(~stored_text.size() & 0xff);
  lookalike += static_cast<char>(0xff);
  lookalike += stored_text;
  lookalike += std::string("\x03\x00", 2);  // the final, empty, fixed-code block
  struct Case {
    const char* what;
    std::string bytes;
    std::string plain;
  };
  const Case cases[] = {
      {"zlib-wrapped", zlib_wrapped(plain), plain},
      {"raw", raw, plain},
      {"raw that looks like a zlib header", lookalike, stored_text},
  };
  for (const auto& c : cases) {
    Filebuf buf;
    qvtest::fill(buf, c.bytes);
    ASSERT_EQ(buf.Uncompress(0), 1) << c.what;
    EXPECT_EQ(qvtest::contents(buf), c.plain) << c.what;
  }
}

TEST(FilebufCoding, EncodeChoosesWhatTheClientAccepts) {
  struct Case {
    const char* accept;
    const char* coding;  // null: left as it is
  };
  const Case cases[] = {
      {"deflate, gzip", "gzip"},
      {"x-gzip", "gzip"},
      {"GZIP;q=0.5", "gzip"},
      {"deflate", "deflate"},
      {"gzip;q=0, deflate", "deflate"},
      {"gzip;q=0.000, deflate;q=0.001", "deflate"},
      {"*", "gzip"},
      {"*;q=0.5, gzip;q=0", "deflate"},
      {"br, identity", nullptr},
      {"gzip;q=0, deflate;q=0", nullptr},
      {"gzip;q=zero", nullptr},
      {"", nullptr},
  };
  std::string plain = qvtest::sample_text(3000);
  for (const auto& c : cases) {
    Filebuf buf;
    qvtest::fill(buf, plain);
    const char* coding = buf.EncodeAccepted(c.accept);
    if (c.coding == nullptr) {
      EXPECT_EQ(coding, nullptr) << c.accept;
      EXPECT_EQ(qvtest::contents(buf), plain);
      continue;
    }
    ASSERT_NE(coding, nullptr) << c.accept;
    EXPECT_STREQ(coding, c.coding);
    std::string decoded;
    EXPECT_TRUE(zlib_inflate(qvtest::contents(buf),
                             std::strcmp(c.coding, "gzip") == 0 ? 16 + MAX_WBITS : -MAX_WBITS,
                             &decoded));
    EXPECT_EQ(decoded, plain) << c.accept;
  }
}

TEST(FilebufCoding, DecodeFollowsTheContentEncoding) {
  const std::string plain = qvtest::sample_text(3000);
  const std::string gz = zlib_gzip(plain, nullptr);
  const std::string zlib = zlib_wrapped(plain);
  const std::string raw = gz.substr(10, gz.size() - 18);
  // deflate applied first, gzip on top of it: undone gzip first.
  const std::string stacked = zlib_gzip(zlib, nullptr);
  struct Case {
    const char* encoding;
    std::string bytes;
    ContentDecoding result;
  };
  const Case cases[] = {
      {"gzip", gz, ContentDecoding::decoded},
      {"X-GZIP", gz, ContentDecoding::decoded},
      {"deflate", zlib, ContentDecoding::decoded},
      {"deflate", raw, ContentDecoding::decoded},
      {"deflate, gzip", stacked, ContentDecoding::decoded},
      {" deflate ,, GZIP ", stacked, ContentDecoding::decoded},
      {"identity", plain, ContentDecoding::decoded},
      {"gzip, identity", gz, ContentDecoding::decoded},
      {"gzip, deflate", stacked, ContentDecoding::damaged},
      {"br", gz, ContentDecoding::not_decodable},
      {"zstd", gz, ContentDecoding::not_decodable},
      {"compress", gz, ContentDecoding::not_decodable},
      {"gzip, br", gz, ContentDecoding::not_decodable},
      {"br, gzip", gz, ContentDecoding::not_decodable},
      {"gzip, gzip, gzip, gzip, gzip", gz, ContentDecoding::not_decodable},
      {"gzip", "not compressed at all, long enough", ContentDecoding::damaged},
      {"deflate", "not compressed at all", ContentDecoding::damaged},
      {"gzip", gz.substr(0, gz.size() / 2), ContentDecoding::damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    Filebuf buf;
    qvtest::fill(buf, c.bytes);
    EXPECT_EQ(buf.DecodeNamed(c.encoding), c.result);
    EXPECT_EQ(qvtest::contents(buf), c.result == ContentDecoding::decoded ? plain : c.bytes);
  }
}

TEST(FilebufCoding, DecodingPastTheBoundIsToldApartFromDamage) {
  const std::string plain(1 << 20, 'x');
  Filebuf buf;
  qvtest::fill(buf, plain);
  ASSERT_EQ(buf.Compress(1), 1);
  const std::string coded = qvtest::contents(buf);
  EXPECT_EQ(buf.DecodeNamed("gzip", plain.size() - 1), ContentDecoding::too_large);
  EXPECT_EQ(qvtest::contents(buf), coded);
  EXPECT_EQ(buf.DecodeNamed("gzip", plain.size()), ContentDecoding::decoded);
  EXPECT_EQ(qvtest::contents(buf), plain);
}

}  // namespace
