/*
 * Explains a finished schedule by replaying it transfer by transfer into a fresh phase builder, in
 * the schedule's order, so that every tile's state matches what the schedule saw when each
 * transfer was placed. For each transfer asked about, Replay re-runs the limits of the offset
 * search from the latest finish of its hazard predecessors and records each one that raised the
 * offset as a Wait, with its cause, its tile and the transfer holding that state. critical_chain
 * walks back from the latest-finishing placement through the recorded predecessors.
 * explain_critical_chain explains that chain's transfers and splits the horizon into cycles spent
 * transferring, cycles of waiting by kind, and idle cycles at the end. Each transfer must be
 * routed before its limits are taken or it is placed, because both work on the last routed
 * transfer.
 */
#include "codegen/exchange/analysis/critical_chain.h"

#include <algorithm>
#include <limits>
#include <map>

#include "support/checked.h"
#include "support/result.h"

namespace tessel::codegen::exchange::analysis {

using tessel::exchange::PhaseTransferTiming;
using tessel::exchange::ReceiveRowTiming;
using tessel::exchange::ScheduledReceiverWindow;
using tessel::exchange::SenderRowTiming;
using tessel::exchange::TileProgramSchedule;

// Groups the causes into the three kinds the summary adds up: hazards (a predecessor's finish and
// the memory rule), endpoints (a sending, partner or receiving tile still busy) and encoding
// (clashing receive controls and the final alignment).
WaitKind kind_of(WaitCause cause) {
  switch (cause) {
    case WaitCause::HazardPredecessor:
    case WaitCause::MemoryRule:
      return WaitKind::Hazard;
    case WaitCause::SenderBusy:
    case WaitCause::SenderReserved:
    case WaitCause::PartnerBusy:
    case WaitCause::ReceiverBusy:
      return WaitKind::Endpoint;
    case WaitCause::ReceiveControls:
    case WaitCause::Alignment:
      return WaitKind::Encoding;
  }
  // Reached only for a value outside the enumerators.
  return WaitKind::Encoding;
}

std::string_view cause_name(WaitCause cause) {
  switch (cause) {
    case WaitCause::HazardPredecessor:
      return "hazard predecessor";
    case WaitCause::MemoryRule:
      return "memory rule";
    case WaitCause::SenderBusy:
      return "sender busy";
    case WaitCause::SenderReserved:
      return "sender reserved";
    case WaitCause::PartnerBusy:
      return "partner busy";
    case WaitCause::ReceiverBusy:
      return "receiver busy";
    case WaitCause::ReceiveControls:
      return "receive controls";
    case WaitCause::Alignment:
      return "alignment";
  }
  return "";
}

std::string_view kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::Endpoint:
      return "endpoint";
    case WaitKind::Hazard:
      return "hazard";
    case WaitKind::Encoding:
      return "encoding";
  }
  return "";
}

// Sums the link's waits, which explain_critical_chain has already clipped to the span between the
// cursor and the offset.
uint64_t ChainLink::waited() const {
  uint64_t total = 0;
  for (const Wait& w : waits) total += w.cycles();
  return total;
}

namespace {

// Marks an index that has no place in the order, or a receiver not yet accepted at any offset.
constexpr uint64_t kNoTransfer = std::numeric_limits<uint64_t>::max();

// The limits met so far: `top` is the offset they allow, each one met
// above it raises it and is recorded. A raise by the limit that raised last,
// on the same tile, extends that one (a sender's window pushed past several
// rows is one wait, behind the last of them).
struct Stairs {
  std::vector<Wait> waits;
  uint64_t top = 0;

