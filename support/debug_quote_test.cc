#include "support/debug_quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessel::support
