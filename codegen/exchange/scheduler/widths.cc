/*
 * Decides, per phase, whether the phase runs with ordinary 32-bit transfers or with paired 64-bit
 * alternatives. `paired_alternative` checks one transfer and builds its paired form, or returns
 * nothing when the transfer is ineligible. `paired_transfer_alternatives` collects one such result
 * per transfer. `select_transfer_widths` schedules the phase both ways and keeps the strictly
 * shorter horizon.
 */
#include "codegen/exchange/scheduler/widths.h"

#include <map>

#include "support/events.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

namespace {

// The alternative of one transfer, or none. Errors that are not about this
// alternative's feasibility fail the whole selection.
LoweringResult<std::optional<PendingTransfer>> paired_alternative(const PendingTransfer& t,
                                                                  const Topology& topology,
                                                                  uint16_t tile_count) {
  // Paired items move two words each, so the count must be even for `t.words / 2` to be exact. For
  // example, 126 words is too short and 257 is odd. A transfer that is already paired has no
  // further alternative.
  if (t.width == ExchangeItemWidth::Paired64 || t.words < 128 || t.words % 2 != 0) {
    return std::nullopt;
  }
  // Every repeat of the source range must start on an 8-byte boundary. For example, 0x104 fails
  // here.
  for (uint32_t s : t.source_addresses) {
    if (s % 8 != 0) return std::nullopt;
  }
  // A failed partner lookup is an error for the whole call, not merely an ineligible transfer. The
  // test with an odd tile count relies on this.
  const uint16_t partner = TESSEL_TRY(topology.paired_logical(t.source));
  // A partner that exists but lies outside this phase's tiles only makes this transfer ineligible.
  if (partner >= tile_count) return std::nullopt;

  // Destinations grouped by partner pair (physical id with bit 1 cleared),
  // visited in ascending key order, each group in transfer order.
  std::map<uint16_t, std::vector<PendingDestination>> groups;
  for (const auto& d : t.destinations) {
    auto physical = topology.physical(d.tile);
    if (!physical) return std::unexpected(ExchangeLoweringError(ExchangeError::tile(d.tile)));
    // Clearing bit 1 of the physical id gives two ids that differ only in that bit the same key.
    // For example, physical 5 and 7 both land under key 5.
    groups[static_cast<uint16_t>(*physical & ~2u)].push_back(d);
  }
  if (groups.empty()) return std::nullopt;
  std::vector<PendingDestination> grouped;
  for (const auto& [key, members] : groups) {
    // A destination without its pair in the transfer, such as a single destination, rules the
    // transfer out.
    if (members.size() != 2) return std::nullopt;
    const auto& [d1, a1] = members[0];
    const auto& [d2, a2] = members[1];
    auto pair = topology.paired_logical(d1);
    // The two members must name each other as paired tiles. Neither may be the source's own
    // partner, and both must share one 8-byte-aligned address.
    if (!pair || *pair != d2 || d1 == partner || d2 == partner || a1 % 8 != 0 || a1 != a2) {
      return std::nullopt;
    }
    grouped.push_back(members[0]);
    grouped.push_back(members[1]);
  }
  std::vector<uint16_t> receivers;
  for (const auto& d : grouped) receivers.push_back(d.tile);
  // The topology must accept this multicast, with the groups' receivers in key order and half as
  // many items.
  if (!topology.paired_multicast(t.source, receivers, t.words / 2)) return std::nullopt;

  // The copy keeps the source, source addresses and word count. Only the destinations, now in
  // group order, the partner and the width change.
  PendingTransfer alternative = t;
  alternative.destinations = std::move(grouped);
  alternative.partner = partner;
  alternative.width = ExchangeItemWidth::Paired64;
  return alternative;
}

}  // namespace

// The result holds one entry per input, in input order. The first error from any transfer aborts
// the whole call.
LoweringResult<std::vector<std::optional<PendingTransfer>>> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const Topology& topology, uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> out;
  out.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    out.push_back(TESSEL_TRY(paired_alternative(t, topology, tile_count)));
  }
  return out;
}

LoweringResult<OptimizedPhase> select_transfer_widths(uint32_t phase, const Topology& topology,
                                                      std::vector<PendingTransfer> transfers,
                                                      uint16_t tile_count) {
  auto alternatives = TESSEL_TRY(paired_transfer_alternatives(transfers, topology, tile_count));
  uint64_t candidates = 0;
  std::vector<PendingTransfer> paired;
  paired.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    auto& alternative = alternatives[i];
    if (alternative) ++candidates;
    // The paired list is built before `transfers` is moved below. Each ineligible transfer is
    // copied unchanged.
    paired.push_back(alternative ? std::move(*alternative) : transfers[i]);
  }
  // With no candidates both lists would be identical, so the phase is scheduled once.
  if (candidates == 0) return optimize_phase(topology, std::move(transfers), tile_count);

  auto ordinary_result = optimize_phase(topology, std::move(transfers), tile_count);
  auto paired_result = optimize_phase(topology, std::move(paired), tile_count);
  constexpr const char* kTarget = "tessel_codegen::exchange";
  if (ordinary_result && paired_result) {
    const uint32_t ordinary_horizon = ordinary_result->scheduled.schedule.horizon;
    const uint32_t paired_horizon = paired_result->scheduled.schedule.horizon;
    // Only a strictly shorter paired horizon wins, so a tie keeps the ordinary schedule.
    const bool use_paired = paired_horizon < ordinary_horizon;
    TESSEL_EVENT(kTarget, "compared ordinary and paired exchange schedules", ("phase", phase),
                 ("candidates", candidates), ("ordinary_horizon", ordinary_horizon),
                 ("paired_horizon", paired_horizon), ("use_paired", use_paired));
    return use_paired ? std::move(paired_result) : std::move(ordinary_result);
  }
  // If only one schedule fails, the other is returned. If both fail, this branch returns the
  // ordinary schedule's error.
  if (!paired_result) {
    TESSEL_EVENT(kTarget, "paired exchange candidate is not encodable", ("phase", phase),
                 ("error", paired_result.error().display()));
    return ordinary_result;
  }
  TESSEL_EVENT(kTarget, "ordinary exchange candidate is not encodable", ("phase", phase),
               ("error", ordinary_result.error().display()));
  return paired_result;
}

}  // namespace tessel::codegen::exchange
