#include "upstream/icp_packet.h"

#include <cstring>

namespace {

constexpr size_t requester_size = 4;

uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

IpAddress read_v4(const uint8_t* p) {
  IpAddress address;
  address.family = AF_INET;
  std::memcpy(address.bytes.data(), p, 4);
  return address;
}

void put_v4(std::vector<uint8_t>& out, const IpAddress& address) {
  const IpAddress plain = address.unmapped();
  if (plain.family == AF_INET)
    out.insert(out.end(), plain.bytes.begin(), plain.bytes.begin() + 4);
  else
    out.insert(out.end(), 4, 0);
}

bool opcode_known(uint8_t value) {
  switch (static_cast<IcpOpcode>(value)) {
    case IcpOpcode::invalid:
    case IcpOpcode::query:
    case IcpOpcode::hit:
    case IcpOpcode::miss:
    case IcpOpcode::err:
    case IcpOpcode::secho:
    case IcpOpcode::decho:
    case IcpOpcode::miss_nofetch:
    case IcpOpcode::denied:
    case IcpOpcode::hit_obj:
      return true;
  }
  return false;
}

constexpr uint8_t kQueryVersion = 2;

// The header with a length field still to be filled by finish().
std::vector<uint8_t> header(IcpOpcode opcode, uint8_t version, uint32_t number,
                            const IpAddress& sender) {
  std::vector<uint8_t> out;
  out.reserve(icp_header_size);
  out.push_back(static_cast<uint8_t>(opcode));
  out.push_back(version);
  put16(out, 0);
  put32(out, number);
  put32(out, 0);  // options: none offered
  put32(out, 0);  // option data
  put_v4(out, sender);
  return out;
}

void finish(std::vector<uint8_t>& out) {
  out[2] = static_cast<uint8_t>(out.size() >> 8);
  out[3] = static_cast<uint8_t>(out.size());
}

}  // namespace

std::optional<IcpPacket> icp_packet_parse(std::span<const uint8_t> datagram) {
  if (datagram.size() < icp_header_size || datagram.size() > icp_max_packet) return std::nullopt;
  const uint8_t* p = datagram.data();
  if (read16(p + 2) != datagram.size()) return std::nullopt;
  if (p[1] != 2 && p[1] != 3) return std::nullopt;
  if (!opcode_known(p[0])) return std::nullopt;

  IcpPacket packet;
  packet.opcode = static_cast<IcpOpcode>(p[0]);
  packet.version = p[1];
  packet.number = read32(p + 4);
  packet.options = read32(p + 8);
  packet.option_data = read32(p + 12);
  packet.sender = read_v4(p + 16);
  packet.payload.assign(p + icp_header_size, p + datagram.size());

  const uint8_t* text = packet.payload.data();
  size_t text_size = packet.payload.size();
  if (packet.opcode == IcpOpcode::query) {
    if (text_size < requester_size + 1) return std::nullopt;
    packet.requester = read_v4(text);
    text += requester_size;
    text_size -= requester_size;
    if (std::memchr(text, 0, text_size) == nullptr) return std::nullopt;
  }
  const void* end = text_size ? std::memchr(text, 0, text_size) : nullptr;
  const size_t url_size =
      end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - text) : text_size;
  packet.url.assign(reinterpret_cast<const char*>(text), url_size);
  return packet;
}

std::vector<uint8_t> icp_query_build(uint32_t number, const IpAddress& sender,
                                     const IpAddress& requester, std::string_view url) {
  if (url.find('\0') != std::string_view::npos ||
      url.size() + 1 > icp_max_packet - icp_header_size - requester_size)
    return {};
  std::vector<uint8_t> out = header(IcpOpcode::query, kQueryVersion, number, sender);
  put_v4(out, requester);
  out.insert(out.end(), url.begin(), url.end());
  out.push_back(0);
  finish(out);
  return out;
}

std::vector<uint8_t> icp_reply_build(const IcpPacket& query, IcpOpcode opcode) {
  std::vector<uint8_t> out = header(opcode, query.version, query.number, query.sender);
  if (opcode != IcpOpcode::invalid) {
    out.insert(out.end(), query.url.begin(), query.url.end());
    out.push_back(0);
  }
  finish(out);
  return out;
}

std::string_view icp_opcode_name(IcpOpcode opcode) {
  switch (opcode) {
    case IcpOpcode::invalid:
      return "ICP_OP_INVALID";
    case IcpOpcode::query:
      return "ICP_OP_QUERY";
    case IcpOpcode::hit:
      return "ICP_OP_HIT";
    case IcpOpcode::miss:
      return "ICP_OP_MISS";
    case IcpOpcode::err:
      return "ICP_OP_ERR";
    case IcpOpcode::secho:
      return "ICP_OP_SECHO";
    case IcpOpcode::decho:
      return "ICP_OP_DECHO";
    case IcpOpcode::miss_nofetch:
      return "ICP_OP_MISS_NOFETCH";
    case IcpOpcode::denied:
      return "ICP_OP_DENIED";
    case IcpOpcode::hit_obj:
      return "ICP_OP_HIT_OBJ";
  }
  return "ICP_OP_UNKNOWN";
}
