#include "codegen/exchange/validation/validate.h"

#include <algorithm>
#include <set>

#include "codegen/exchange/model/pending.h"
#include "exchange/diagnostic.h"
#include "exchange/topology.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

namespace {

using tessel::exchange::Topology;

// Whether the receive writes a memory element that the send reads from any
// of its transfer's source addresses.
bool send_receive_share_element(const ExchangeScheduleTransfer& sent, const ExchangeActivity& send,
                                const ExchangeActivity& receive) {
  return std::any_of(sent.source_addresses.begin(), sent.source_addresses.end(),
                     [&](uint32_t source) {
                       return spans_share_effective_memory_element(source, send.words,
                                                                   receive.address, receive.words);
                     });
}

}  // namespace

namespace detail {

bool send_receive_overlap(std::span<const ExchangeScheduleTransfer> transfers,
                          const std::vector<ExchangeActivity>& activities,
                          SendReceiveScratch& scratch) {
  // The receives by start, and the latest memory end among each prefix: a
  // send meets the receives that start before its memory end, walked back
  // only while one of them can still reach past its start, rather than every
  // receive of the tile: a broadcast tile receives hundreds of transfers for
  // each it sends.
  std::vector<const ExchangeActivity*>& receives = scratch.receives;
  receives.clear();
  for (const ExchangeActivity& a : activities) {
    if (a.kind == ExchangeActivityKind::Receive) receives.push_back(&a);
  }
  if (receives.empty()) return false;
  std::sort(
      receives.begin(), receives.end(),
      [](const ExchangeActivity* a, const ExchangeActivity* b) { return a->start < b->start; });
  scratch.reach.resize(receives.size());
  uint32_t reach = 0;
  for (std::size_t i = 0; i < receives.size(); ++i) {
    reach = std::max(reach, receives[i]->memory_end);
    scratch.reach[i] = reach;
  }
  for (const ExchangeActivity& send : activities) {
    if (send.kind != ExchangeActivityKind::Send) continue;
    const auto starts_in_time = [&](const ExchangeActivity* receive) {
      return receive->start < send.memory_end;
    };
    std::size_t i = static_cast<std::size_t>(
        std::partition_point(receives.begin(), receives.end(), starts_in_time) - receives.begin());
    while (i > 0 && scratch.reach[i - 1] > send.start) {
      const ExchangeActivity& receive = *receives[--i];
      if (send.start < receive.memory_end &&
          send_receive_share_element(transfers[send.transfer], send, receive)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail

namespace {

// What every check of a phase reads: the id its messages name, the
// problem's transfers and the partner table.
struct PhaseUnderCheck {
  uint32_t phase = 0;
  std::span<const ExchangeScheduleTransfer> transfers;
  const Topology& tarn;
};

// How often each transfer was sent, kept its source's partner busy and was
// received at each of its destinations, over the activities of every tile.
class ActivityCounts {
 public:
  explicit ActivityCounts(std::span<const ExchangeScheduleTransfer> transfers)
      : sends_(transfers.size(), 0),
        partner_busy_(transfers.size(), 0),
        receives_(transfers.size()) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      receives_[i].assign(transfers[i].destinations.size(), 0);
    }
  }

  void count_send(uint32_t transfer) { ++sends_[transfer]; }
  void count_partner_busy(uint32_t transfer) { ++partner_busy_[transfer]; }
  void count_receive(uint32_t transfer, std::size_t destination) {
    ++receives_[transfer][destination];
  }

  // Every transfer sent once, its partner busy once when it is paired, and
  // received once at each destination: each rule over every transfer before
  // the next rule.
  LoweringResult<void> check_complete(const PhaseUnderCheck& checked) const {
    for (std::size_t i = 0; i < sends_.size(); ++i) {
      if (sends_[i] != 1) {
        return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
            "phase {} transfer {} has {} send activities", checked.phase, i, sends_[i])));
      }
    }
    for (std::size_t i = 0; i < partner_busy_.size(); ++i) {
      const uint64_t expected = static_cast<uint64_t>(checked.transfers[i].width);
      if (partner_busy_[i] != expected) {
        return std::unexpected(ExchangeLoweringError::invariant(
            fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}",
                        checked.phase, i, partner_busy_[i], expected)));
      }
    }
    for (std::size_t i = 0; i < receives_.size(); ++i) {
      for (uint64_t count : receives_[i]) {
        if (count != 1) {
          return std::unexpected(ExchangeLoweringError::invariant(
              fmt::format("phase {} transfer {} does not have exactly one activity per destination",
                          checked.phase, i)));
        }
      }
    }
    return {};
  }

 private:
  std::vector<uint64_t> sends_;
  std::vector<uint64_t> partner_busy_;
  std::vector<std::vector<uint64_t>> receives_;  // per transfer, per destination
};

// Lists reused from tile to tile.
struct TileScratch {
  std::vector<std::pair<uint32_t, uint32_t>> intervals;
  detail::SendReceiveScratch send_receive;
};

LoweringResult<void> check_phase_id(uint32_t phase, const PhysicalExchangePhase& result) {
  if (result.phase != phase) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase id {} differs from snapshot phase {}", result.phase, phase)));
  }
  return {};
}

