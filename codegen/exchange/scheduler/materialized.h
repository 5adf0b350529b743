#pragma once
// MaterializedSchedule: a phase schedule being turned into real tile
// programs. Transfers are appended one at a time in the caller's order; each
// append chooses the route, finds the earliest cycle at which the transfer
// fits the programs already built and touches no memory element another
// transfer is using at the same time, places it through the program builder
// and records its memory accesses, free cycles, placement and timings.
//
// Appends only add. A schedule whose append failed must not be used further.
// Cost: per-tile state is flat; the memory rule scans, on the tiles the
// transfer involves, only the accesses that may still reach it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/model/model.h"
#include "codegen/exchange/model/pending.h"
#include "codegen/exchange/scheduler/phase_inputs.h"
#include "exchange/builder.h"
#include "exchange/topology.h"

namespace tessel::codegen::exchange {

using tessel::exchange::PhaseProgramBuilder;
using tessel::exchange::Topology;

// An outgoing send reads the source elements of its transfer; they are not
// copied per access (a Repeat-heavy transfer has very many), but pointed at,
// so that the memory rule need not read the sending transfer's record, a
// cache miss of its own on large phases. The phase's inputs own them and
// outlive every placement. Distinct elements are below 2^19 (16 KiB ones
// below 0x80000, 32 KiB ones above), so their count fits in 32 bits.
struct MemoryRead {
  const ExchangeMemoryElement* elements = nullptr;
  uint32_t element_count = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t end_max = 0;  // set by TileMemorySchedule: see there

  std::span<const ExchangeMemoryElement> source_elements() const {
    return {elements, element_count};
  }
};

// An incoming receive writes one contiguous payload, whose elements are every
// element from `first` to `last` in element order, each held as its
// MemoryWrite::key (one record per destination of every transfer, so it is
// kept small).
struct MemoryWrite {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t end_max = 0;  // set by TileMemorySchedule: see there

  // Ordered as the elements are: lower elements first, then by index.
  static constexpr uint32_t key(ExchangeMemoryElement e) {
    return (e.upper ? 0x80000000u : 0u) | e.index;
  }
  static constexpr ExchangeMemoryElement element(uint32_t key) {
    return {(key & 0x80000000u) != 0, key & 0x7fffffffu};
  }
};

// Recorded through add_read and add_write, which set each record's end_max:
// the latest end among the records up to and including it. Placements come
// roughly in time order, so the maxima pass a cycle late in the list and the
// records before that point cannot reach it. The maxima sit in the records,
// not in lists of their own, because both are read and written together at
// the tail, where a tile's lists are cold on large phases: one line each
// rather than two.
struct TileMemorySchedule {
  std::vector<MemoryRead> reads;    // outgoing sends
  std::vector<MemoryWrite> writes;  // incoming receives

  void add_read(MemoryRead r) { add(reads, r); }
  void add_write(MemoryWrite w) { add(writes, w); }
  // The reads (writes) from the first one that may end after `cycle`: every
  // one before it ends at or before it.
  std::span<const MemoryRead> reads_ending_after(uint32_t cycle) const {
    return ending_after(reads, cycle);
  }
  std::span<const MemoryWrite> writes_ending_after(uint32_t cycle) const {
    return ending_after(writes, cycle);
  }

 private:
  template <typename Access>
  static void add(std::vector<Access>& list, Access a) {
    a.end_max = list.empty() ? a.end : std::max(list.back().end_max, a.end);
    list.push_back(a);
  }
  // Walks back from the end: the records that may reach the cycle are the
  // recent few, and the caller reads each of them anyway.
  template <typename Access>
  static std::span<const Access> ending_after(const std::vector<Access>& list, uint32_t cycle) {
    std::size_t i = list.size();
    while (i > 0 && list[i - 1].end_max > cycle) --i;
    return std::span(list).subspan(i);
  }
};

struct TransferPlacement {
  std::optional<uint64_t> predecessor;  // last transfer on the binding endpoint
  uint32_t finish = 0;
};

struct TileLastTransfers {
  std::optional<uint64_t> last_send;
  std::optional<uint64_t> last_receive;
};

struct FreeCycles {
  uint32_t send_free = 0;
  uint32_t receive_free = 0;
};

// Process-wide tallies for measuring the scheduler (one thread): every
// schedule created and every transfer placed, by any strategy.
struct SchedulingCounters {
  uint64_t materializations = 0;
  uint64_t placements = 0;
};
SchedulingCounters& scheduling_counters();

class MaterializedSchedule {
 public:
  // A schedule for the phase's transfers.
  explicit MaterializedSchedule(const PhaseInputs& inputs);

