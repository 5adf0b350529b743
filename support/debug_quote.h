#pragma once
// Text as a debug string literal shows it, for error texts that quote a
// phrase or a decoded string: in double quotes, with quotes, backslashes and
// control characters escaped per code point.
#include <string>
#include <string_view>

namespace tessel::support {

// `"`, `\`, newline, carriage return and tab as their two-character escapes,
// NUL as \0, every other C0 or C1 control and DEL as \u{hex}; everything else
// as it stands. A byte that does not begin a well-formed UTF-8 sequence is
// kept as it stands.
std::string debug_quoted(std::string_view text);

}  // namespace tessel::support
