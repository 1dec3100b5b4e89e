// Feeds arbitrary bytes to the reading of the authentication service's answers. Whatever comes
// back, a user name the proxy would believe is short and free of control bytes, and a challenge
// it would relay is not empty and has a body small enough to skip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth_service.h"
#include "auth/basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const AuthServiceAnswer answer = auth_service_answer_parse(head);
  switch (answer.verdict) {
    case AuthServiceVerdict::authenticated:
      if (answer.status != 200 || answer.value.empty() || answer.value.size() > BASIC_FIELD_MAX)
        __builtin_trap();
      for (char ch : answer.value)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) __builtin_trap();
      break;
    case AuthServiceVerdict::challenge:
      if (answer.status != 407 || answer.value.empty() ||
          answer.body_length > AUTH_SERVICE_BODY_MAX)
        __builtin_trap();
      break;
    default:
      break;
  }
  return 0;
}
