#include "codegen/exchange/scheduler/materialized.h"

#include <algorithm>
#include <limits>

#include "support/checked.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

using tessel::exchange::AssembledMulticast;
using tessel::exchange::ExchangeError;
using tessel::exchange::PhaseTransferTiming;
using tessel::exchange::Row;

namespace {

constexpr uint64_t kMinimumValidationBudget = uint64_t{1} << 29;

// True when the ascending `elements` hold one from `first` to `last`.
bool elements_in_range(std::span<const ExchangeMemoryElement> elements, ExchangeMemoryElement first,
                       ExchangeMemoryElement last) {
  const auto it = std::lower_bound(elements.begin(), elements.end(), first);
  return it != elements.end() && *it <= last;
}

// The first and the last memory element of a payload of `words` words at
// `start`; the payload touches every element in between.
std::pair<ExchangeMemoryElement, ExchangeMemoryElement> span_element_range(uint32_t start,
                                                                           uint32_t words) {
  const ExchangeMemoryElement first = memory_element_of(start);
  ExchangeMemoryElement last = first;
  for_each_span_element(start, words, [&](ExchangeMemoryElement e) {
    last = e;
    return true;
  });
  return {first, last};
}

uint32_t saturating_delay(uint32_t end, uint32_t from) {
  return end > from ? end - from : 0;
}

// What the builder is asked about transfer `t`, routed as `routed`.
tessel::exchange::TransferRequest request_of(const PendingTransfer& t,
                                             const RoutedTransfer& routed) {
  return {.sender = t.source,
          .blocked = routed.blocked,
          .receivers = routed.receivers,
          .rows = routed.rows,
          .shape = routed.shape,
          .count = transfer_cycles(t)};
}

}  // namespace

SchedulingCounters& scheduling_counters() {
  static SchedulingCounters counters;
  return counters;
}

uint64_t MaterializedSchedule::validation_budget(const PlacementCounts& counts) {
  using support::saturating_add;
  using support::saturating_mul;
  uint64_t sum = 0;
  for (std::size_t tile = 0; tile < counts.sends.size(); ++tile) {
    const uint64_t s = counts.sends[tile], d = counts.receives[tile];
    const uint64_t weight =
        saturating_add(saturating_add(s, saturating_mul<uint64_t>(3, d)), uint64_t{1});
    sum = saturating_add(sum, saturating_mul(saturating_add(s, d), weight));
  }
  return std::max(saturating_mul<uint64_t>(4, sum), kMinimumValidationBudget);
}

MaterializedSchedule::MaterializedSchedule(const PhaseInputs& inputs)
    : builder(PhaseProgramBuilder(inputs.problem.tile_count)
                  .with_validation_budget(validation_budget(inputs.counts))),
      free_cycles(inputs.problem.tile_count),
      memory(inputs.problem.tile_count) {
  const PlacementCounts& counts = inputs.counts;
  order.reserve(inputs.transfers.size());
  placements.reserve(inputs.transfers.size());
  // Every per-tile record list gets exactly the room its transfers will
  // fill, where growing by doubling could hold twice that, and two
  // schedules are alive while a candidate is built. The timing log too; the
  // pages of what a schedule never places are never touched.
  for (std::size_t tile = 0; tile < counts.sends.size(); ++tile) {
    memory[tile].reads.reserve(counts.sends[tile]);
    memory[tile].writes.reserve(counts.receives[tile]);
  }
  timing_log_.reserve(counts.logged);
  ++scheduling_counters().materializations;
}

