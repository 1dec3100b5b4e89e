// Base64 in the standard alphabet with padding, as credentials travel in headers.
// No shared state and no locks.
#pragma once

#include <string>
#include <string_view>

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// "Basic " and the Base64 text of user ":" password, the value of an Authorization line; a null
// part counts as empty. The plain pair is wiped before it is freed.
std::string basic_credentials_value(const char* user, const char* password);
// Decodes groups of four characters up to the first group that is not valid Base64 (an
// incomplete group at the end counts as invalid); a group with padding ends the text. The
// bytes decoded before that point are the result.
std::string base64_decode(std::string_view text);
