#pragma once
// Reading a snapshot file as every program of the project does.
#include <expected>
#include <string>

#include "codegen/exchange/model/model.h"
#include "tools/common/run_error.h"

namespace tessel::tools {

// Reads and validates the snapshot at `path`, failing exactly as the bench's
// setup does ("open ...", "parse ..." with their causes, or the validation
// error).
std::expected<codegen::exchange::ExchangeScheduleSnapshot, RunError> read_validated_snapshot(
    const std::string& path);

}  // namespace tessel::tools