LoweringResult<uint32_t> MaterializedSchedule::append(
    const Topology& topology, const PhaseInputs& inputs, uint64_t index, uint32_t not_before,
    bool incremental, std::vector<TileLastTransfers>& last_transfers) {
  finished_.reset();
  const std::span<const PendingTransfer> transfers = inputs.transfers;
  const PendingTransfer& t = transfers[index];
  if (t.source_elements.empty() || t.words == 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  prefetch_memory_headers(t);

  // The binding endpoint is the busiest one; it names the placement's
  // predecessor on the critical chain.
  uint16_t binding = t.source;
  uint32_t latest = free_cycles[t.source].send_free;
  const auto consider = [&](uint16_t tile, uint32_t cycle) {
    if (cycle > latest || (cycle == latest && tile < binding)) {
      binding = tile;
      latest = cycle;
    }
  };
  if (t.partner) consider(*t.partner, free_cycles[*t.partner].send_free);
  for (const auto& d : t.destinations) consider(d.tile, free_cycles[d.tile].receive_free);
  if (not_before > latest) binding = t.source;
  const bool sends_from_binding = binding == t.source || (t.partner && binding == *t.partner);
  const std::optional<uint64_t> predecessor =
      sends_from_binding ? last_transfers[binding].last_send : last_transfers[binding].last_receive;

  for (const auto& d : t.destinations) {
    if (d.tile == t.source && !loopback_allowed(t.width, t.destinations.size(), t.words,
                                                t.source_elements, d.address)) {
      return std::unexpected(ExchangeLoweringError::invariant(
          "multicast loopback requires separate source and destination memory elements"));
    }
  }
  if (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0)
    return std::unexpected(ExchangeLoweringError::unaligned_payload());

  const RoutedTransfer& routed = *TESSEL_TRY(route(topology, inputs, index));
  const uint32_t offset = TESSEL_TRY(memory_safe_offset(t, routed, not_before, incremental));
  const tessel::exchange::TransferRequest request = request_of(t, routed);
  if (incremental) {
    // The check left the transfer placed at the offset.
    TESSEL_TRY(builder.commit_checked(request, scratch_.timing));
  } else {
    TESSEL_TRY(builder.append_transfer_at(request, offset, scratch_.timing));
  }
  if (index > 0xFFFFFFFFull) return std::unexpected(ExchangeLoweringError::overflow());
  return record_placement(t, index, predecessor, last_transfers);
}

// The transfer's route, assembled into the scratch; the phase's inputs note
// its reach the first time.
LoweringResult<const RoutedTransfer*> MaterializedSchedule::route(const Topology& topology,
                                                                  const PhaseInputs& inputs,
                                                                  uint64_t index) {
  const PendingTransfer& t = inputs.transfers[index];
  TESSEL_TRY(assemble_rows(topology, t, inputs.receive));
  inputs.reaches.note(topology, index, scratch_.routed, transfer_cycles(t));
  return &scratch_.routed;
}

// The route and the patched rows of the transfer, with its receivers and
// blocked tiles, in the scratch; the rows' shape is timed once here.
LoweringResult<void> MaterializedSchedule::assemble_rows(const Topology& topology,
                                                         const PendingTransfer& t,
                                                         const ReceiveConfiguration& receive) {
  RoutedTransfer& r = scratch_.routed;
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  const uint32_t count = transfer_cycles(t);
  r.receivers.clear();
  for (const auto& d : t.destinations) r.receivers.push_back(d.tile);
  r.blocked.clear();

  bool point_to_point = false;
  if (paired) {
    const uint16_t partner = TESSEL_TRY(topology.paired_logical(t.source));
    r.rows = TESSEL_TRY(topology.paired_multicast(t.source, r.receivers, count));
    r.blocked.push_back(partner);
  } else if (t.destinations.size() == 1 && receive.incoming_counts[t.destinations[0].tile] == 1 &&
             receive.incoming_bases[t.destinations[0].tile] == t.destinations[0].address) {
    point_to_point = true;
    const auto assembled =
        TESSEL_TRY(topology.point_to_point(t.source, t.destinations[0].tile, t.words));
    const auto sender_physical = TESSEL_TRY(topology.physical(t.source));
    const auto receiver =
        TESSEL_TRY(tessel::exchange::finalize_point_receiver(assembled.receiver, sender_physical));
    r.rows.sender = assembled.sender;
    r.rows.receivers.assign(1, receiver);
  } else {
    TESSEL_TRY(topology.multicast_into(r.rows, t.source, r.receivers, t.words, 0));
  }

  TESSEL_TRY(tessel::exchange::patch_sender_address(r.rows.sender, t.source_addresses.front()));
  if (!point_to_point) {
    for (std::size_t i = 0; i < t.destinations.size(); ++i) {
      TESSEL_TRY(
          tessel::exchange::patch_receive_pointer(r.rows.receivers[i], t.destinations[i].address));
    }
  }
  r.shape.assign(r.rows);
  return {};
}

// The earliest offset the programs allow, moved on while a memory element
// the transfer reads or writes is still in use by another transfer. Leaves
// the timing at that offset in the scratch and, when incremental, the
// transfer placed there for the append to commit.
LoweringResult<uint32_t> MaterializedSchedule::memory_safe_offset(const PendingTransfer& t,
                                                                  const RoutedTransfer& routed,
                                                                  uint32_t not_before,
                                                                  bool incremental) {
  const tessel::exchange::TransferRequest request = request_of(t, routed);
  PhaseTransferTiming& timing = scratch_.timing;
  prefetch_memory_tails(t);
  while (true) {
    const uint32_t offset = TESSEL_TRY(
        incremental ? builder.place_checked(request, not_before, timing)
                    : builder.earliest_transfer_offset_deferred(request, not_before, &timing));

    uint32_t delay = 0;
    for (const MemoryWrite& w : memory[t.source].writes_ending_after(timing.send_start)) {
      if (w.start < timing.sender_horizon && w.end > timing.send_start &&
          elements_in_range(t.source_elements, MemoryWrite::element(w.first),
                            MemoryWrite::element(w.last))) {
        delay = std::max(delay, saturating_delay(w.end, timing.send_start));
      }
    }
    for (std::size_t i = 0; i < t.destinations.size(); ++i) {
      const auto& d = t.destinations[i];
      const uint32_t from = timing.pointer_cycles[i];
      const uint32_t until = timing.receive_horizons[i];
      const std::span<const MemoryRead> reads = memory[d.tile].reads_ending_after(from);
      if (reads.empty()) continue;
      const auto [first, last] = span_element_range(d.address, t.words);
      for (const MemoryRead& r : reads) {
        if (r.start < until && r.end > from &&
            elements_in_range(r.source_elements(), first, last)) {
          delay = std::max(delay, saturating_delay(r.end, from));
        }
      }
    }
    // The offset is the earliest the programs allow from not_before, so it
    // is also the earliest from itself: searching again from it would find
    // it with the same windows, and the memory rule would agree again.
    if (delay == 0) return offset;
    if (incremental) builder.withdraw_checked();
    auto candidate = support::checked_add(offset, delay);
    if (!candidate) return std::unexpected(ExchangeLoweringError::overflow());
    not_before = *candidate;
  }
}

void MaterializedSchedule::prefetch_memory_headers(const PendingTransfer& t) const {
  __builtin_prefetch(&memory[t.source]);
  for (const auto& d : t.destinations) __builtin_prefetch(&memory[d.tile]);
}

// The last record of each list the rule reads: the walk back from the end
// starts there, and a placement mostly reads only the last few.
void MaterializedSchedule::prefetch_memory_tails(const PendingTransfer& t) const {
  if (const auto& writes = memory[t.source].writes; !writes.empty()) {
    __builtin_prefetch(&writes.back());
  }
  for (const auto& d : t.destinations) {
    if (const auto& reads = memory[d.tile].reads; !reads.empty()) {
      __builtin_prefetch(&reads.back());
    }
  }
}

// Records the placement whose timing the builder left in the scratch and
// returns its finish.
uint32_t MaterializedSchedule::record_placement(const PendingTransfer& t, uint64_t index,
                                                std::optional<uint64_t> predecessor,
                                                std::vector<TileLastTransfers>& last_transfers) {
  const PhaseTransferTiming& timing = scratch_.timing;
  memory[t.source].add_read({.elements = t.source_elements.data(),
                             .element_count = static_cast<uint32_t>(t.source_elements.size()),
                             .start = timing.send_start,
                             .end = timing.sender_horizon});
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    const auto& d = t.destinations[i];
    const auto [first, last] = span_element_range(d.address, t.words);
    memory[d.tile].add_write({MemoryWrite::key(first), MemoryWrite::key(last),
                              timing.pointer_cycles[i], timing.receive_horizons[i]});
  }

  timing_log_.insert(timing_log_.end(),
                     {timing.send_start, timing.send_end, timing.sender_horizon});
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    timing_log_.insert(timing_log_.end(), {timing.pointer_cycles[i], timing.payload_ends[i],
                                           timing.receive_horizons[i]});
  }

  uint32_t finish = timing.send_end;
  for (uint32_t end : timing.payload_ends) finish = std::max(finish, end);

  free_cycles[t.source].send_free = timing.send_end;
  if (t.partner) free_cycles[*t.partner].send_free = timing.sender_horizon;
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    free_cycles[t.destinations[i].tile].receive_free = timing.payload_ends[i];
  }
  if (t.partner) last_transfers[*t.partner].last_send = index;
  last_transfers[t.source].last_send = index;
  for (const auto& d : t.destinations) last_transfers[d.tile].last_receive = index;

  order.push_back(index);
  placements.push_back(TransferPlacement{predecessor, finish});
  ++scheduling_counters().placements;
  return finish;
}

