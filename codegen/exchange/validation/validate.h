#pragma once
// An independent check of a lowered phase against its problem. It trusts none
// of the scheduler's bookkeeping: every tile program is decoded again and the
// activity records are checked against the problem, against each other and
// for completeness. The first violation is reported.
#include <span>
#include <vector>

#include "codegen/exchange/model/model.h"

namespace tessel::codegen::exchange {

// `problem` must have passed the transfer checks of pending_from_problem.
LoweringResult<void> validate_exchange_schedule(uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& result);

namespace detail {

// Whether a send and a receive among one tile's activities overlap in time
// (start to memory end) and touch one memory element of the send's sources.
// `scratch` is reused between tiles.
struct SendReceiveScratch {
  std::vector<const ExchangeActivity*> receives;
  std::vector<uint32_t> reach;
};
bool send_receive_overlap(std::span<const ExchangeScheduleTransfer> transfers,
                          const std::vector<ExchangeActivity>& activities,
                          SendReceiveScratch& scratch);

}  // namespace detail

}  // namespace tessel::codegen::exchange