  void raise(uint64_t to, WaitCause cause, std::optional<uint16_t> tile,
             std::optional<uint64_t> holder) {
    // Raises are monotone: a limit at or below the current top adds no wait.
    if (to <= top) return;
    // Example: a SenderBusy wait on tile 3 from 10 to 20, then another SenderBusy on tile 3 to 35,
    // become one wait from 10 to 35 whose holder is the second row's transfer.
    if (!waits.empty() && waits.back().cause == cause && waits.back().tile == tile) {
      waits.back().until = to;
      waits.back().holder = holder;
    } else {
      waits.push_back(Wait{cause, top, to, tile, holder});
    }
    top = to;
  }
};

// A send's read of its source memory, from its send start to its sender horizon.
struct ReadAccess {
  uint32_t start = 0;
  uint32_t end = 0;
  uint64_t transfer = 0;
};

// A receive's write to a destination, from its pointer to its receive horizon, over the elements
// first to last.
struct WriteAccess {
  uint32_t start = 0;
  uint32_t end = 0;
  ExchangeMemoryElement first;
  ExchangeMemoryElement last;
  uint64_t transfer = 0;
};

// Who stands behind each tile's state in the replayed builder.
struct TileHolders {
  // Keyed by send start, so a builder row found by its start leads back to its transfer, and the
  // largest key gives the last row.
  std::map<uint32_t, uint64_t> rows;  // send start -> transfer
  std::optional<uint64_t> last_receive;
  std::optional<uint64_t> reserved_by;
  std::vector<ReadAccess> reads;
  std::vector<WriteAccess> writes;

