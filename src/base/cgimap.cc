#include "base/cgimap.h"

#include "base/url_coding.h"

void CGIMap::parse(std::string_view text) {
  if (text.size() > CGIMAP_TEXT_MAX) text = text.substr(0, CGIMAP_TEXT_MAX);
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) continue;
    (*this)[url_decode_bytes(piece.substr(0, eq))] = url_decode_bytes(piece.substr(eq + 1));
  }
}
