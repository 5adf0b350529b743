/*
 * Lowers one exchange problem to a physical phase by converting it, checking paired partners,
 * optimizing the converted transfers on their topology and finishing the run.
 */
#include "codegen/exchange/scheduler/driver.h"

#include "codegen/exchange/scheduler/pipeline.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

LoweringResult<PhysicalExchangePhase> schedule_exchange_problem(
    uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  auto converted = TESSEL_TRY(convert_phase(tile_count, problem));
  TESSEL_TRY(check_paired_partners(problem.phase, converted.transfers, tile_count));
  // The partner check reads the converted transfers, so it must run before they are moved into the
  // optimizer.
  auto optimized =
      TESSEL_TRY(optimize_phase(converted.topology, std::move(converted.transfers), tile_count));
  return finish_exchange_run(problem.phase, std::move(optimized));
}

}  // namespace tessel::codegen::exchange
