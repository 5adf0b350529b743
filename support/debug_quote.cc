#include "support/debug_quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace tessel::support {
namespace {

// The code point of the well-formed UTF-8 sequence at text[i] and its length,
// or length 0 when the bytes there are not one.
std::pair<uint32_t, size_t> code_point_at(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t len = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return {0, 0};
  uint32_t cp = b0 & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The length in bytes of the character at text[i].
size_t character_at(std::string_view text, size_t i) {
  return std::max<size_t>(code_point_at(text, i).second, 1);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = code_point_at(text, i);
    if (len == 0) {
      out.push_back(text[i++]);
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string quoted_input(std::string_view text, InputQuote quote) {
  size_t cut = 0;
  size_t characters = 0;
  while (cut < text.size() && characters < kQuotedInputCharacters) {
    cut += character_at(text, cut);
    ++characters;
  }
  const std::string_view shown = text.substr(0, cut);
  std::string out = quote == InputQuote::Debug ? debug_quoted(shown) : fmt::format("`{}`", shown);
  if (cut == text.size()) return out;
  // In characters like the limit, so the marker and the cut agree on units.
  for (size_t i = cut; i < text.size(); i += character_at(text, i)) ++characters;
  out += fmt::format("\u2026 ({} characters in all)", characters);
  return out;
}

}  // namespace tessel::support
