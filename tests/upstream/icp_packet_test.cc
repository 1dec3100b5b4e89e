#include "upstream/icp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

IpAddress v4(const char* text) {
  return *IpAddress::parse(text);
}

// A datagram written byte by byte, so the tests do not read the format through the code under
// test. The length field is the real length unless `length` says otherwise.
std::vector<uint8_t> datagram(uint8_t opcode, uint8_t version, const std::vector<uint8_t>& payload,
                              int length = -1) {
  std::vector<uint8_t> out = {opcode, version, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0,
                              0,      0,       0, 0, 0,    0,    10,   1,    2, 3};
  out.insert(out.end(), payload.begin(), payload.end());
  const size_t size = length < 0 ? out.size() : static_cast<size_t>(length);
  out[2] = static_cast<uint8_t>(size >> 8);
  out[3] = static_cast<uint8_t>(size);
  return out;
}

std::vector<uint8_t> bytes(const std::string& text, bool terminated = true) {
  std::vector<uint8_t> out(text.begin(), text.end());
  if (terminated) out.push_back(0);
  return out;
}

std::vector<uint8_t> query_payload(const std::string& url, bool terminated = true) {
  std::vector<uint8_t> out = {127, 0, 0, 9};
  const std::vector<uint8_t> text = bytes(url, terminated);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(IcpPacket, ParsesOnlyWellFormedDatagrams) {
  const std::string url = "http://example.test/a";
  std::vector<uint8_t> largest = datagram(1, 3, query_payload(std::string(16384 - 25, 'x')));
  std::vector<uint8_t> oversized = datagram(1, 3, query_payload(std::string(16384 - 24, 'x')));
  std::vector<uint8_t> short_header = datagram(0, 3, {}, 19);
  short_header.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool accepted;
    IcpOpcode opcode;
    std::string url;
  } cases[] = {
      {"query v3", datagram(1, 3, query_payload(url)), true, IcpOpcode::query, url},
      {"query v2", datagram(1, 2, query_payload(url)), true, IcpOpcode::query, url},
      {"hit", datagram(2, 3, bytes(url)), true, IcpOpcode::hit, url},
      {"miss without terminator", datagram(3, 3, bytes(url, false)), true, IcpOpcode::miss, url},
      {"invalid, header only", datagram(0, 3, {}), true, IcpOpcode::invalid, ""},
      {"hit_obj keeps the url before the object", datagram(23, 3, {'h', 0, 0xff, 0x00, 'z'}), true,
       IcpOpcode::hit_obj, "h"},
      {"query url stops at its first zero", datagram(1, 3, query_payload(std::string("a\0b", 3))),
       true, IcpOpcode::query, "a"},
      {"largest allowed", largest, true, IcpOpcode::query, std::string(16384 - 25, 'x')},
      {"empty", {}, false, IcpOpcode::invalid, ""},
      {"short header", short_header, false, IcpOpcode::invalid, ""},
      {"length field below the datagram", datagram(2, 3, bytes(url), 20), false, IcpOpcode::invalid,
       ""},
      {"length field above the datagram", datagram(2, 3, bytes(url), 200), false,
       IcpOpcode::invalid, ""},
      {"length field zero", datagram(0, 3, {}, 0), false, IcpOpcode::invalid, ""},
      {"oversized", oversized, false, IcpOpcode::invalid, ""},
      {"version 1", datagram(1, 1, query_payload(url)), false, IcpOpcode::invalid, ""},
      {"version 4", datagram(1, 4, query_payload(url)), false, IcpOpcode::invalid, ""},
      {"unknown opcode 5", datagram(5, 3, bytes(url)), false, IcpOpcode::invalid, ""},
      {"unknown opcode 255", datagram(255, 3, bytes(url)), false, IcpOpcode::invalid, ""},
      {"query without terminator", datagram(1, 3, query_payload(url, false)), false,
       IcpOpcode::invalid, ""},
      {"query without payload", datagram(1, 3, {}), false, IcpOpcode::invalid, ""},
      {"query with requester only", datagram(1, 3, {127, 0, 0, 1}), false, IcpOpcode::invalid, ""},
      // The zero must follow the requester address: one inside it does not end a URL.
      {"query with zero only in the requester", datagram(1, 3, {127, 0, 0, 1, 'a'}), false,
       IcpOpcode::invalid, ""},
  };
  for (const auto& c : cases) {
    std::optional<IcpPacket> packet = icp_packet_parse(c.wire);
    ASSERT_EQ(packet.has_value(), c.accepted) << c.name;
    if (!packet) continue;
    EXPECT_EQ(packet->opcode, c.opcode) << c.name;
    EXPECT_EQ(packet->url, c.url) << c.name;
    EXPECT_EQ(packet->number, 0x12345678u) << c.name;
    EXPECT_EQ(packet->sender, v4("10.1.2.3")) << c.name;
    EXPECT_EQ(packet->payload.size(), c.wire.size() - icp_header_size) << c.name;
  }
}

