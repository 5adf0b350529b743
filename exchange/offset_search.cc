// The earliest-offset search of PhaseProgramBuilder and its encodability
// check.
//
// The search raises a candidate offset until nothing objects: the sender's
// window, its reservation and its incoming controls, the blocked tiles'
// idleness, and for every receiver the end of its previous stream and the
// compatibility of the new controls with the tile's own. Each test is a
// binary search in the sorted sequences of the tiles involved; candidates only
// grow, so the search ends or overflows into an error. Nothing is allocated
// per candidate: row timings and windows live in fixed inline arrays.
#include <algorithm>
#include <limits>

#include "exchange/builder.h"
#include "support/checked.h"
#include "support/result.h"

namespace tessel::exchange {
namespace {

constexpr uint32_t kMaxCycle = std::numeric_limits<uint32_t>::max();
// Above every offset.
constexpr uint64_t kNeverAccepted = std::numeric_limits<uint64_t>::max();

// The sender fit: the earliest c' >= c at which the send window avoids every
// placed sender row of the tile and no incoming control of the tile lands on
// the send start or the cycle after it. Both tests only skip offsets that
// fail them, so the first offset passing both is the earliest.
std::expected<uint32_t, ExchangeError> fit_sender(const TileProgramSchedule& tile, uint32_t c,
                                                  const SenderRowTiming& row) {
  const SenderRows& rows = tile.sender_rows;
  // The first row ending after the send start. Send windows never overlap,
  // so the rows' ends ascend with their starts: past a clashing row, the
  // start moves to that row's end and the next candidate row is the one
  // after it. Searching again is only needed after a jump past controls.
  std::optional<uint64_t> r;
  // A window wider than every idle stretch between the rows clashes with a
  // row at every start before the last row's end, so the walk past them
  // would end there.
  if (!rows.empty() && row.send_end >= row.send_start &&
      row.send_end - row.send_start > rows.widest_gap()) {
    const uint32_t last_end = rows.last_end();
    if (last_end > row.send_start && c < last_end - row.send_start) {
      c = last_end - row.send_start;
      r = rows.len();
    }
  }
  for (;;) {
    const std::optional<uint32_t> start = support::checked_add(c, row.send_start);
    const std::optional<uint32_t> end = support::checked_add(c, row.send_end);
    if (!start || !end) return std::unexpected(ExchangeError::schedule("send offset overflow"));

    if (!r) r = tile.first_row_ending_after(*start);
    while (*r < rows.len() && rows[*r].end <= *start) ++*r;
    if (*r < rows.len() && rows[*r].start < *end) {
      // That row's end exceeds *start = c + send_start, so this moves c on.
      c = rows[*r].end - row.send_start;
      ++*r;
      continue;
    }
    if (tile.control_at_send_start(*start)) {
      // Every start before the next one clear of controls is blocked too.
      const std::optional<uint32_t> clear = tile.next_send_start_clear_of_controls(*start);
      if (!clear) return std::unexpected(ExchangeError::schedule("send offset overflow"));
      c += *clear - *start;
      r.reset();
      continue;
    }
    return c;
  }
}

// Whether the new event `e` may share its cycle with `x`, already on the tile.
bool coincidence_allowed(const ReceiveEvent& e, const ReceiveEvent& x,
                         const std::optional<TileReceiveState>& state, const ReceiveRowTiming& row,
                         const ScheduledReceiverWindow& window) {
  if (state && superseded_by(x, *state, row, window)) return true;
  return compatible_simultaneous_events(e.kind, x.kind);
}

// Whether the window's events clash with the tile's own events or sends.
bool receive_conflicts(const TileProgramSchedule& tile, const ReceiveRowTiming& row,
                       const ScheduledReceiverWindow& window) {
  const std::optional<TileReceiveState>& state = tile.receive_state;
  bool conflict = false;
  for (const ReceiveEvent& e : window.events) {
    for (uint64_t j = tile.events_before(e.cycle);
         j < tile.receive_events.len() && tile.receive_events[j].cycle == e.cycle; ++j) {
      if (!coincidence_allowed(e, tile.receive_events[j], state, row, window)) conflict = true;
    }
    // An incoming control may not land on the issue cycle of one of the
    // tile's own sends, nor on the cycle after it.
    const uint32_t before = support::saturating_sub(e.cycle, 1u);
    const uint64_t r = tile.rows_starting_before(before);
    if (r < tile.sender_rows.len()) {
      const uint32_t start = tile.sender_rows[r].start;
      if (start == e.cycle || start == before) conflict = true;
    }
  }
  return conflict;
}

// The earliest c' >= c at which the receive fits the tile; its window there
// goes to `accepted`.
std::expected<uint32_t, ExchangeError> fit_receiver(const TileProgramSchedule& tile, uint32_t c,
                                                    const ReceiveRowTiming& row, uint32_t count,
                                                    ScheduledReceiverWindow& accepted) {
  const std::optional<TileReceiveState>& state = tile.receive_state;
  if (state) {
    // The new receive may not begin before the old stream and payload end.
    const std::optional<uint32_t> begin = stream_begin(row);
    if (!begin) return std::unexpected(ExchangeError::schedule("receive source timing"));
    c = std::max(c, support::saturating_sub(state->stream_end, *begin));
    if (!state->paired && row.format_start) {
      c = std::max(c, support::saturating_sub(state->payload_end, *row.format_start));
    }
    if (!row.pointer) return std::unexpected(ExchangeError::schedule("receive pointer event"));
    c = std::max(c, support::saturating_sub(state->payload_end, *row.pointer));
  }
  for (;;) {
    TESSEL_TRY(scheduled_receive_window_into(row, c, count, state, accepted));
    if (!receive_conflicts(tile, row, accepted)) return c;
    if (c == kMaxCycle) return std::unexpected(ExchangeError::schedule("receive offset overflow"));
    ++c;
  }
}

// The search with the encodability check: `search(lower)` finds an offset
// from `lower` and `check(offset)` decides it. After a PicPair alignment
// failure the search moves one cycle on, as the layout differs there; any
// other failure ends it.
template <class Search, class Check>
std::expected<uint32_t, ExchangeError> search_until_encodable(uint32_t not_before, Search&& search,
                                                              Check&& check) {
  uint32_t lower = not_before;
  for (;;) {
    const uint32_t offset = TESSEL_TRY(search(lower));
    const std::expected<void, ExchangeError> checked = check(offset);
    if (checked) return offset;
    if (!checked.error().is_sendpicp_alignment()) return std::unexpected(checked.error());
    if (offset == kMaxCycle)
      return std::unexpected(ExchangeError::schedule("receive offset overflow"));
    lower = offset + 1;
  }
}

}  // namespace

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::search_passes(
    const TransferRequest& request, uint32_t lower) const {
  // The offset each receiver last accepted. A receiver asked again at that
  // same offset (the tiles do not change during the search) would accept it
  // again with the same window, so it is not asked.
  std::vector<uint64_t>& accepted = scratch_.accepted;
  accepted.assign(request.receivers.size(), kNeverAccepted);
  // The windows below are overwritten as the receivers accept.
  scratch_.searched.valid = false;
  scratch_.windows.resize(request.receivers.size());
  for (;;) {
    if (!request.shape.sender) return std::unexpected(request.shape.sender.error());
    const SenderRowTiming& send = *request.shape.sender;
    const TileProgramSchedule& source = tiles_[request.sender];
    uint32_t c = std::max(lower, support::saturating_sub(source.reserved_until, send.send_start));
    c = TESSEL_TRY(fit_sender(source, c, send));

    // A blocked tile must be idle from the offset on.
    for (uint16_t b : request.blocked) {
      if (b >= tiles_.size()) return std::unexpected(ExchangeError::tile(b));
      const TileProgramSchedule& tile = tiles_[b];
      c = std::max(c, tile.reserved_until);
      c = std::max(c, tile.sender_rows.last_end());
    }

    for (size_t k = 0; k < request.receivers.size(); ++k) {
      if (accepted[k] == c) continue;
      const uint16_t receiver = request.receivers[k];
      if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
      const ReceiveRowTiming* row = TESSEL_TRY(request.shape.receiver(k));
      c = TESSEL_TRY(fit_receiver(tiles_[receiver], c, *row, request.count, scratch_.windows[k]));
      accepted[k] = c;
    }

    // Every receiver has accepted c (this pass or, at the same c, before).
    if (c == lower) return lower;
    lower = c;
  }
}

void PhaseProgramBuilder::remember_search(const TransferRequest& request, uint32_t offset) const {
  scratch_.searched.assign(request, offset);
  scratch_.searched.valid = true;
}

bool PhaseProgramBuilder::searched_windows_match(const TransferRequest& request,
                                                 uint32_t offset) const {
  return scratch_.searched.valid && scratch_.searched.matches(request, offset);
}

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const TransferRequest& request, uint32_t not_before, PhaseTransferTiming* timing) const {
  TESSEL_TRY(check_request(request));
  const uint32_t offset = TESSEL_TRY(search_passes(request, not_before));
  remember_search(request, offset);
  if (timing) TESSEL_TRY(searched_timing(request, offset, *timing));
  return offset;
}