LoweringResult<void> check_sequence_lengths(uint16_t tile_count, uint32_t phase,
                                            const PhysicalExchangePhase& result) {
  const std::pair<std::size_t, const char*> lengths[] = {
      {result.active.size(), "active"},
      {result.programs.size(), "programs"},
      {result.incoming_bases.size(), "incoming bases"},
      {result.tile_horizons.size(), "tile horizons"},
      {result.activities.size(), "activities"},
      {result.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [length, name] : lengths) {
    if (length != tile_count) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("phase {} has {} {} entries for {} tiles", phase, length, name, tile_count)));
    }
  }
  return {};
}

LoweringResult<void> check_no_repeat_patches(uint32_t phase, const PhysicalExchangePhase& result) {
  for (const auto& patches : result.repeat_patches) {
    if (!patches.empty()) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("standalone phase {} unexpectedly contains repeat patches", phase)));
    }
  }
  return {};
}

LoweringResult<void> check_phase_horizon(uint32_t phase, const PhysicalExchangePhase& result) {
  uint32_t maximum = 0;
  for (uint32_t horizon : result.tile_horizons) maximum = std::max(maximum, horizon);
  if (result.horizon != maximum) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} horizon {} differs from maximum tile horizon {}", phase,
                    result.horizon, maximum)));
  }
  return {};
}

// The partners of the sources of paired transfers: busy although they may
// have no activity of their own.
LoweringResult<std::set<uint16_t>> paired_partner_tiles(const PhaseUnderCheck& checked) {
  std::set<uint16_t> partners;
  for (const ExchangeScheduleTransfer& transfer : checked.transfers) {
    if (transfer.width == ExchangeItemWidth::Paired64) {
      partners.insert(TESSEL_TRY(checked.tarn.paired_logical(transfer.source)));
    }
  }
  return partners;
}

// The tile's program, decoded again, runs exactly as long as its recorded
// horizon.
LoweringResult<void> check_decoded_horizon(uint32_t tile, const PhaseUnderCheck& checked,
                                           const PhysicalExchangePhase& result) {
  const uint32_t decoded =
      TESSEL_TRY(tessel::exchange::decoded_program_horizon(result.programs[tile]));
  if (decoded != result.tile_horizons[tile]) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} tile {} decoded horizon {} differs from {}", checked.phase, tile,
                    decoded, result.tile_horizons[tile])));
  }
  return {};
}

// A tile is active when it has activities or lends its sender to a paired
// partner, and exactly then has a program that takes time.
LoweringResult<void> check_active_state(uint32_t tile, const PhaseUnderCheck& checked,
                                        const PhysicalExchangePhase& result,
                                        const std::set<uint16_t>& partner_tiles) {
  const bool expected =
      !result.activities[tile].empty() || partner_tiles.contains(static_cast<uint16_t>(tile));
  const bool active = result.active[tile];
  if (active != expected || active != (result.tile_horizons[tile] != 0)) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} tile {} has inconsistent active state", checked.phase, tile)));
  }
  return {};
}

// A receive matches a destination of its transfer on this tile, at its
// address; it is counted there.
LoweringResult<void> check_receive(const ExchangeActivity& activity, uint32_t tile,
                                   const PhaseUnderCheck& checked, ActivityCounts& counts) {
  const auto& destinations = checked.transfers[activity.transfer].destinations;
  const auto found = std::find_if(destinations.begin(), destinations.end(), [&](const auto& d) {
    return d.tile == tile && d.address == activity.address;
  });
  if (found == destinations.end()) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}",
                    checked.phase, activity.transfer, tile)));
  }
  counts.count_receive(activity.transfer, static_cast<std::size_t>(found - destinations.begin()));
  return {};
}

// A send is on its transfer's source, from the first source address.
LoweringResult<void> check_send(const ExchangeActivity& activity, uint32_t tile,
                                const PhaseUnderCheck& checked, ActivityCounts& counts) {
  const ExchangeScheduleTransfer& transfer = checked.transfers[activity.transfer];
  if (tile != transfer.source || activity.address != transfer.source_addresses.front()) {
    return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
        "phase {} transfer {} has a mismatched send activity", checked.phase, activity.transfer)));
  }
  counts.count_send(activity.transfer);
  return {};
}

// A partner-busy activity belongs to a paired transfer and sits on its
// source's partner, at the first source address.
LoweringResult<void> check_partner_busy(const ExchangeActivity& activity, uint32_t tile,
                                        const PhaseUnderCheck& checked, ActivityCounts& counts) {
  const ExchangeScheduleTransfer& transfer = checked.transfers[activity.transfer];
  const auto mismatched = [&] {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} transfer {} has a mismatched partner-busy activity", checked.phase,
                    activity.transfer)));
  };
  if (transfer.width != ExchangeItemWidth::Paired64) return mismatched();
  const uint16_t partner = TESSEL_TRY(checked.tarn.paired_logical(transfer.source));
  if (partner != tile || activity.address != transfer.source_addresses.front()) {
    return mismatched();
  }
  counts.count_partner_busy(activity.transfer);
  return {};
}

