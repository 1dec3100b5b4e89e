// Base64 in the standard alphabet with padding, as credentials travel in headers.
// No shared state and no locks.
#pragma once

#include <string>
#include <string_view>

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Decodes groups of four characters up to the first group that is not valid Base64 (an
// incomplete group at the end counts as invalid); a group with padding ends the text. The
// bytes decoded before that point are the result.
std::string base64_decode(std::string_view text);
