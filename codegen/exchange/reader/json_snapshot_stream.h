#pragma once
// The authoritative snapshot decoder (see snapshot_reader.h): its result and
// its error texts and positions are the reader's. Internal to the reader.
#include <optional>
#include <string>
#include <string_view>

#include "codegen/exchange/reader/snapshot_reader.h"

namespace tessel::codegen::exchange::detail {

// The error that every text beginning with `prefix` fails with, when the
// bytes of `prefix` already decide it; nullopt when more bytes could still
// change the outcome.
std::optional<std::string> stream_decode_prefix_error(std::string_view prefix);

}  // namespace tessel::codegen::exchange::detail