// One activity record on its own: its interval within the tile's horizon,
// its transfer and word count, and what its kind must match; it is counted.
// Inline, as it runs once per activity: as a call, its result would go
// through memory every time.
inline LoweringResult<void> check_activity(const ExchangeActivity& activity, uint32_t tile,
                                           uint32_t tile_horizon, const PhaseUnderCheck& checked,
                                           ActivityCounts& counts) {
  if (!(activity.start <= activity.end && activity.end <= activity.memory_end &&
        activity.memory_end <= tile_horizon)) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} tile {} transfer {} has invalid cycle interval", checked.phase, tile,
                    activity.transfer)));
  }
  if (activity.transfer >= checked.transfers.size()) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} tile {} references missing transfer {}", checked.phase, tile,
                    activity.transfer)));
  }
  if (activity.words != checked.transfers[activity.transfer].words) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} tile {} transfer {} has wrong word count", checked.phase, tile,
                    activity.transfer)));
  }
  switch (activity.kind) {
    case ExchangeActivityKind::Receive:
      return check_receive(activity, tile, checked, counts);
    case ExchangeActivityKind::Send:
      return check_send(activity, tile, checked, counts);
    case ExchangeActivityKind::PartnerBusy:
      return check_partner_busy(activity, tile, checked, counts);
  }
  return {};
}

// Sorted (start, end) pairs of one kind must not overlap.
bool bus_intervals_overlap(const std::vector<ExchangeActivity>& activities,
                           ExchangeActivityKind kind,
                           std::vector<std::pair<uint32_t, uint32_t>>& scratch) {
  scratch.clear();
  for (const auto& a : activities) {
    if (a.kind == kind) scratch.emplace_back(a.start, a.end);
  }
  std::sort(scratch.begin(), scratch.end());
  for (std::size_t i = 1; i < scratch.size(); ++i) {
    if (scratch[i].first < scratch[i - 1].second) return true;
  }
  return false;
}

// A borrowed sender is not used by the tile itself (a send or another
// borrowing) at the same time.
bool partner_use_overlaps(const std::vector<ExchangeActivity>& activities) {
  for (const ExchangeActivity& borrowed : activities) {
    if (borrowed.kind != ExchangeActivityKind::PartnerBusy) continue;
    for (const ExchangeActivity& other : activities) {
      if (other.transfer != borrowed.transfer &&
          (other.kind == ExchangeActivityKind::Send ||
           other.kind == ExchangeActivityKind::PartnerBusy) &&
          other.start < borrowed.end && borrowed.start < other.end) {
        return true;
      }
    }
  }
  return false;
}

// The tile's activities against each other: its send bus, then its receive
// bus, its memory elements and its partner's sender.
LoweringResult<void> check_tile_overlaps(uint32_t tile, const PhaseUnderCheck& checked,
                                         const std::vector<ExchangeActivity>& activities,
                                         TileScratch& scratch) {
  for (ExchangeActivityKind kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
    if (bus_intervals_overlap(activities, kind, scratch.intervals)) {
      return std::unexpected(ExchangeLoweringError::invariant(
          fmt::format("phase {} tile {} has overlapping {} bus intervals", checked.phase, tile,
                      activity_kind_name(kind))));
    }
  }
  if (detail::send_receive_overlap(checked.transfers, activities, scratch.send_receive)) {
    return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
        "phase {} tile {} overlaps send/receive access to one SRAM element", checked.phase, tile)));
  }
  if (partner_use_overlaps(activities)) {
    return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
        "phase {} tile {} overlaps borrowed and local transmit intervals", checked.phase, tile)));
  }
  return {};
}

}  // namespace

LoweringResult<void> validate_exchange_schedule(uint16_t tile_count,
                                                const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& result) {
  const PhaseUnderCheck checked{problem.phase, problem.transfers, Topology::tarn()};
  TESSEL_TRY(check_phase_id(checked.phase, result));
  TESSEL_TRY(check_sequence_lengths(tile_count, checked.phase, result));
  TESSEL_TRY(check_no_repeat_patches(checked.phase, result));
  TESSEL_TRY(check_phase_horizon(checked.phase, result));
  const std::set<uint16_t> partner_tiles = TESSEL_TRY(paired_partner_tiles(checked));

  ActivityCounts counts(checked.transfers);
  TileScratch scratch;
  for (uint32_t tile = 0; tile < tile_count; ++tile) {
    TESSEL_TRY(check_decoded_horizon(tile, checked, result));
    TESSEL_TRY(check_active_state(tile, checked, result, partner_tiles));
    const std::vector<ExchangeActivity>& activities = result.activities[tile];
    const uint32_t tile_horizon = result.tile_horizons[tile];
    for (const ExchangeActivity& activity : activities) {
      TESSEL_TRY(check_activity(activity, tile, tile_horizon, checked, counts));
    }
    TESSEL_TRY(check_tile_overlaps(tile, checked, activities, scratch));
  }
  return counts.check_complete(checked);
}

}  // namespace tessel::codegen::exchange
