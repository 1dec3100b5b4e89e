#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string digest_of(const char* text) {
  char out[MD5_HEX_SIZE];
  md5_string(text, out);
  return out;
}

TEST(Md5, KnownVectors) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_of(c.text), c.hex) << '"' << c.text << '"';
}

TEST(Md5, BufferCoversZeroBytesAndPiecesMatchWhole) {
  const char bytes[] = {'a', '\0', 'b'};
  char whole[MD5_HEX_SIZE], text_only[MD5_HEX_SIZE];
  md5_buffer(bytes, sizeof bytes, whole);
  md5_string(bytes, text_only);  // stops at the zero byte
  EXPECT_STREQ(text_only, "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_STRNE(whole, text_only);

  // A digest fed head and body separately equals the one-shot digest.
  std::string head = "HTTP/1.1 200 OK\r\n\r\n", body(100000, 'x');
  char streamed[MD5_HEX_SIZE], one_shot[MD5_HEX_SIZE];
  Md5 md5;
  md5.update(head);
  md5.update(body.data(), 0);
  md5.update(body);
  md5.hex(streamed);
  std::string all = head + body;
  md5_buffer(all.data(), all.size(), one_shot);
  EXPECT_STREQ(streamed, one_shot);
  EXPECT_EQ(std::string(streamed).size(), 32u);
}

}  // namespace
