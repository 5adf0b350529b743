/*
 * Routes each pending transfer the way placing it would, then reads its windows, relative to
 * offset 0, off the timed row shape. route_transfer picks a paired, point-to-point or multicast
 * route and patches the sender and receive addresses. relative_timing folds every receive row into
 * one finish and one busy-until figure. relative_timings runs both over the phase's transfers in
 * index order, reusing one RoutedTransfer, with events held back meanwhile.
 */
#include "codegen/exchange/analysis/transfer_timing.h"

#include <algorithm>

#include "support/result.h"

namespace tessel::codegen::exchange::analysis {

LoweringResult<void> route_transfer(const Topology& topology, const PendingTransfer& t,
                                    const ReceiveConfiguration& receive, RoutedTransfer& r) {
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  const uint32_t count = transfer_cycles(t);
  r.receivers.clear();
  for (const auto& d : t.destinations) r.receivers.push_back(d.tile);
  r.blocked.clear();

  bool point_to_point = false;
  if (paired) {
    // A paired send also occupies its partner tile, so the partner goes into `blocked`.
    const uint16_t partner = TESSEL_TRY(topology.paired_logical(t.source));
    r.rows = TESSEL_TRY(topology.paired_multicast(t.source, r.receivers, count));
    r.blocked.push_back(partner);
  } else if (t.destinations.size() == 1 && receive.incoming_counts[t.destinations[0].tile] == 1 &&
             receive.incoming_bases[t.destinations[0].tile] == t.destinations[0].address) {
    // The receiving tile's pointer is preset to this transfer's address.
    point_to_point = true;
    // Point-to-point applies only to a lone destination that receives just this one transfer and
    // whose preset base is this address, so its receive pointer is left unpatched below.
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

  // Only the first source address is patched into the sender row.
  TESSEL_TRY(tessel::exchange::patch_sender_address(r.rows.sender, t.source_addresses.front()));
  if (!point_to_point) {
    // The index is shared between rows and destinations, so the route's receiver rows must follow
    // the destinations' order.
    for (std::size_t i = 0; i < t.destinations.size(); ++i) {
      TESSEL_TRY(
          tessel::exchange::patch_receive_pointer(r.rows.receivers[i], t.destinations[i].address));
    }
  }
  r.shape.assign(r.rows);
  return {};
}

LoweringResult<RelativeTiming> relative_timing(const RoutedTransfer& routed, uint32_t count) {
  const auto& shape = routed.shape;
  if (!shape.sender) return std::unexpected(ExchangeLoweringError(shape.sender.error()));
  RelativeTiming out;
  out.send_start = shape.sender->send_start;
  out.send_end = shape.sender->send_end;
  out.sender_horizon = shape.sender->sender_horizon;
  // Both start from the sender's figures and only rise. For example, send_end 125 with one row
  // whose pointer is 28 and count 100 gives payload_end 128, so finish becomes 128.
  out.finish = out.send_end;
  out.busy_until = out.sender_horizon;
  for (const auto& row : shape.receivers) {
    if (!row) return std::unexpected(ExchangeLoweringError(row.error()));
    // Placing the row fails without these at any offset on any tile.
    const auto begin = tessel::exchange::stream_begin(*row);
    if (!begin) {
      return std::unexpected(
          ExchangeLoweringError(ExchangeError::schedule("receive source timing")));
    }
    if (!row->pointer) {
      return std::unexpected(
          ExchangeLoweringError(ExchangeError::schedule("receive pointer event")));
    }
    ReceiveTiming r;
    r.stream_begin = *begin;
    r.pointer = *row->pointer;
    r.stream_end = r.stream_begin + count;
    r.payload_end = r.pointer + count;
    r.horizon = std::max({r.stream_end, r.payload_end, row->row_end});
    out.finish = std::max<uint64_t>(out.finish, r.payload_end);
    out.busy_until = std::max<uint64_t>(out.busy_until, r.horizon);
    out.receives.push_back(r);
  }
  return out;
}

LoweringResult<std::vector<RelativeTiming>> relative_timings(const Topology& topology,
                                                             const PhaseInputs& inputs) {
  QuietEvents quiet;
  std::vector<RelativeTiming> out;
  out.reserve(inputs.transfers.size());
  // Reused across iterations; route_transfer clears receivers and blocked before refilling them.
  RoutedTransfer routed;
  for (const PendingTransfer& t : inputs.transfers) {
    TESSEL_TRY(route_transfer(topology, t, inputs.receive, routed));
    out.push_back(TESSEL_TRY(relative_timing(routed, transfer_cycles(t))));
  }
  return out;
}

// Installs a null receiver and keeps the one it replaced; the destructor puts that one back, so
// nested instances unwind in reverse order.
QuietEvents::QuietEvents() : previous_(support::events::set_receiver(nullptr)) {}
QuietEvents::~QuietEvents() { support::events::set_receiver(previous_); }

}  // namespace tessel::codegen::exchange::analysis
