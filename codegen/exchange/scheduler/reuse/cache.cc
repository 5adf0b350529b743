/*
 * Reuses each phase's exchange scheduling decisions across compilations. select looks up the
 * phase's recipe and, when the shape fingerprint and transfer count match, replays the recorded
 * widths and placement order through ScheduleRecipe::replay. A failed or mismatching replay falls
 * through to a full width selection, whose widths, order, normalized rows and fingerprint then
 * replace the recipe. schedule_problem wraps select for a captured problem: it converts the
 * problem, selects, rewrites the transfers with the chosen widths and lowers the phase. The recipe
 * map, keyed by phase, is the only state kept between calls.
 */
#include "codegen/exchange/scheduler/reuse/cache.h"

#include "exchange/encoding.h"
#include "support/events.h"
#include "support/result.h"
#include "support/siphash.h"

namespace tessel::codegen::exchange::reuse {

namespace {

constexpr const char* kTarget = "tessel_codegen::exchange::reuse";

}  // namespace

// Each count is hashed before its items, so lists that spread the same tiles differently hash
// apart. Source and destination addresses never enter the hash.
uint64_t shape_fingerprint(std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  support::SipHasher13 h;
  h.write_u16(tile_count);
  h.write_u64(transfers.size());
  for (const PendingTransfer& t : transfers) {
    h.write_u16(t.source);
    h.write_u32(t.words);
    h.write_u64(t.source_addresses.size());
    h.write_u64(t.destinations.size());
    for (const auto& d : t.destinations) h.write_u16(d.tile);
  }
  return h.finish();
}

LoweringResult<std::vector<std::vector<uint32_t>>> normalized_rows(
    const MaterializedSchedule& schedule) {
  const auto* finished = TESSEL_TRY(schedule.finished_programs());
  std::vector<std::vector<uint32_t>> rows;
  rows.reserve(finished->programs.size());
  // A tile without a program is normalized as a lone return word, so recorded and replayed rows
  // stay comparable tile by tile.
  static constexpr uint32_t kIdle[] = {tessel::exchange::kReturnWord};
  for (const auto& program : finished->programs) {
    rows.push_back(tessel::exchange::encoding::normalized_exchange_address_words(
        program ? std::span<const uint32_t>(*program) : std::span<const uint32_t>(kIdle)));
  }
  return rows;
}

std::optional<OptimizedPhase> ScheduleRecipe::replay(uint32_t phase, const Topology& topology,
                                                     std::span<const PendingTransfer> transfers,
                                                     uint16_t tile_count) const {
  // Logs why the replay stopped before giving up; the caller then optimises the phase again.
  const auto abandon = [phase](const ExchangeLoweringError& error) {
    TESSEL_EVENT(kTarget, "exchange choices require reoptimization after placement",
                 ("phase", phase), ("error", error.display()));
    return std::nullopt;
  };
  auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return abandon(alternatives.error());
  std::vector<PendingTransfer> replayed;
  replayed.reserve(transfers.size());
  // widths is indexed by transfer position, and select only calls this when the two counts match.
  // A Word32 transfer replays unchanged; any other width needs a paired alternative, and a missing
  // one ends the replay without an event.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (widths[i] == ExchangeItemWidth::Word32) {
      replayed.push_back(transfers[i]);
    } else if ((*alternatives)[i]) {
      replayed.push_back(std::move(*(*alternatives)[i]));
    } else {
      return std::nullopt;
    }
  }
  auto inputs = PhaseInputs::build(std::move(replayed), tile_count);
  if (!inputs) return abandon(inputs.error());
  auto schedule = materialize_schedule_order(topology, **inputs, order, false);
  // A plain materialization that fails with an is_sendpicp_alignment error is retried once with
  // the last flag set. Any other error, or a second failure, abandons the replay.
  if (!schedule && schedule.error().is_sendpicp_alignment()) {
    schedule = materialize_schedule_order(topology, **inputs, order, true);
  }
  if (!schedule) return abandon(schedule.error());
  (*inputs)->reaches.release();  // nothing is placed after the replay
  auto replayed_rows = normalized_rows(*schedule);
  if (!replayed_rows) return abandon(replayed_rows.error());
  // The acceptance test: the recorded order on relocated addresses must give every tile exactly
  // the recorded program once addresses are cleared.
  if (*replayed_rows != rows) return std::nullopt;

  TESSEL_EVENT(kTarget, "reused exchange optimization after validating relocated rows",
               ("phase", phase));
  const uint32_t horizon = schedule->horizon;
  // The bound is recomputed from the replayed transfers, because paired alternatives may differ
  // from the originals.
  const uint32_t bound = endpoint_work_lower_bound((*inputs)->transfers, tile_count);
  ScheduledPending scheduled{std::move(*schedule), kLabelReused, 0, horizon, bound};
  return OptimizedPhase{std::move(*inputs), std::move(scheduled)};
}