std::vector<std::vector<ExchangeActivity>> MaterializedSchedule::activities(
    std::span<const PendingTransfer> transfers) const {
  std::vector<uint64_t> counts(free_cycles.size(), 0);
  for (const uint64_t index : order) {
    for_each_tile(transfers[index], [&](uint16_t tile) { ++counts[tile]; });
  }
  std::vector<std::vector<ExchangeActivity>> out(free_cycles.size());
  for (std::size_t tile = 0; tile < out.size(); ++tile) out[tile].reserve(counts[tile]);
  const uint32_t* logged = timing_log_.data();
  for (const uint64_t index : order) {
    const PendingTransfer& t = transfers[index];
    const bool paired = t.width == ExchangeItemWidth::Paired64;
    const uint32_t transfer = static_cast<uint32_t>(index);
    const uint16_t destination_count = static_cast<uint16_t>(t.destinations.size());
    const uint32_t first_source = t.source_addresses.front();
    const uint32_t send_start = logged[0], send_end = logged[1], sender_horizon = logged[2];
    logged += 3;
    out[t.source].push_back({transfer, send_start, send_end, sender_horizon, first_source, t.words,
                             destination_count, ExchangeActivityKind::Send, paired});
    if (t.partner) {
      out[*t.partner].push_back({transfer, send_start, sender_horizon, sender_horizon, first_source,
                                 t.words, destination_count, ExchangeActivityKind::PartnerBusy,
                                 true});
    }
    for (const auto& d : t.destinations) {
      out[d.tile].push_back({transfer, logged[0], logged[1], logged[2], d.address, t.words,
                             destination_count, ExchangeActivityKind::Receive, paired});
      logged += 3;
    }
  }
  return out;
}

