#pragma once
// The production entry point: one problem in, one lowered phase out.
#include <cstdint>

#include "codegen/exchange/model/model.h"

namespace tessel::codegen::exchange {

// Pure: equal inputs give equal results.
LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem);

}  // namespace tessel::codegen::exchange
