#include "support/debug_quote.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessel::support {
namespace {

TEST(DebugQuoted, EscapesPerCodePoint) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"plain phrase", R"("plain phrase")"},
      {"a\"b\\c\nd\re\tf\x01g\x7f", R"("a\"b\\c\nd\re\tf\u{1}g\u{7f}")"},
      {"nul\0here"sv, R"("nul\0here")"},
      // U+0085 and U+009F are C1 controls; U+00A0 and beyond stand as they are.
      {"\xc2\x85|\xc2\x9f|\xc2\xa0|\xe2\x82\xac|\xf0\x9f\x98\x80",
       "\"\\u{85}|\\u{9f}|\xc2\xa0|\xe2\x82\xac|\xf0\x9f\x98\x80\""},
      // Bytes that are no UTF-8 sequence stand alone: a lone continuation
      // byte, a truncated sequence at the end, a lead byte without its tail.
      {"\x80x", "\"\x80x\""},
      {"x\xe2\x82", "\"x\xe2\x82\""},
      {"\xc3(", "\"\xc3(\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

// Input text is quoted whole up to the limit, and cut after that many
// characters, never inside a UTF-8 sequence or an escape, with the whole
// text's length after the closing quote.
TEST(QuotedInput, CutsAfterTheLimitOnACharacterBoundary) {
  constexpr std::size_t kLimit = kQuotedInputCharacters;
  static_assert(kLimit == 256, "the cases below are written for the documented limit");
  const std::string a(kLimit, 'a');
  const std::string a_less_one(kLimit - 1, 'a');
  // Built by appending: GCC 12 warns falsely about operator+ on a temporary.
  const auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
  };
  const std::string e_acute = [] {
    std::string out;
    for (std::size_t i = 0; i < kLimit; ++i) out += "\xc3\xa9";
    return out;
  }();
  struct Case {
    std::string text;
    InputQuote quote;
    std::string quoted;
  };
  const Case cases[] = {
      {"", InputQuote::Debug, R"("")"},
      {"", InputQuote::Backtick, "``"},
      {"Word64", InputQuote::Backtick, "`Word64`"},
      {"x\"y\n", InputQuote::Debug, R"("x\"y\n")"},
      // Exactly at the limit: as the quoting alone shows it.
      {a, InputQuote::Debug, "\"" + a + "\""},
      {a, InputQuote::Backtick, "`" + a + "`"},
      {e_acute, InputQuote::Debug, "\"" + e_acute + "\""},
      // One character over: cut, and the marker counts every character.
      {a + "b", InputQuote::Debug, "\"" + a + "\"\u2026 (257 characters in all)"},
      {a + "b", InputQuote::Backtick, "`" + a + "`\u2026 (257 characters in all)"},
      {e_acute + "\xc3\xa9", InputQuote::Backtick,
       "`" + e_acute + "`\u2026 (257 characters in all)"},
      // The character at the cut is taken whole: a four-byte sequence, an
      // escaped control character, a byte that is no UTF-8 (one character).
      {join({a_less_one, "\xf0\x9f\x98\x80xyz"}), InputQuote::Backtick,
       join({"`", a_less_one, "\xf0\x9f\x98\x80`\u2026 (259 characters in all)"})},
      {join({a_less_one, "\n\n"}), InputQuote::Debug,
       join({"\"", a_less_one, "\\n\"\u2026 (257 characters in all)"})},
      {join({a_less_one, "\x01", std::string(1000, '\xff')}), InputQuote::Debug,
       join({"\"", a_less_one, "\\u{1}\"\u2026 (1256 characters in all)"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_input(c.text, c.quote), c.quoted) << c.text.size() << " bytes";
  }
}

// The quoted text of an input of any length stays within a bound.
TEST(QuotedInput, StaysShortForAnyLength) {
  const std::string huge(5'000'000, '\x1f');
  const std::string quoted = quoted_input(huge, InputQuote::Debug);
  EXPECT_EQ(quoted.size(), 2 + kQuotedInputCharacters * 6 +
                               std::string("\u2026 (5000000 characters in all)").size());
}

}  // namespace
}  // namespace tessel::support