std::expected<const tessel::exchange::FinishedPhasePrograms*, ExchangeError>
MaterializedSchedule::finished_programs() const {
  if (!finished_) finished_ = TESSEL_TRY(builder.finish());
  return &*finished_;
}

std::expected<void, ExchangeError> MaterializedSchedule::finish_trial() {
  if (finished_) return {};
  finished_ = TESSEL_TRY(builder.finish_and_release_encodings());
  // Placing is over: the memory records, which only placing reads, go while
  // the schedule may still be held beside a candidate for a long time.
  for (TileMemorySchedule& tile : memory) tile = TileMemorySchedule{};
  scratch_ = Scratch{};
  return {};
}

std::expected<tessel::exchange::FinishedPhasePrograms, ExchangeError>
MaterializedSchedule::take_finished_programs() {
  if (!finished_) return builder.finish();
  tessel::exchange::FinishedPhasePrograms out = std::move(*finished_);
  finished_.reset();
  return out;
}

namespace {

// A lower bound of the horizon a schedule reaches once its remaining
// transfers are placed. A tile takes its receives one after the other: a
// receive's stream and its payload begin no earlier than the tile's previous
// stream and payload end, each lasts its transfer's cycles, and the tile
// stays busy at least until both have ended. So the schedule ends no earlier
// than any tile's current stream or payload end plus the cycles of the
// receives it has still to take (a transfer that names a tile twice counted
// once, which only lowers the bound). Each tile's term only grows as its
// receives are placed, so the bound is the largest term seen.
class HorizonBound {
 public:
  HorizonBound(std::span<const PendingTransfer> transfers, uint16_t tile_count)
      : remaining_(tile_count, 0), counted_(tile_count, 0) {
    for (uint64_t i = 0; i < transfers.size(); ++i) {
      for_each_destination_tile(transfers[i], 2 * i + 1, [&](uint16_t tile, uint32_t cycles) {
        remaining_[tile] += cycles;
      });
    }
    for (const uint64_t r : remaining_) bound_ = std::max(bound_, r);
  }