// Every tile schedule the check changes and re-encodes: the sender's and
// each receiver's (which the search found to be tiles).
uint64_t PhaseProgramBuilder::check_work(const TransferRequest& request) const {
  const auto tile_work = [&](uint16_t t) {
    const TileProgramSchedule& tile = tiles_[t];
    return support::saturating_add(
        support::saturating_add(tile.sender_rows.len(), tile.receive_events.len()), uint64_t{1});
  };
  uint64_t work = tile_work(request.sender);
  for (uint16_t receiver : request.receivers) {
    work = support::saturating_add(work, tile_work(receiver));
  }
  return work;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::take_validation_budget(
    uint64_t work) const {
  if (!validation_budget_) return {};
  uint64_t left = validation_budget_->load();
  do {
    if (left < work) return std::unexpected(ExchangeError::validation_budget_exceeded());
  } while (!validation_budget_->compare_exchange_weak(left, left - work));
  return {};
}

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::place_checked(
    const TransferRequest& request, uint32_t not_before, PhaseTransferTiming& timing) {
  withdraw_checked();
  TESSEL_TRY(check_request(request));
  return search_until_encodable(
      not_before, [&](uint32_t lower) { return search_passes(request, lower); },
      [&](uint32_t offset) -> std::expected<void, ExchangeError> {
        TESSEL_TRY(take_validation_budget(check_work(request)));
        staged_.reset();
        // The windows the receivers accepted are the placement's: timed
        // before it is made, they are the timing an append would give.
        TESSEL_TRY(searched_timing(request, offset, timing));
        return apply_checked(request, offset);
      });
}

std::expected<uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    const TransferRequest& request, uint32_t not_before) {
  TESSEL_TRY(check_request(request));
  return search_until_encodable(
      not_before, [&](uint32_t lower) { return search_passes(request, lower); },
      [&](uint32_t offset) -> std::expected<void, ExchangeError> {
        remember_search(request, offset);
        if (staged_ && staged_->matches(request, offset)) return {};
        TESSEL_TRY(take_validation_budget(check_work(request)));
        staged_.reset();
        TileUpdates updates = TESSEL_TRY(prepare_transfer_at(request, offset));
        staged_.emplace();
        staged_->assign(request, offset);
        staged_->updates = std::move(updates);
        return {};
      });
}

}  // namespace tessel::exchange
