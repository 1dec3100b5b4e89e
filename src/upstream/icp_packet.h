// The datagrams peers exchange to ask each other about cached objects: reading one from the wire
// with every bound checked, and building the queries and replies this proxy sends. Pure byte
// work with no sockets, no state and no locks, so the query side, the answering thread and the
// fuzzer share exactly one reading of the format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

enum class IcpOpcode : uint8_t {
  invalid = 0,
  query = 1,
  hit = 2,
  miss = 3,
  err = 4,
  secho = 10,
  decho = 11,
  miss_nofetch = 21,
  denied = 22,
  hit_obj = 23,
};

// Every datagram starts with a fixed header of this size.
inline constexpr size_t icp_header_size = 20;
// The largest datagram a peer may send; longer ones are refused, not cut, so a reply never
// answers a URL other than the one asked about.
inline constexpr size_t icp_max_packet = 16384;

struct IcpPacket {
  IcpOpcode opcode = IcpOpcode::invalid;
  uint8_t version = 3;
  uint32_t number = 0;  // host order
  uint32_t options = 0;
  uint32_t option_data = 0;
  IpAddress sender;  // IPv4; 0.0.0.0 when the peer left it out
  // A query's requester address (the client the peer asks for); unset for other opcodes.
  IpAddress requester;
  // The URL a query asks about or a reply answers: the payload's text up to its zero byte (a
  // reply without one gives what there is).
  std::string url;
  // The bytes after the header, as received.
  std::vector<uint8_t> payload;
};

// Reads one whole datagram. Nothing when it is shorter than the header or longer than
// icp_max_packet, when its length field differs from the datagram's length, when its version
// is neither 2 nor 3, when its opcode is not one of IcpOpcode, or when it is a query without a
// requester address followed by a zero-terminated URL.
std::optional<IcpPacket> icp_packet_parse(std::span<const uint8_t> datagram);

// A version 2 query: the version the protocol's definition gives and every peer reads (a peer
// may take a version 3 query for its own older variant and fail on it). Empty when the URL holds a
// zero byte or would make the datagram longer than icp_max_packet. Addresses that are not IPv4
// (after unmapping) are sent as 0.0.0.0.
std::vector<uint8_t> icp_query_build(uint32_t number, const IpAddress& sender,
                                     const IpAddress& requester, std::string_view url);

// The answer to a parsed query: its header with the new opcode and the same number, version and
// sender, and the query's URL without the requester address. INVALID carries no payload.
std::vector<uint8_t> icp_reply_build(const IcpPacket& query, IcpOpcode opcode);

// "ICP_OP_HIT" and the like; "ICP_OP_UNKNOWN" for a value that is not an opcode.
std::string_view icp_opcode_name(IcpOpcode opcode);