TEST(IcpPacket, QueryIsWrittenInNetworkOrderAndReadsBack) {
  const std::vector<uint8_t> wire =
      icp_query_build(0x01020304, v4("192.0.2.7"), v4("198.51.100.9"), "http://h.test/x");
  // Version 2: Squid 5.7 answers a version 3 query and then dies of it.
  const std::vector<uint8_t> expected_head = {1, 2, 0, 40, 1,   2, 3, 4, 0,   0,  0,   0,
                                              0, 0, 0, 0,  192, 0, 2, 7, 198, 51, 100, 9};
  ASSERT_EQ(wire.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 24), expected_head);
  EXPECT_EQ(wire.back(), 0);

  std::optional<IcpPacket> packet = icp_packet_parse(wire);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->opcode, IcpOpcode::query);
  EXPECT_EQ(packet->version, 2);
  EXPECT_EQ(packet->number, 0x01020304u);
  EXPECT_EQ(packet->sender, v4("192.0.2.7"));
  EXPECT_EQ(packet->requester, v4("198.51.100.9"));
  EXPECT_EQ(packet->url, "http://h.test/x");
}

TEST(IcpPacket, QueryAddressesThatAreNotIpv4) {
  // A client seen through an IPv6 socket as a mapped IPv4 address is still that address; a
  // real IPv6 address has no place in the 4-byte field.
  std::optional<IcpPacket> packet = icp_packet_parse(
      icp_query_build(1, *IpAddress::parse("::ffff:10.9.8.7"), *IpAddress::parse("::1"), "u"));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->sender, v4("10.9.8.7"));
  EXPECT_EQ(packet->requester, v4("0.0.0.0"));
}

TEST(IcpPacket, QueryThatCannotBeSentIsEmpty) {
  const IpAddress any = v4("0.0.0.0");
  EXPECT_TRUE(icp_query_build(1, any, any, std::string("a\0b", 3)).empty());
  EXPECT_TRUE(icp_query_build(1, any, any, std::string(16384 - 24, 'x')).empty());
  EXPECT_EQ(icp_query_build(1, any, any, std::string(16384 - 25, 'x')).size(), icp_max_packet);
}

TEST(IcpPacket, ReplyKeepsTheQueryHeaderAndDropsTheRequester) {
  std::optional<IcpPacket> query =
      icp_packet_parse(datagram(1, 2, query_payload("http://h.test:8080/p")));
  ASSERT_TRUE(query);
  for (IcpOpcode opcode : {IcpOpcode::hit, IcpOpcode::miss}) {
    const std::vector<uint8_t> wire = icp_reply_build(*query, opcode);
    // The query was 20 + 4 + 21 bytes; the answer loses the requester address.
    ASSERT_EQ(wire.size(), 41u) << icp_opcode_name(opcode);
    std::optional<IcpPacket> reply = icp_packet_parse(wire);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, opcode);
    EXPECT_EQ(reply->version, 2);
    EXPECT_EQ(reply->number, 0x12345678u);
    EXPECT_EQ(reply->sender, v4("10.1.2.3"));
    EXPECT_EQ(reply->url, "http://h.test:8080/p");
  }
  const std::vector<uint8_t> invalid = icp_reply_build(*query, IcpOpcode::invalid);
  ASSERT_EQ(invalid.size(), icp_header_size);
  std::optional<IcpPacket> reply = icp_packet_parse(invalid);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, IcpOpcode::invalid);
  EXPECT_EQ(reply->number, 0x12345678u);
}

TEST(IcpPacket, OpcodeNames) {
  struct Case {
    uint8_t value;
    const char* name;
  } cases[] = {{0, "ICP_OP_INVALID"},  {1, "ICP_OP_QUERY"},         {2, "ICP_OP_HIT"},
               {3, "ICP_OP_MISS"},     {4, "ICP_OP_ERR"},           {10, "ICP_OP_SECHO"},
               {11, "ICP_OP_DECHO"},   {21, "ICP_OP_MISS_NOFETCH"}, {22, "ICP_OP_DENIED"},
               {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"},       {255, "ICP_OP_UNKNOWN"}};
  for (const auto& c : cases)
    EXPECT_EQ(icp_opcode_name(static_cast<IcpOpcode>(c.value)), c.name) << int(c.value);
}

}  // namespace
