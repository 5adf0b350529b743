#include "exchange/builder.h"

#include <algorithm>

#include "exchange/diagnostic.h"
#include "support/checked.h"
#include "support/result.h"

namespace tessel::exchange {
namespace {

using detail::ReceivePlan;
using detail::SendPlan;
using EditKind = detail::PlacementUndo::EditKind;

// Fills the tile's encoding cache so that a copy taken, or a change made,
// afterwards resumes from a complete encoding. A tile that does not encode
// simply leaves nothing new to resume from, so the error is dropped.
void warm_encoding(const TileProgramSchedule& tile) {
  (void)tile.encoded();
}

// Where a tentative placement records its edits of a tile (none elsewhere).
struct EditLog {
  detail::PlacementUndo* undo = nullptr;
  uint16_t tile = 0;

  void add(EditKind kind, uint64_t index, ReceiveEvent event = {}) const {
    if (undo) undo->edits.push_back({kind, tile, index, event});
  }
};

// Removes the events that the new receive replaces (superseded_by): the
// search accepted the new events' coincidence with exactly these.
void remove_superseded_events(TileProgramSchedule& tile, const TileReceiveState& state,
                              const ReceiveRowTiming& row, const ScheduledReceiverWindow& window,
                              const EditLog& log) {
  const uint32_t from =
      state.format_end ? std::min(*state.format_end, state.stream_end) : state.stream_end;
  uint64_t j = tile.events_before(from);
  while (j < tile.receive_events.len()) {
    const ReceiveEvent event = tile.receive_events[j];
    if (superseded_by(event, state, row, window)) {
      tile.remove_receive_event(j);
      log.add(EditKind::EventRemoved, j, event);
    } else {
      ++j;
    }
  }
}

std::expected<SendPlan, ExchangeError> plan_send(const TileProgramSchedule& tile, const Row& words,
                                                 const TransferShape& shape, uint32_t offset) {
  const SenderRowTiming send = TESSEL_TRY(sender_row_timing_at(shape.sender, words, offset));
  const uint64_t i = tile.rows_starting_before(send.send_start);
  if ((i > 0 && tile.sender_rows[i - 1].end > send.send_start) ||
      (i < tile.sender_rows.len() && tile.sender_rows[i].start < send.send_end)) {
    return std::unexpected(ExchangeError::schedule("overlapping outgoing messages"));
  }
  if (tile.control_at_send_start(send.send_start)) {
    return std::unexpected(ExchangeError::schedule("unencodable initial send control"));
  }
  return SendPlan{i, ScheduledSenderRow{words, send.send_start, send.send_end},
                  send.sender_horizon};
}

void apply_send(TileProgramSchedule& tile, const SendPlan& plan, const EditLog& log = {}) {
  tile.invalidate();
  tile.raise_horizon(plan.horizon);
  tile.insert_sender_row(plan.index, plan.row);
  log.add(EditKind::RowInserted, plan.index);
}

// The checks of a receive whose window at the offset is known.
std::expected<ReceivePlan, ExchangeError> plan_receive(const TileProgramSchedule& tile,
                                                       const ReceiveRowTiming& row,
                                                       const ScheduledReceiverWindow& window,
                                                       uint32_t offset, uint32_t count) {
  ReceivePlan plan;
  plan.row = &row;
  plan.window = &window;

  std::optional<uint32_t> next_address;
  if (window.pointer_address) {
    const std::optional<uint32_t> bytes = support::checked_mul(count, row.paired ? 8u : 4u);
    if (!bytes) return std::unexpected(ExchangeError::schedule("receive address overflow"));
    next_address = support::checked_add(*window.pointer_address, *bytes);
    if (!next_address) return std::unexpected(ExchangeError::schedule("receive address overflow"));
  }

  const std::optional<TileReceiveState>& previous = tile.receive_state;
  if (previous && (window.source_cycle < previous->stream_end ||
                   window.pointer_cycle < previous->payload_end)) {
    return std::unexpected(ExchangeError::schedule("overlapping receive streams"));
  }

  TileReceiveState& state = plan.state;
  state.format = format_start_value(row);
  if (row.format_end) {
    state.format_end = support::checked_add(*row.format_end, offset);
    // The window was placed at this offset, so its rebase cannot overflow.
    if (!state.format_end)
      return std::unexpected(ExchangeError::schedule("receive offset overflow"));
  }
  state.next_address = next_address;
  state.stream_end = window.stream_end;
  state.payload_end = window.payload_end;
  state.paired = row.paired;
  return plan;
}

void apply_receive(TileProgramSchedule& tile, const ReceivePlan& plan, const EditLog& log = {}) {
  tile.invalidate();
  if (tile.receive_state) {
    remove_superseded_events(tile, *tile.receive_state, *plan.row, *plan.window, log);
  }
  for (const ReceiveEvent& event : plan.window->events) {
    const uint64_t index = tile.insert_receive_event_sorted(event);
    log.add(EditKind::EventInserted, index);
  }
  tile.raise_horizon(plan.window->horizon);
  tile.receive_state = plan.state;
}

// A blocked tile (a paired sender's partner) is held idle until the sender
// row's horizon.
void hold_blocked(TileProgramSchedule& tile, uint32_t sender_horizon) {
  tile.invalidate();
  tile.raise_reserved_until(sender_horizon);
  tile.raise_horizon(sender_horizon);
}

// Encodes every tile with a non-zero horizon (`words_of(tile)`) and
// validates its program; `done(t)` runs once tile t's words are taken.
template <class WordsOf, class Done>
std::expected<FinishedPhasePrograms, ExchangeError> finish_tiles(
    std::span<const TileProgramSchedule> tiles, WordsOf words_of, Done done) {
  FinishedPhasePrograms finished;
  finished.tile_horizons.reserve(tiles.size());
  for (const TileProgramSchedule& tile : tiles) {
    finished.tile_horizons.push_back(tile.horizon);
    finished.horizon = std::max(finished.horizon, tile.horizon);
  }
  finished.programs.reserve(tiles.size());
  for (size_t t = 0; t < tiles.size(); ++t) {
    const TileProgramSchedule& tile = tiles[t];
    if (tile.horizon == 0) {
      finished.programs.emplace_back();
      continue;
    }
    std::vector<uint32_t> words = TESSEL_TRY(words_of(tile));
    TESSEL_TRY(check_tile_program(static_cast<uint16_t>(t), tile, words));
    finished.programs.emplace_back(std::move(words));
    done(t);
  }
  return finished;
}

}  // namespace

void TransferAtOffset::assign(const TransferRequest& request, uint32_t at) {
  sender = request.sender;
  offset = at;
  count = request.count;
  receivers.assign(request.receivers.begin(), request.receivers.end());
  rows = request.rows;
}

bool TransferAtOffset::matches(const TransferRequest& request, uint32_t at) const {
  return sender == request.sender && offset == at && count == request.count &&
         rows == request.rows && std::ranges::equal(receivers, request.receivers);
}

PhaseProgramBuilder::PhaseProgramBuilder(uint16_t tile_count) : tiles_(tile_count) {
  scratch_.listed.assign(tile_count, 0);
}

uint32_t PhaseProgramBuilder::next_generation() const {
  if (++scratch_.generation == 0) {
    std::ranges::fill(scratch_.listed, 0u);
    scratch_.generation = 1;
  }
  return scratch_.generation;
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<uint64_t>>(budget);
  return std::move(*this);
}

std::optional<uint64_t> PhaseProgramBuilder::validation_budget_remaining() const {
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load();
}

std::expected<void, ExchangeError> PhaseProgramBuilder::check_request(
    const TransferRequest& request) const {
  if (request.receivers.size() != request.rows.receivers.size())
    return std::unexpected(ExchangeError::schedule("receiver row count"));
  if (request.sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(request.sender));
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::check_blocked(
    const TransferRequest& request) const {
  const std::span<const uint16_t> blocked = request.blocked;
  for (size_t i = 0; i < blocked.size(); ++i) {
    const uint16_t b = blocked[i];
    if (b == request.sender || std::ranges::find(request.receivers, b) != request.receivers.end() ||
        std::ranges::find(blocked.first(i), b) != blocked.first(i).end()) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (b >= tiles_.size()) return std::unexpected(ExchangeError::tile(b));
  }
  return {};
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    const TransferRequest& request, uint32_t offset) const {
  PhaseTransferTiming timing;
  TESSEL_TRY(time_transfer(request, offset, timing));
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::time_transfer(
    const TransferRequest& request, uint32_t offset, PhaseTransferTiming& timing) const {
  // The windows below replace the last search's.
  scratch_.searched.valid = false;
  TESSEL_TRY(check_request(request));
  timing.start(TESSEL_TRY(sender_row_timing_at(request.shape.sender, request.rows.sender, offset)));
  scratch_.windows.resize(request.receivers.size());
  for (size_t k = 0; k < request.receivers.size(); ++k) {
    const uint16_t receiver = request.receivers[k];
    if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
    const ReceiveRowTiming* row = TESSEL_TRY(request.shape.receiver(k));
    ScheduledReceiverWindow& window = scratch_.windows[k];
    TESSEL_TRY(scheduled_receive_window_into(*row, offset, request.count,
                                             tiles_[receiver].receive_state, window));
    timing.add_receiver(window);
  }
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::searched_timing(
    const TransferRequest& request, uint32_t offset, PhaseTransferTiming& timing) const {
  timing.start(TESSEL_TRY(sender_row_timing_at(request.shape.sender, request.rows.sender, offset)));
  for (const ScheduledReceiverWindow& window : scratch_.windows) timing.add_receiver(window);
  return {};
}

uint32_t PhaseProgramBuilder::event_cycles() const {
  uint32_t horizon = 0;
  for (const TileProgramSchedule& tile : tiles_) horizon = std::max(horizon, tile.horizon);
  return horizon;
}

// The steps of a placement, with their checks in their order, the first
// error ending them: the sender's row, then one receive per receiver. The
// request has passed check_request, and the receivers' windows at the offset
// are in the scratch (the timing or the search that put them there also
// found every receiver to be a tile). A step that passes its checks is
// handed to the sink (`send(plan)`, `receive(tile, plan)`), which makes it,
// or keeps it to make later, and may fail in turn. A receiver that is the
// sender changes the sender's tile again.
template <class Sink>
std::expected<void, ExchangeError> PhaseProgramBuilder::placement_steps(
    const TransferRequest& request, uint32_t offset, Sink& sink) const {
  const SendPlan send =
      TESSEL_TRY(plan_send(tiles_[request.sender], request.rows.sender, request.shape, offset));
  TESSEL_TRY(sink.send(send));
  const uint32_t generation = next_generation();
  for (size_t k = 0; k < request.receivers.size(); ++k) {
    const uint16_t receiver = request.receivers[k];
    uint32_t& listed = scratch_.listed[receiver];
    if (listed == generation) return std::unexpected(ExchangeError::duplicate_tile());
    listed = generation;
    const ReceivePlan receive = TESSEL_TRY(plan_receive(
        tiles_[receiver], *request.shape.receivers[k], scratch_.windows[k], offset, request.count));
    TESSEL_TRY(sink.receive(receiver, receive));
  }
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    const TransferRequest& request, uint32_t offset, PhaseTransferTiming& timing) {
  if (searched_windows_match(request, offset)) {
    // The search that found this offset left every receiver's window at it,
    // on the tiles as they still are; it made every check timing makes.
    TESSEL_TRY(searched_timing(request, offset, timing));
  } else {
    TESSEL_TRY(time_transfer(request, offset, timing));
  }
  // Every path below changes tiles or fails; the windows are then stale.
  scratch_.searched.valid = false;

  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);
  if (staged && staged->matches(request, offset)) {
    TESSEL_TRY(check_blocked(request));
    TileUpdates& updates = staged->updates;
    for (uint16_t b : request.blocked) {
      hold_blocked(updates.emplace_back(b, tiles_[b]).second, timing.sender_horizon);
    }
    for (auto& [tile, schedule] : updates) tiles_[tile] = std::move(schedule);
    return {};
  }

  // Every check first, on the tiles as they are (a send changes nothing a
  // receive's checks read, and no two receives share a tile), then every
  // change, none of which can fail.
  struct Plans {
    SendPlan send_plan;
    std::vector<ReceivePlan>& receives;
    std::expected<void, ExchangeError> send(const SendPlan& plan) {
      send_plan = plan;
      return {};
    }
    std::expected<void, ExchangeError> receive(uint16_t, const ReceivePlan& plan) {
      receives.push_back(plan);
      return {};
    }
  };
  scratch_.receives.clear();
  Plans plans{{}, scratch_.receives};
  TESSEL_TRY(placement_steps(request, offset, plans));
  TESSEL_TRY(check_blocked(request));

  apply_send(tiles_[request.sender], plans.send_plan);
  for (size_t k = 0; k < request.receivers.size(); ++k) {
    apply_receive(tiles_[request.receivers[k]], plans.receives[k]);
  }
  for (uint16_t b : request.blocked) hold_blocked(tiles_[b], timing.sender_horizon);
  return {};
}

std::expected<TileUpdates, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    const TransferRequest& request, uint32_t offset) const {
  // Each copy is taken once its original's encoding is complete, so that
  // the copy's encoding resumes from there.
  struct Copies {
    std::span<const TileProgramSchedule> tiles;
    uint16_t sender;
    TileUpdates updates;

    TileProgramSchedule& copy_of(uint16_t t) {
      warm_encoding(tiles[t]);
      return updates.emplace_back(t, tiles[t]).second;
    }
    std::expected<void, ExchangeError> send(const SendPlan& plan) {
      TileProgramSchedule& copy = copy_of(sender);
      apply_send(copy, plan);
      return encode(copy);
    }
    std::expected<void, ExchangeError> receive(uint16_t t, const ReceivePlan& plan) {
      // The sender's copy is the first.
      TileProgramSchedule& copy = t == sender ? updates.front().second : copy_of(t);
      apply_receive(copy, plan);
      return encode(copy);
    }
    static std::expected<void, ExchangeError> encode(const TileProgramSchedule& copy) {
      TESSEL_TRY(copy.encoded());
      return {};
    }
  };
  Copies copies{tiles_, request.sender, {}};
  copies.updates.reserve(request.receivers.size() + 1);
  TESSEL_TRY(placement_steps(request, offset, copies));
  return std::move(copies.updates);
}

void PhaseProgramBuilder::remember_tile(uint16_t t) {
  const TileProgramSchedule& tile = tiles_[t];
  scratch_.undo.tiles.push_back({t, tile.horizon, tile.receive_state, tile.dirty_rows,
                                 tile.dirty_events, tile.encoding.get(),
                                 tile.previous_encoding.get()});
}

std::expected<void, ExchangeError> PhaseProgramBuilder::apply_checked(
    const TransferRequest& request, uint32_t offset) {
  // Each tile is recorded, once its encoding is complete so that it is
  // re-encoded from there, before its first change.
  struct InPlace {
    PhaseProgramBuilder& builder;
    uint16_t sender;

    TileProgramSchedule& touch(uint16_t t) {
      warm_encoding(builder.tiles_[t]);
      builder.remember_tile(t);
      return builder.tiles_[t];
    }
    std::expected<void, ExchangeError> send(const SendPlan& plan) {
      TileProgramSchedule& tile = touch(sender);
      apply_send(tile, plan, EditLog{&builder.scratch_.undo, sender});
      return encode(tile);
    }
    std::expected<void, ExchangeError> receive(uint16_t t, const ReceivePlan& plan) {
      TileProgramSchedule& tile = t == sender ? builder.tiles_[t] : touch(t);
      apply_receive(tile, plan, EditLog{&builder.scratch_.undo, t});
      return encode(tile);
    }
    std::expected<void, ExchangeError> encode(const TileProgramSchedule& tile) {
      TESSEL_TRY(tile.encoded(&builder.scratch_.undo.encodings));
      return {};
    }
  };
  scratch_.undo.pending = true;
  InPlace in_place{*this, request.sender};
  auto placed = placement_steps(request, offset, in_place);
  if (!placed) withdraw_checked();
  return placed;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::commit_checked(
    const TransferRequest& request, const PhaseTransferTiming& timing) {
  if (auto blocked = check_blocked(request); !blocked) {
    withdraw_checked();
    return blocked;
  }
  for (uint16_t b : request.blocked) hold_blocked(tiles_[b], timing.sender_horizon);
  scratch_.undo.close();
  return {};
}

void PhaseProgramBuilder::withdraw_checked() {
  detail::PlacementUndo& undo = scratch_.undo;
  if (!undo.pending) return;
  undo.encodings.restore();
  for (auto it = undo.edits.rbegin(); it != undo.edits.rend(); ++it) {
    TileProgramSchedule& tile = tiles_[it->tile];
    switch (it->kind) {
      case EditKind::RowInserted:
        tile.sender_rows.remove(it->index);
        break;
      case EditKind::EventInserted:
        tile.receive_events.remove(it->index);
        break;
      case EditKind::EventRemoved:
        tile.receive_events.insert(it->index, it->event);
        break;
    }
  }
  for (const detail::PlacementUndo::TileBefore& before : undo.tiles) {
    TileProgramSchedule& tile = tiles_[before.tile];
    tile.horizon = before.horizon;
    tile.receive_state = before.receive_state;
    tile.dirty_rows = before.dirty_rows;
    tile.dirty_events = before.dirty_events;
    // Every re-encoding is undone, so the encoding it had (or its resume
    // base) holds what it held; whatever else the cache gained goes.
    SharedEncodedSchedule held[] = {std::move(tile.encoding), std::move(tile.previous_encoding)};
    const auto take = [&](const EncodedSchedule* wanted) {
      for (SharedEncodedSchedule& h : held) {
        if (wanted && h.get() == wanted) return std::move(h);
      }
      return SharedEncodedSchedule{};
    };
    tile.encoding = take(before.encoding);
    tile.previous_encoding = before.encoding ? nullptr : take(before.previous_encoding);
  }
  undo.close();
  scratch_.searched.valid = false;
}

std::expected<FinishedPhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  return finish_tiles(
      tiles_,
      [](const TileProgramSchedule& tile) -> std::expected<std::vector<uint32_t>, ExchangeError> {
        return TESSEL_TRY(tile.encoded())->words.to_vector();
      },
      [](size_t) {});
}

std::expected<FinishedPhasePrograms, ExchangeError>
PhaseProgramBuilder::finish_and_release_encodings() {
  scratch_.searched.valid = false;
  return finish_tiles(
      tiles_, [](const TileProgramSchedule& tile) { return tile.final_words(); },
      [this](size_t t) {
        TileProgramSchedule& tile = tiles_[t];
        tile.encoding.reset();
        tile.previous_encoding.reset();
        tile.dirty_rows = 0;
        tile.dirty_events = 0;
      });
}

}  // namespace tessel::exchange
