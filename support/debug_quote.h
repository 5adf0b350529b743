#pragma once
// Text as a debug string literal shows it, for error texts that quote a
// phrase or a decoded string: in double quotes, with quotes, backslashes and
// control characters escaped per code point. And input text as an error text
// quotes it: never more than a fixed number of its characters, however long
// the input is, so that a hostile input cannot flood a log or a terminal.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::support {

// `"`, `\`, newline, carriage return and tab as their two-character escapes,
// NUL as \0, every other C0 or C1 control and DEL as \u{hex}; everything else
// as it stands. A byte that does not begin a well-formed UTF-8 sequence is
// kept as it stands.
std::string debug_quoted(std::string_view text);

// The most characters of an input text that an error text quotes. A
// character is a code point, or a byte that begins no UTF-8 sequence.
inline constexpr std::size_t kQuotedInputCharacters = 256;

enum class InputQuote {
  Debug,     // as debug_quoted shows it: "text"
  Backtick,  // between backticks, as it stands: `text`
};

// `text`, a piece of input, as error texts quote it. Up to
// kQuotedInputCharacters characters it is quoted whole, exactly as the
// quoting alone would show it. A longer text is cut after that many
// characters, on a character boundary, so no UTF-8 sequence and no escape is
// ever split, and the closing quote is followed by a marker with the length
// of the whole text: `"aaa…aaa"… (5000000 characters in all)`.
std::string quoted_input(std::string_view text, InputQuote quote);

}  // namespace tessel::support
