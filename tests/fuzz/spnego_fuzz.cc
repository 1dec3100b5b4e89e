// Feeds arbitrary bytes to the SPNEGO codec as a client's Negotiate token. A token it takes must
// yield a mechToken that lies within the input; wrapping that token as a reply must give a
// NegTokenTarg the init parser recognises as one; nothing may read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "auth/spnego_codec.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> token;
  const int rc = parseNegTokenInit(data, size, token);
  if (rc != 0) {
    require(token.empty());
    return 0;
  }
  require(!token.empty() && token.size() < size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view found(reinterpret_cast<const char*>(token.data()), token.size());
  require(input.find(found) != std::string_view::npos);

  std::vector<unsigned char> reply;
  require(makeNegTokenTarg(token.data(), token.size(), reply) == 0);
  std::vector<unsigned char> again;
  require(parseNegTokenInit(reply.data(), reply.size(), again) == kSpnegoNotInit);
  return 0;
}
