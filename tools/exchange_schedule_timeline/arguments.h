#pragma once
// The timeline's command line: SNAPSHOT --phase ID -o FILE, with optional
// --tiles and --cycles ranges that zoom the picture, and --explain and
// --explain-json FILE for the critical chain. Same conventions as the
// benchmark: decimal numbers only, --help, --version, exit 2 on usage errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/exchange_schedule_timeline/picture.h"

namespace tessel::timeline {

inline constexpr const char* kTimelineName = "exchange_schedule_timeline";

// "FIRST..LAST" or "FIRST.." (to the end); both numbers decimal.
struct NumberRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;
  friend bool operator==(const NumberRange&, const NumberRange&) = default;
};
std::optional<NumberRange> parse_range(std::string_view text, uint64_t max);

struct TimelineArguments {
  std::string snapshot;
  uint32_t phase = 0;
  std::string output;
  PictureFormat format = PictureFormat::Png;
  std::optional<NumberRange> tiles;   // inclusive
  std::optional<NumberRange> cycles;  // [first, last): `last` is the axis's right end
  // The critical chain explained: as text after the summary, as JSON into a
  // file; either also draws the chain on the picture.
  bool explain = false;
  std::string explain_json;  // empty: none
  bool explaining() const { return explain || !explain_json.empty(); }
};

// The arguments, or the exit status to end with after help, version or a
// usage error has been printed.
std::variant<TimelineArguments, int> parse_timeline_command_line(int argc, const char* const* argv);

}  // namespace tessel::timeline
