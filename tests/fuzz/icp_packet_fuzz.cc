// Feeds arbitrary datagrams to the peer-query reader. An accepted packet must describe the bytes
// it came from (length, version, opcode, a query's terminated URL inside the datagram), and the
// answer built from a query must read back as the same question; nothing may read past the
// datagram or leak.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "upstream/icp_packet.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_reply(const IcpPacket& query) {
  for (IcpOpcode opcode : {IcpOpcode::hit, IcpOpcode::miss, IcpOpcode::invalid}) {
    const std::vector<uint8_t> wire = icp_reply_build(query, opcode);
    require(wire.size() >= icp_header_size && wire.size() <= icp_max_packet);
    std::optional<IcpPacket> reply = icp_packet_parse(wire);
    require(reply.has_value());
    require(reply->opcode == opcode && reply->number == query.number);
    require(reply->version == query.version);
    if (opcode != IcpOpcode::invalid) require(reply->url == query.url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the datagram.
  std::vector<uint8_t> datagram(data, data + size);
  std::optional<IcpPacket> packet = icp_packet_parse(std::span<const uint8_t>(datagram));
  if (!packet) return 0;
  require(size >= icp_header_size && size <= icp_max_packet);
  require(((size_t{data[2]} << 8) | data[3]) == size);
  require(packet->version == 2 || packet->version == 3);
  require(packet->payload.size() == size - icp_header_size);
  require(std::memchr(packet->url.data(), 0, packet->url.size()) == nullptr);
  require(icp_opcode_name(packet->opcode) != "ICP_OP_UNKNOWN");
  if (packet->opcode == IcpOpcode::query) {
    require(packet->url.size() + 5 <= packet->payload.size());
    check_reply(*packet);
    const std::vector<uint8_t> again =
        icp_query_build(packet->number, packet->sender, packet->requester, packet->url);
    std::optional<IcpPacket> reread = icp_packet_parse(again);
    require(reread && reread->url == packet->url && reread->requester == packet->requester);
  }
  return 0;
}