  std::optional<uint64_t> row_at(uint32_t start) const {
    const auto it = rows.find(start);
    return it == rows.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::optional<uint64_t> last_row() const {
    return rows.empty() ? std::nullopt : std::optional<uint64_t>(rows.rbegin()->second);
  }
};

// When the walk visits no element, both ends stay the element of `start`.
std::pair<ExchangeMemoryElement, ExchangeMemoryElement> span_range(uint32_t start,
                                                                   uint32_t words) {
  const ExchangeMemoryElement first = memory_element_of(start);
  ExchangeMemoryElement last = first;
  for_each_span_element(start, words, [&](ExchangeMemoryElement e) {
    last = e;
    return true;
  });
  return {first, last};
}

// `elements` must be ascending for lower_bound; true when some element lies in first..last.
bool elements_in_range(std::span<const ExchangeMemoryElement> elements,
                       ExchangeMemoryElement first, ExchangeMemoryElement last) {
  const auto it = std::lower_bound(elements.begin(), elements.end(), first);
  return it != elements.end() && *it <= last;
}

// Whether the receive's controls clash with the tile's own controls or
// sends, as the offset search tests it.
bool receive_conflicts(const TileProgramSchedule& tile, const ReceiveRowTiming& row,
                       const ScheduledReceiverWindow& window) {
  const auto& state = tile.receive_state;
  for (const auto& e : window.events) {
    // Scans the tile's receive events at exactly the window event's cycle, starting from
    // events_before(e.cycle).
    for (uint64_t j = tile.events_before(e.cycle);
         j < tile.receive_events.len() && tile.receive_events[j].cycle == e.cycle; ++j) {
      const auto& x = tile.receive_events[j];
      // An existing event is allowed when the new row supersedes it under the tile's receive
      // state, or when the two kinds may share a cycle.
      const bool allowed = (state && tessel::exchange::superseded_by(x, *state, row, window)) ||
                           tessel::exchange::compatible_simultaneous_events(e.kind, x.kind);
      if (!allowed) return true;
    }
    // Saturating, so an event at cycle 0 tests cycle 0 itself rather than wrapping around.
    const uint32_t before = support::saturating_sub(e.cycle, 1u);
    const uint64_t r = tile.rows_starting_before(before);
    // A sender row starting on the event's cycle or on the one before it clashes with the receive
    // control.
    if (r < tile.sender_rows.len()) {
      const uint32_t start = tile.sender_rows[r].start;
      if (start == e.cycle || start == before) return true;
    }
  }
  return false;
}

uint64_t saturating_sub64(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

class Replay {
 public:
  Replay(const Topology& topology, const PhaseInputs& inputs)
      : topology_(topology),
        inputs_(inputs),
        builder_(inputs.tile_count()),
        holders_(inputs.tile_count()) {}

  // Routes transfer t for the steps below.
  LoweringResult<void> route(uint64_t t) {
    const PendingTransfer& p = inputs_.transfers[t];
    // Overwrites routed_ and relative_, so limits and place always act on the transfer routed
    // last.
    TESSEL_TRY(route_transfer(topology_, p, inputs_.receive, routed_));
    relative_ = TESSEL_TRY(relative_timing(routed_, transfer_cycles(p)));
    return {};
  }
  const RelativeTiming& relative() const { return relative_; }

  // The limits that place the routed transfer t, from `not_before` (its
  // hazard predecessor's finish), stopping once they pass `limit`.
  Stairs limits(uint64_t t, uint64_t not_before, std::optional<uint64_t> predecessor,
                uint64_t limit) const {
    Stairs s;
    s.raise(not_before, WaitCause::HazardPredecessor, std::nullopt, predecessor);
    // The memory rule can push the offset past what the search had cleared, so the search runs
    // again until the rule raises nothing or the offset passes `limit`.
    while (s.top <= limit) {
      search(t, s, limit);
      if (s.top > limit || !memory_rule(t, s)) break;
    }
    return s;
  }

  // Places the routed transfer t at `offset`, as the schedule did.
  LoweringResult<void> place(uint64_t t, uint32_t offset) {
    const PendingTransfer& p = inputs_.transfers[t];
    const tessel::exchange::TransferRequest request{
        p.source, routed_.blocked, routed_.receivers, routed_.rows, routed_.shape,
        transfer_cycles(p)};
    // Every transfer is placed, wanted or not, so the limits of later transfers see its rows,
    // reservations and accesses.
    TESSEL_TRY(builder_.append_transfer_at(request, offset, timing_));
    const PhaseTransferTiming& timing = timing_;
    TileHolders& source = holders_[p.source];
    source.rows[timing.send_start] = t;
    source.reads.push_back({timing.send_start, timing.sender_horizon, t});
    for (const uint16_t b : routed_.blocked) {
      // Only the blocked tile whose reservation ends at this sender horizon names this transfer as
      // its holder.
      if (builder_.tile(b).reserved_until == timing.sender_horizon) holders_[b].reserved_by = t;
    }
    for (std::size_t i = 0; i < p.destinations.size(); ++i) {
      const auto& d = p.destinations[i];
      const auto [first, last] = span_range(d.address, p.words);
      holders_[d.tile].last_receive = t;
      holders_[d.tile].writes.push_back(
          {timing.pointer_cycles[i], timing.receive_horizons[i], first, last, t});
    }
    return {};
  }
  const PhaseTransferTiming& placed_timing() const { return timing_; }

 private:
  // One run of the offset search's passes from s.top.
  void search(uint64_t t, Stairs& s, uint64_t limit) const {
    const PendingTransfer& p = inputs_.transfers[t];
    const uint32_t count = transfer_cycles(p);
    const SenderRowTiming& send = *routed_.shape.sender;
    const auto tiles = builder_.tiles();
    std::vector<uint64_t> accepted(routed_.receivers.size(), kNoTransfer);
    uint64_t lower = s.top;
    while (true) {
      const TileProgramSchedule& source = tiles[p.source];
      // The offset at which the send start reaches the end of the source's reservation; e.g.
      // reserved until 100 with a send start of 28 gives 72.
      s.raise(saturating_sub64(source.reserved_until, send.send_start), WaitCause::SenderReserved,
              p.source, holders_[p.source].reserved_by);
      while (s.top <= limit) {
        const uint64_t start = s.top + send.send_start;
        const uint64_t end = s.top + send.send_end;
        // The send would end beyond 32-bit cycles, so no offset from here can be encoded and the
        // search gives up.
        if (end > std::numeric_limits<uint32_t>::max()) return;
        const auto& rows = source.sender_rows;
        const uint64_t r = source.first_row_ending_after(static_cast<uint32_t>(start));
        // The first row ending after the send start overlaps the send, so the offset moves to
        // where the send starts at that row's end.
        if (r < rows.len() && rows[r].start < end) {
          s.raise(rows[r].end - send.send_start, WaitCause::SenderBusy, p.source,
                  holders_[p.source].row_at(rows[r].start));
          continue;
        }
        if (source.control_at_send_start(static_cast<uint32_t>(start))) {
          const auto clear =
              source.next_send_start_clear_of_controls(static_cast<uint32_t>(start));
          // No later send start clears the controls, so the search stops here.
          if (!clear) return;
          s.raise(s.top + (*clear - start), WaitCause::ReceiveControls, p.source, std::nullopt);
          continue;
        }
        break;
      }
      for (const uint16_t b : routed_.blocked) {
        s.raise(tiles[b].reserved_until, WaitCause::PartnerBusy, b, holders_[b].reserved_by);
        s.raise(tiles[b].sender_rows.last_end(), WaitCause::PartnerBusy, b,
                holders_[b].last_row());
      }
      // Receivers already accepted at this same top are skipped; any raise makes all of them be
      // checked again.
      for (std::size_t k = 0; k < routed_.receivers.size() && s.top <= limit; ++k) {
        if (accepted[k] == s.top) continue;
        const uint16_t receiver = routed_.receivers[k];
        const TileProgramSchedule& tile = tiles[receiver];
        const ReceiveRowTiming& row = *routed_.shape.receivers[k];
        const auto& state = tile.receive_state;
        const auto held = holders_[receiver].last_receive;
        if (state) {
          // Keeps the new stream from beginning before the previous one ended, the format from
          // starting before the previous payload ended unless the state is paired, and the pointer
          // from preceding that payload's end.
          const uint32_t begin = *tessel::exchange::stream_begin(row);
          s.raise(saturating_sub64(state->stream_end, begin), WaitCause::ReceiverBusy, receiver,
                  held);
          if (!state->paired && row.format_start) {
            s.raise(saturating_sub64(state->payload_end, *row.format_start),
                    WaitCause::ReceiverBusy, receiver, held);
          }
          s.raise(saturating_sub64(state->payload_end, *row.pointer), WaitCause::ReceiverBusy,
                  receiver, held);
        }
        ScheduledReceiverWindow window;
        while (s.top <= limit) {
          // A window that cannot be built stops the search at the current top.
          if (!tessel::exchange::scheduled_receive_window_into(
                   row, static_cast<uint32_t>(s.top), count, state, window)) {
            return;
          }
          if (!receive_conflicts(tile, row, window)) break;
          // Each clash moves the offset on by one cycle and tests the window again.
          s.raise(s.top + 1, WaitCause::ReceiveControls, receiver, std::nullopt);
        }
        accepted[k] = s.top;
      }
      // A pass that raised nothing is a fixed point; any raise repeats the pass, since earlier
      // checks may fail at the new top.
      if (s.top == lower || s.top > limit) return;
      lower = s.top;
    }
  }

  // The memory rule at s.top: raises it past the latest end of an access
  // that shares an element and overlaps, and says whether it did.
  bool memory_rule(uint64_t t, Stairs& s) const {
    const PendingTransfer& p = inputs_.transfers[t];
    const RelativeTiming& rel = relative_;
    const uint64_t send_start = s.top + rel.send_start;
    const uint64_t sender_horizon = s.top + rel.sender_horizon;
    uint64_t until = s.top;
    std::optional<uint16_t> tile;
    std::optional<uint64_t> holder;
    for (const WriteAccess& w : holders_[p.source].writes) {
      // A write earlier placed on the source that overlaps this send's read in time and meets its
      // source elements holds the send until that write ends; e.g. top 0, send start 4 and a write
      // ending at 158 give 154.
      if (w.start < sender_horizon && w.end > send_start &&
          elements_in_range(p.source_elements, w.first, w.last)) {
        const uint64_t to = s.top + (w.end - send_start);
        if (to > until) {
          until = to;
          tile = p.source;
          holder = w.transfer;
        }
      }
    }
    for (std::size_t i = 0; i < p.destinations.size(); ++i) {
      const auto& d = p.destinations[i];
      const uint64_t pointer = s.top + rel.receives[i].pointer;
      const uint64_t horizon = s.top + rel.receives[i].horizon;
      const auto [first, last] = span_range(d.address, p.words);
      for (const ReadAccess& r : holders_[d.tile].reads) {
        // On each destination, an earlier read of the same elements that overlaps this receive
        // holds the pointer until that read ends.
        if (r.start < horizon && r.end > pointer &&
            elements_in_range(inputs_.transfers[r.transfer].source_elements, first, last)) {
          const uint64_t to = s.top + (r.end - pointer);
          if (to > until) {
            until = to;
            tile = d.tile;
            holder = r.transfer;
          }
        }
      }
    }
    // Nothing overlapped, so the caller's loop ends.
    if (until == s.top) return false;
    s.raise(until, WaitCause::MemoryRule, tile, holder);
    return true;
  }

  const Topology& topology_;
  const PhaseInputs& inputs_;
  tessel::exchange::PhaseProgramBuilder builder_;
  std::vector<TileHolders> holders_;
  RoutedTransfer routed_;
  RelativeTiming relative_;
  PhaseTransferTiming timing_;
};

// Per transfer, its send start in the schedule.
std::vector<uint32_t> send_starts(const MaterializedSchedule& schedule,
                                  std::span<const PendingTransfer> transfers) {
  std::vector<uint32_t> out(transfers.size(), 0);
  const auto activities = schedule.activities(transfers);
  for (const auto& tile : activities) {
    for (const ExchangeActivity& a : tile) {
      // A transfer with no send activity keeps 0.
      if (a.kind == ExchangeActivityKind::Send) out[a.transfer] = a.start;
    }
  }
  return out;
}

}  // namespace

LoweringResult<std::vector<PlacementWhy>> explain_placements(const Topology& topology,
                                                             const PhaseInputs& inputs,
                                                             const MaterializedSchedule& schedule,
                                                             std::span<const uint64_t> transfers) {
  const uint64_t n = inputs.transfers.size();
  std::vector<bool> wanted(n, false);
  for (const uint64_t t : transfers) wanted[t] = true;
  std::vector<std::optional<uint32_t>> finished(n);
  for (std::size_t i = 0; i < schedule.order.size(); ++i) {
    finished[schedule.order[i]] = schedule.placements[i].finish;
  }
  const std::vector<uint32_t> starts = send_starts(schedule, inputs.transfers);

  QuietEvents quiet;
  Replay replay(topology, inputs);
  std::vector<PlacementWhy> out;
  for (const uint64_t t : schedule.order) {
    TESSEL_TRY(replay.route(t));
    // The placement's offset, recovered from its send start minus the routed transfer's relative
    // send start.
    const uint32_t offset = starts[t] - replay.relative().send_start;
    if (wanted[t]) {
      uint64_t not_before = 0;
      std::optional<uint64_t> predecessor;
      for (const uint64_t q : inputs.problem.predecessors[t]) {
        // The latest finish among the predecessors in the schedule; the first one found with a
        // finish is taken even when that finish is 0.
        if (finished[q] && (!predecessor || *finished[q] > not_before)) {
          not_before = *finished[q];
          predecessor = q;
        }
      }
      Stairs s = replay.limits(t, not_before, predecessor, offset);
      PlacementWhy why{t, offset, starts[t],
                       static_cast<uint32_t>(std::min<uint64_t>(s.top, UINT32_MAX)), {}};
      // Whatever gap remains between the limits and the actual offset is counted as alignment.
      s.raise(offset, WaitCause::Alignment, std::nullopt, std::nullopt);
      why.waits = std::move(s.waits);
      out.push_back(std::move(why));
    }
    TESSEL_TRY(replay.place(t, offset));
  }
  return out;
}

std::vector<uint64_t> critical_chain(const MaterializedSchedule& schedule) {
  const uint64_t n = schedule.placements.size();
  std::vector<uint64_t> position;
  std::optional<uint64_t> latest;
  uint32_t latest_finish = 0;
  uint64_t max_index = 0;
  for (const uint64_t t : schedule.order) max_index = std::max(max_index, t);
  // Sized by the largest transfer index, so it can hold indices that are not positions in the
  // order.
  position.assign(n == 0 ? 0 : max_index + 1, kNoTransfer);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t t = schedule.order[i];
    position[t] = i;
    const uint32_t finish = schedule.placements[i].finish;
    // Ties on finish go to the higher transfer index, so the choice does not depend on order.
    if (!latest || finish > latest_finish || (finish == latest_finish && t > *latest)) {
      latest = t;
      latest_finish = finish;
    }
  }
  std::vector<uint64_t> chain;
  std::vector<bool> seen(position.size(), false);
  // `seen` stops a predecessor cycle, and the bound check stops at a predecessor index outside the
  // order.
  for (std::optional<uint64_t> t = latest; t && *t < position.size() && !seen[*t];) {
    seen[*t] = true;
    chain.push_back(*t);
    if (position[*t] == kNoTransfer) break;
    t = schedule.placements[position[*t]].predecessor;
  }
  return chain;
}

LoweringResult<ChainExplanation> explain_critical_chain(const Topology& topology,
                                                        const PhaseInputs& inputs,
                                                        const MaterializedSchedule& schedule) {
  ChainExplanation out;
  out.bounds = TESSEL_TRY(phase_bounds(topology, inputs));
  out.horizon = schedule.horizon;
  std::vector<uint64_t> chain = critical_chain(schedule);
  // Reversed to run from first to last, as the cursor below needs.
  std::reverse(chain.begin(), chain.end());
  const auto whys = TESSEL_TRY(explain_placements(topology, inputs, schedule, chain));

  std::vector<uint64_t> position(inputs.transfers.size(), kNoTransfer);
  for (std::size_t i = 0; i < schedule.order.size(); ++i) position[schedule.order[i]] = i;
  std::map<uint64_t, const PlacementWhy*> why_of;
  for (const PlacementWhy& w : whys) why_of[w.transfer] = &w;

  uint64_t cursor = 0;
  ChainSummary& sum = out.summary;
  for (const uint64_t t : chain) {
    const PendingTransfer& p = inputs.transfers[t];
    const TransferPlacement& placed = schedule.placements[position[t]];
    const PlacementWhy& why = *why_of.at(t);
    ChainLink link;
    link.transfer = t;
    link.sender = p.source;
    link.partner = p.partner;
    for (const auto& d : p.destinations) link.receivers.push_back(d.tile);
    link.offset = why.offset;
    link.send_start = why.send_start;
    link.finish = placed.finish;
    link.predecessor = placed.predecessor;
    // The chain waits from the cursor to the offset; the limits' parts
    // below the cursor passed while the chain was busy elsewhere.
    for (const Wait& w : why.waits) {
      // Example: cursor 100, a wait from 80 until 130 and an offset of 120 leave the part from 100
      // to 120, which is 20 cycles.
      const uint64_t from = std::max(w.from, cursor);
      const uint64_t until = std::min<uint64_t>(w.until, why.offset);
      if (from >= until) continue;
      Wait part = w;
      part.from = from;
      part.until = until;
      link.waits.push_back(part);
      const uint64_t c = part.cycles();
      switch (kind_of(w.cause)) {
        case WaitKind::Endpoint:
          sum.endpoints += c;
          break;
        case WaitKind::Hazard:
          sum.hazards += c;
          if (w.cause == WaitCause::MemoryRule) sum.memory += c;
          break;
        case WaitKind::Encoding:
          sum.encoding += c;
          if (w.cause == WaitCause::Alignment) sum.alignment += c;
          if (w.cause == WaitCause::ReceiveControls) sum.receive_controls += c;
          break;
      }
    }
    // A link that starts before the cursor, while the chain is still busy, has no gap and adds
    // only what it runs past the cursor.
    cursor = std::max<uint64_t>(cursor, why.offset);
    link.transferring = link.finish > cursor ? link.finish - cursor : 0;
    // The payload part is capped at the transfer's own cycles; the rest of the transferring span
    // is routing and control overhead.
    link.payload = std::min<uint64_t>(link.transferring, transfer_cycles(p));
    sum.transferring += link.transferring;
    sum.payload += link.payload;
    cursor = std::max<uint64_t>(cursor, link.finish);
    out.links.push_back(std::move(link));
  }
  // Cycles after the chain's last finish up to the horizon are counted as idle, so the parts add
  // up to the horizon.
  sum.idle = out.horizon > cursor ? out.horizon - cursor : 0;
  return out;
}

}  // namespace tessel::codegen::exchange::analysis