  // After transfer `index` has been placed on `tiles`.
  void placed(const PendingTransfer& t, uint64_t index,
              std::span<const tessel::exchange::TileProgramSchedule> tiles) {
    for_each_destination_tile(t, 2 * index + 2, [&](uint16_t tile, uint32_t cycles) {
      remaining_[tile] -= cycles;
      const auto& state = tiles[tile].receive_state;
      const uint64_t busy = state ? std::max(state->stream_end, state->payload_end) : 0;
      bound_ = std::max(bound_, busy + remaining_[tile]);
    });
  }

  uint64_t value() const { return bound_; }

 private:
  // Calls visit(tile, cycles) once for each distinct destination tile; `pass`
  // is new to every call.
  template <class Visit>
  void for_each_destination_tile(const PendingTransfer& t, uint64_t pass, Visit&& visit) {
    const uint32_t cycles = transfer_cycles(t);
    for (const PendingDestination& d : t.destinations) {
      if (counted_[d.tile] == pass) continue;
      counted_[d.tile] = pass;
      visit(d.tile, cycles);
    }
  }

  std::vector<uint64_t> remaining_;  // per tile: receive cycles of transfers not yet placed
  std::vector<uint64_t> counted_;    // per tile: the pass that last visited it
  uint64_t bound_ = 0;
};

// A finer lower bound of the same horizon from the placements already made
// and the routes of the rest of the order, once every route's reach is known
// (the phase's first schedule routes every transfer). It places the rest in
// its order as far as its receives and its predecessors force: a transfer's
// offset is at least its predecessors' finish and, at each destination, the
// tile's receive end less the destination's reach; its receives then end at
// the offset plus their reach plus its cycles. Everything else the placement
// obeys (the sender, blocked tiles, controls, the memory rule) only moves the
// offset on, so the real receive ends, and with them the horizon, are never
// earlier. Where a multicast waits for its busiest destination, the receives
// still to come on its other destinations start late too, which the per-tile
// bound cannot see.
class ChainBound {
 public:
  ChainBound(uint16_t tile_count, uint64_t transfers) : ends_(tile_count), finish_(transfers) {}

  // The bound once the first `placed` transfers of `order` are placed (with
  // their finishes in `finished`) on `tiles`.
  uint64_t value(const PhaseInputs& inputs, std::span<const uint64_t> order, uint64_t placed,
                 std::span<const std::optional<uint32_t>> finished,
                 std::span<const tessel::exchange::TileProgramSchedule> tiles) {
    uint64_t bound = 0;
    for (std::size_t tile = 0; tile < ends_.size(); ++tile) {
      const auto& state = tiles[tile].receive_state;
      ends_[tile] = state ? std::max(state->stream_end, state->payload_end) : 0;
      bound = std::max(bound, ends_[tile]);
    }
    const std::span<const uint64_t> rest = order.subspan(placed);
    // An order that names no transfer fails when it is placed.
    for (const uint64_t t : rest) {
      if (t >= finish_.size()) return 0;
      finish_[t] = 0;
    }
    for (const uint64_t t : rest) {
      const PendingTransfer& p = inputs.transfers[t];
      const RouteReach reach = inputs.reaches.of(t);
      uint64_t offset = 0;
      for (const uint64_t q : inputs.problem.predecessors[t]) {
        offset = std::max(offset, finished[q] ? uint64_t{*finished[q]} : finish_[q]);
      }
      for (std::size_t i = 0; i < p.destinations.size(); ++i) {
        const uint64_t end = ends_[p.destinations[i].tile];
        if (end > reach.reach[i]) offset = std::max(offset, end - reach.reach[i]);
      }
      const uint64_t cycles = transfer_cycles(p);
      for (std::size_t i = 0; i < p.destinations.size(); ++i) {
        uint64_t& end = ends_[p.destinations[i].tile];
        end = offset + reach.reach[i] + cycles;
        bound = std::max(bound, end);
      }
      finish_[t] = offset + reach.finish;
    }
    return bound;
  }