  // Places transfer `index` no earlier than `not_before` and returns its
  // completion cycle.
  LoweringResult<uint32_t> append(const Topology& topology, const PhaseInputs& inputs,
                                  uint64_t index, uint32_t not_before, bool incremental,
                                  std::vector<TileLastTransfers>& last_transfers);

  PhaseProgramBuilder builder;
  std::vector<FreeCycles> free_cycles;
  std::vector<TileMemorySchedule> memory;
  std::vector<uint64_t> order;
  // In placement order, one per entry of `order`, so that each is written
  // beside the last one rather than at its transfer's index, anywhere in an
  // array as long as the phase.
  std::vector<TransferPlacement> placements;
  uint32_t horizon = 0;

  // Every tile's activities, in placement order, from the timings the
  // placements logged; `transfers` are the ones the schedule was built for.
  // Placing only logs the timings: most schedules are candidates that lose
  // or stop early, whose activities nobody reads, and an activity goes to
  // the list of each tile the transfer touches, a cold list apiece.
  std::vector<std::vector<ExchangeActivity>> activities(
      std::span<const PendingTransfer> transfers) const;

  // Validation work units granted to a schedule of transfers so counted.
  static uint64_t validation_budget(const PlacementCounts& counts);

  // The builder's finished programs, computed on first use and kept until
  // the next append: the trial finish of a candidate, the lowering of the
  // chosen schedule and the cache's comparison all read the same result.
  std::expected<const tessel::exchange::FinishedPhasePrograms*, tessel::exchange::ExchangeError>
  finished_programs() const;
  // Finishes a complete schedule and keeps the programs. It ends the
  // schedule's growth: the builder's encodings and the memory records, which
  // only placing reads, are dropped. No append may follow.
  std::expected<void, tessel::exchange::ExchangeError> finish_trial();
  // The finished programs, moved out (the schedule keeps none).
  std::expected<tessel::exchange::FinishedPhasePrograms, tessel::exchange::ExchangeError>
  take_finished_programs();

 private:
  // The steps of append.
  LoweringResult<const RoutedTransfer*> route(const Topology& topology, const PhaseInputs& inputs,
                                              uint64_t index);
  LoweringResult<void> assemble_rows(const Topology& topology, const PendingTransfer& t,
                                     const ReceiveConfiguration& receive);
  LoweringResult<uint32_t> memory_safe_offset(const PendingTransfer& t,
                                              const RoutedTransfer& routed, uint32_t not_before,
                                              bool incremental);
  // Starts fetching the per-tile memory records the memory rule reads for
  // `t`: their headers first, at the start of an append, and once those are
  // in, the tails of their lists, while the offset is searched.
  void prefetch_memory_headers(const PendingTransfer& t) const;
  void prefetch_memory_tails(const PendingTransfer& t) const;
  uint32_t record_placement(const PendingTransfer& t, uint64_t index,
                            std::optional<uint64_t> predecessor,
                            std::vector<TileLastTransfers>& last_transfers);

  // Storage append reuses from one transfer to the next: once the widest
  // transfer has been placed, an append allocates only what it records.
  struct Scratch {
    RoutedTransfer routed;  // when the inputs keep no route for the transfer
    tessel::exchange::PhaseTransferTiming timing;
  };
  Scratch scratch_;
  // Per placement, in order: send start, send end and sender horizon, then
  // per destination its pointer cycle, payload end and receive horizon.
  std::vector<uint32_t> timing_log_;
  mutable std::optional<tessel::exchange::FinishedPhasePrograms> finished_;
};

// Places every transfer in exactly the given order (which must be a
// topological permutation), sets the horizon and trial-encodes the result.
LoweringResult<MaterializedSchedule> materialize_schedule_order(const Topology& topology,
                                                                const PhaseInputs& inputs,
                                                                std::span<const uint64_t> order,
                                                                bool incremental);

// A candidate order of the improvement loop, which keeps only a schedule
// that ends strictly before `beat`: that schedule, trial-encoded, or nullopt
// when it does not end earlier or fails. Placing stops as soon as the
// schedule can no longer end before `beat` (its horizon reaches it, the
// receives a tile has still to take would carry it there, or, in a phase
// with a multicast whose routes' reaches are all known, the rest of the order placed
// as its receives and predecessors force would), so a losing candidate costs
// only its prefix, often nothing.
std::optional<MaterializedSchedule> materialize_improvement(const Topology& topology,
                                                            const PhaseInputs& inputs,
                                                            std::span<const uint64_t> order,
                                                            uint32_t beat);

}  // namespace tessel::codegen::exchange