LoweringResult<OptimizedPhase> ExchangeScheduleCache::select(uint32_t phase,
                                                             const Topology& topology,
                                                             std::vector<PendingTransfer> transfers,
                                                             uint16_t tile_count) {
  const uint64_t fingerprint = shape_fingerprint(transfers, tile_count);
  // The fingerprint and the width count must both match. The count check keeps replay's widths[i]
  // in range even when two shapes share a fingerprint.
  if (auto it = recipes_.find(phase); it != recipes_.end() &&
                                      it->second->fingerprint == fingerprint &&
                                      it->second->widths.size() == transfers.size()) {
    if (auto reused = it->second->replay(phase, topology, transfers, tile_count)) {
      return std::move(*reused);
    }
  }
  // Reached when there is no recipe, the shape changed or the replay was rejected. An error here
  // or at normalized_rows returns before the store, so the old recipe stays in place.
  auto result =
      TESSEL_TRY(select_transfer_widths(phase, topology, std::move(transfers), tile_count));
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(result.inputs->transfers.size());
  for (const auto& t : result.inputs->transfers) recipe->widths.push_back(t.width);
  recipe->order = result.scheduled.schedule.order;
  recipe->rows = TESSEL_TRY(normalized_rows(result.scheduled.schedule));
  recipe->fingerprint = fingerprint;
  recipes_[phase] = std::move(recipe);
  return result;
}

LoweringResult<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>>
ExchangeScheduleCache::schedule_problem(uint16_t tile_count,
                                        const ExchangeScheduleProblem& problem) {
  auto converted = TESSEL_TRY(convert_phase(tile_count, problem));
  for (const auto& t : converted.transfers) {
    // Width choice happens here, so a capture that already holds Paired64 transfers is rejected
    // before any selection.
    if (t.width == ExchangeItemWidth::Paired64) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          "width selection requires an ordinary-transfer capture"));
    }
  }
  auto chosen = TESSEL_TRY(
      select(problem.phase, converted.topology, std::move(converted.transfers), tile_count));

  ExchangeScheduleProblem scheduled{problem.phase, {}};
  scheduled.transfers.reserve(chosen.inputs->transfers.size());
  for (const auto& t : chosen.inputs->transfers) {
    // Each transfer is copied with its chosen width, so the rewritten problem records which ones
    // were paired.
    ExchangeScheduleTransfer out{t.source, t.source_addresses, {}, t.words, t.width};
    out.destinations.reserve(t.destinations.size());
    for (const auto& d : t.destinations) out.destinations.push_back({d.tile, d.address});
    scheduled.transfers.push_back(std::move(out));
  }
  // chosen is moved into lowering only after the rewritten problem has been copied out of it.
  auto phase = TESSEL_TRY(finish_exchange_run(problem.phase, std::move(chosen)));
  return std::pair{std::move(scheduled), std::move(phase)};
}

}  // namespace tessel::codegen::exchange::reuse
