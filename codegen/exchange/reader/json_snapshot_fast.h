#pragma once
// The snapshot reader's fast path (see snapshot_reader.h). Internal.
#include <cstddef>
#include <optional>

#include "codegen/exchange/model/model.h"

namespace tessel::codegen::exchange::detail {

// The fast decoder reads this many bytes past the end of its text at most,
// which must be there and be zero.
inline constexpr size_t kFastPadding = 64;

// Told how far the fast decoder has come, every few megabytes, so that the
// text behind it can be released and the text ahead of it brought in.
class FastDecodeWindow {
 public:
  // The decoder will never again look before `position`; returns where it
  // should report next.
  virtual const char* advance(const char* position) = 0;

 protected:
  ~FastDecodeWindow() = default;
};

// Decodes data[0, size), followed by kFastPadding zero bytes. Returns nullopt
// whenever it cannot vouch that the streaming decoder would return exactly
// these records; `window` (optional) hears of its progress.
std::optional<ExchangeScheduleSnapshot> fast_decode(const char* data, size_t size,
                                                    FastDecodeWindow* window);

}  // namespace tessel::codegen::exchange::detail
