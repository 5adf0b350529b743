/*
 * Checks how EventFilter reads a TESSEL_LOG setting and how EventLog writes what it lets through.
 * The filter tests parse each setting and query shows() per target, and they also check which
 * directives land in rejected(). The log test points an EventLog at a memory stream, feeds it
 * three events and compares the captured bytes with the exact lines expected. Only events the
 * filter shows may appear, and values needing quotes must come out quoted.
 */
#include "tools/common/event_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tessel::tools {
namespace {

using support::events::Event;

// Each case pairs a TESSEL_LOG setting with targets and whether the filter parsed from it must
// show them; every setting here is expected to parse with no rejected directive.
TEST(EventFilter, DirectivesAndTheirReach) {
  struct Case {
    const char* setting;
    std::vector<std::pair<const char*, bool>> shows;
  };
  const std::vector<Case> cases = {
      {"debug",
       {{"tessel_codegen::exchange", true}, {"tessel_exchange::diagnostic", true}}},
      {"trace", {{"tessel_exchange", true}}},
      {"info", {{"tessel_exchange", false}}},
      // A target covers the targets below it, not those that merely share
      // its first letters.
      {"tessel_codegen::exchange=debug",
       {{"tessel_codegen::exchange", true},
        {"tessel_codegen::exchange::reuse", true},
        {"tessel_codegen::exchanges", false},
        {"tessel_exchange", false}}},
      // The most specific directive decides, wherever it stands.
      {"tessel_exchange=off,debug",
       {{"tessel_exchange", false},
        {"tessel_exchange::diagnostic", false},
        {"tessel_codegen::exchange", true}}},
      {"debug, tessel_exchange=warn, tessel_exchange::diagnostic=trace",
       {{"tessel_exchange", false},
        {"tessel_exchange::diagnostic", true},
        {"tessel_codegen::exchange::reuse", true}}},
      // A later directive for the same target replaces an earlier one.
      {"tessel_exchange=debug,tessel_exchange=off", {{"tessel_exchange", false}}},
      {"", {{"tessel_exchange", false}}},
  };
  // shows_any() is only checked to be true when a listed target is shown; its false cases are the
  // two settings checked after the loop.
  for (const Case& c : cases) {
    const EventFilter f = EventFilter::parse(c.setting);
    EXPECT_TRUE(f.rejected().empty()) << c.setting;
    bool any = false;
    for (const auto& [target, shown] : c.shows) {
      EXPECT_EQ(f.shows(target), shown) << c.setting << " / " << target;
      any |= shown;
    }
    if (any) {
      EXPECT_TRUE(f.shows_any()) << c.setting;
    }
  }
  // "off" hides every target, and a setting whose every directive is at info or error leaves
  // nothing that could be shown.
  EXPECT_FALSE(EventFilter::parse("off").shows_any());
  EXPECT_FALSE(EventFilter::parse("info,tessel_exchange=error").shows_any());
}

// Three directives are set aside: an unknown level alone, a level with an empty target, and a
// known target with an unknown level; they are kept as written and in order, and the understood
// directive after them still applies.
TEST(EventFilter, DirectivesNotUnderstoodAreSetAside) {
  const EventFilter f = EventFilter::parse("verbose,=debug,tessel_exchange=loud,tessel_exchange=debug");
  EXPECT_EQ(f.rejected(), (std::vector<std::string>{"verbose", "=debug", "tessel_exchange=loud"}));
  EXPECT_TRUE(f.shows("tessel_exchange"));
  // No understood directive is a level alone, so targets outside tessel_exchange stay hidden.
  EXPECT_FALSE(f.shows("tessel_codegen::exchange"));
}

TEST(EventLog, OneLinePerShownEvent) {
  char* buffer = nullptr;
  std::size_t size = 0;
  // open_memstream (POSIX) gathers what is written into a heap buffer and updates the buffer
  // pointer and size on flush and close.
  std::FILE* out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  EventLog log(EventFilter::parse("tessel_codegen::exchange=debug"), out);
  log.receive(Event{"tessel_codegen::exchange",
                    "finished incremental instruction-alignment validation",
                    {{"transfers", "12"}, {"elapsed_ms", "3"}, {"success", "true"}}});
  // tessel_exchange is not tessel_codegen::exchange or below it, so this event must write nothing.
  log.receive(Event{"tessel_exchange", "assembled multicast exchange", {{"count", "4"}}});
  // The error value holds spaces and quotes, note is empty and pair holds '=', so all three come
  // out quoted, the inner quotes escaped with backslashes; phase=2 stays bare.
  log.receive(Event{"tessel_codegen::exchange::reuse",
                    "exchange choices require reoptimization after placement",
                    {{"phase", "2"}, {"error", "exchange schedule is not encodable: \"x\""},
                     {"note", ""}, {"pair", "a=b"}}});
  // Closing makes buffer and size final before they are read; the buffer is then the test's to
  // free.
  std::fclose(out);
  const std::string written(buffer, size);
  std::free(buffer);
  EXPECT_EQ(written,
            "[debug] tessel_codegen::exchange: finished incremental instruction-alignment "
            "validation transfers=12 elapsed_ms=3 success=true\n"
            "[debug] tessel_codegen::exchange::reuse: exchange choices require reoptimization "
            "after placement phase=2 error=\"exchange schedule is not encodable: \\\"x\\\"\" "
            "note=\"\" pair=\"a=b\"\n");
}

}  // namespace
}  // namespace tessel::tools