 private:
  std::vector<uint64_t> ends_;    // per tile: the receive end so far
  std::vector<uint64_t> finish_;  // per transfer of the rest: its finish so far
};

// Places every transfer in `order` into `schedule`, created for the phase,
// and sets its horizon; no trial finish. With a `beat`, placing stops as soon
// as the schedule can no longer end before it, and the result is false: when
// the phase's horizon reaches it (the horizon only grows as transfers are
// placed) or when the remaining receives alone carry a tile to it.
LoweringResult<bool> place_in_order(MaterializedSchedule& schedule, const Topology& topology,
                                    const PhaseInputs& inputs, std::span<const uint64_t> order,
                                    bool incremental, std::optional<uint32_t> beat) {
  const SchedulingProblem& problem = inputs.problem;
  const auto transfers = problem.transfers;
  if (order.size() != transfers.size()) return std::unexpected(ExchangeLoweringError::overflow());
  std::vector<TileLastTransfers> last_transfers(problem.tile_count);
  std::vector<std::optional<uint32_t>> finished(transfers.size());
  std::optional<HorizonBound> bound;
  if (beat) bound.emplace(transfers, problem.tile_count);
  // The finer bound is taken before the first placement and after every
  // quarter of the order: the losing candidates of wide phases nearly all
  // lose before they start, and each reading costs a pass over the rest,
  // which is pure cost where the bound never decides (point-to-point phases).
  std::optional<ChainBound> chain;
  const uint64_t stride = std::max<uint64_t>(1, order.size() / 4);
  if (beat && inputs.reaches.known(topology)) {
    chain.emplace(problem.tile_count, transfers.size());
  }
  uint64_t placed = 0;
  for (uint64_t t : order) {
    // The order is known ahead: the record of the transfer two places on and
    // the lists of the next one are fetched while this one is placed.
    if (const uint64_t i = placed + 2; i < order.size() && order[i] < transfers.size()) {
      prefetch_transfer(transfers[order[i]]);
    }
    if (const uint64_t i = placed + 1; i < order.size() && order[i] < transfers.size()) {
      prefetch_transfer_lists(transfers[order[i]]);
    }
    if (chain && placed % stride == 0 &&
        chain->value(inputs, order, placed, finished, schedule.builder.tiles()) >= *beat) {
      return false;
    }
    ++placed;
    const auto not_topological = [] {
      return std::unexpected(
          ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
    };
    if (t >= transfers.size() || finished[t]) return not_topological();
    uint32_t not_before = 0;
    for (uint64_t p : problem.predecessors[t]) {
      if (!finished[p]) return not_topological();
      not_before = std::max(not_before, *finished[p]);
    }
    finished[t] =
        TESSEL_TRY(schedule.append(topology, inputs, t, not_before, incremental, last_transfers));
    if (!beat) continue;
    const auto tiles = schedule.builder.tiles();
    bool reached = false;
    for_each_tile(transfers[t], [&](uint16_t tile) { reached |= tiles[tile].horizon >= *beat; });
    bound->placed(transfers[t], t, tiles);
    if (reached || bound->value() >= *beat) return false;
  }
  schedule.horizon = schedule.builder.event_cycles();
  return true;
}

}  // namespace

LoweringResult<MaterializedSchedule> materialize_schedule_order(const Topology& topology,
                                                                const PhaseInputs& inputs,
                                                                std::span<const uint64_t> order,
                                                                bool incremental) {
  MaterializedSchedule schedule(inputs);
  TESSEL_TRY(place_in_order(schedule, topology, inputs, order, incremental, std::nullopt));
  TESSEL_TRY(schedule.finish_trial());
  return schedule;
}

std::optional<MaterializedSchedule> materialize_improvement(const Topology& topology,
                                                            const PhaseInputs& inputs,
                                                            std::span<const uint64_t> order,
                                                            uint32_t beat) {
  MaterializedSchedule schedule(inputs);
  const auto placed = place_in_order(schedule, topology, inputs, order, false, beat);
  if (!placed || !*placed || schedule.horizon >= beat || !schedule.finish_trial()) {
    return std::nullopt;
  }
  return schedule;
}

}  // namespace tessel::codegen::exchange
