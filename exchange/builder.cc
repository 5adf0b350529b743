#include "exchange/builder.h"

#include <algorithm>
#include <limits>

#include "exchange/diagnostic.h"
#include "support/checked.h"
#include "support/result.h"

namespace tessel::exchange {
namespace {

// Fills the tile's encoding cache so that a copy taken afterwards resumes
// from a complete encoding. A tile that does not encode simply leaves its
// copy nothing new to resume from, so the error is dropped.
void warm_encoding(const TileProgramSchedule& tile) {
  (void)tile.encoded();
}

// True when `tile` occurs among receivers[0, index). Receiver lists are short;
// long ones (wide multicasts) get a bitmap instead of a quadratic scan.
class SeenReceivers {
 public:
  explicit SeenReceivers(std::span<const uint16_t> receivers) : receivers_(receivers) {
    if (receivers.size() > kLinearLimit) {
      uint16_t largest = 0;
      for (uint16_t r : receivers) largest = std::max(largest, r);
      seen_.assign(static_cast<size_t>(largest) + 1, false);
    }
  }

  // Whether receivers[index] was listed before; records it.
  bool repeated(size_t index) {
    const uint16_t tile = receivers_[index];
    if (seen_.empty()) {
      return std::find(receivers_.begin(), receivers_.begin() + static_cast<std::ptrdiff_t>(index),
                       tile) != receivers_.begin() + static_cast<std::ptrdiff_t>(index);
    }
    if (seen_[tile]) return true;
    seen_[tile] = true;
    return false;
  }

 private:
  static constexpr size_t kLinearLimit = 32;
  std::span<const uint16_t> receivers_;
  std::vector<bool> seen_;
};

TileProgramSchedule* find_update(TileUpdates& updates, uint16_t tile) {
  for (auto& [t, schedule] : updates) {
    if (t == tile) return &schedule;
  }
  return nullptr;
}

// Where a tentative placement records its edits of a tile (none elsewhere).
struct EditLog {
  detail::PlacementUndo* undo = nullptr;
  uint16_t tile = 0;

  void add(detail::PlacementUndo::EditKind kind, uint64_t index, ReceiveEvent event = {}) const {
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
      log.add(detail::PlacementUndo::EditKind::EventRemoved, j, event);
    } else {
      ++j;
    }
  }
}

// The checked sender part of a placement.
struct SendPlan {
  uint64_t index = 0;  // where the row goes among the tile's sender rows
  ScheduledSenderRow row;
  uint32_t horizon = 0;
};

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
  log.add(detail::PlacementUndo::EditKind::RowInserted, plan.index);
}

// The checks of a receive whose window at the offset is known.
std::expected<detail::ReceivePlan, ExchangeError> plan_receive(
    const TileProgramSchedule& tile, const ReceiveRowTiming& row,
    const ScheduledReceiverWindow& window, uint32_t offset, uint32_t count) {
  detail::ReceivePlan plan;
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

void apply_receive(TileProgramSchedule& tile, const detail::ReceivePlan& plan,
                   const EditLog& log = {}) {
  tile.invalidate();
  if (tile.receive_state) {
    remove_superseded_events(tile, *tile.receive_state, *plan.row, *plan.window, log);
  }
  for (const ReceiveEvent& event : plan.window->events) {
    const uint64_t index = tile.insert_receive_event_sorted(event);
    log.add(detail::PlacementUndo::EditKind::EventInserted, index);
  }
  tile.raise_horizon(plan.window->horizon);
  tile.receive_state = plan.state;
}

// The base-0 timing of receiver k, or the error timing its row gave.
std::expected<const ReceiveRowTiming*, ExchangeError> receiver_timing(const TransferShape& shape,
                                                                      size_t k) {
  const auto& timed = shape.receivers[k];
  if (!timed) return std::unexpected(timed.error());
  return &*timed;
}

// A blocked tile (a paired sender's partner) is held idle until the sender
// row's horizon.
void hold_blocked(TileProgramSchedule& tile, uint32_t sender_horizon) {
  tile.invalidate();
  tile.raise_reserved_until(sender_horizon);
  tile.raise_horizon(sender_horizon);
}

// The steps of a placement with its checks, in their order, the first
// error ending them: the sender's row, then one receive per receiver, each
// tile encoded after its change when `validate`. `touch(t)` hands out the
// tile to change (a copy, or the tile itself) and its edit log, warming the
// original's encoding first when `validate`; a receiver that is the sender
// changes the sender's tile again.
template <class Touch>
std::expected<void, ExchangeError> place_steps(uint16_t sender,
                                               std::span<const uint16_t> receivers,
                                               std::size_t tile_count,
                                               const AssembledMulticast& rows,
                                               const TransferShape& shape, uint32_t offset,
                                               uint32_t count, bool validate,
                                               EncodingUndo* undo, Touch&& touch) {
  auto [source, source_log] = touch(sender);
  apply_send(source, TESSEL_TRY(plan_send(source, rows.sender, shape, offset)), source_log);
  if (validate) TESSEL_TRY(source.encoded(undo));

  SeenReceivers seen(receivers);
  for (size_t k = 0; k < receivers.size(); ++k) {
    const uint16_t receiver = receivers[k];
    if (seen.repeated(k)) return std::unexpected(ExchangeError::duplicate_tile());
    if (receiver != sender && receiver >= tile_count) {
      return std::unexpected(ExchangeError::tile(receiver));
    }
    auto [tile, log] = receiver == sender
                           ? std::pair<TileProgramSchedule&, EditLog>(source, source_log)
                           : touch(receiver);
    const ReceiveRowTiming* row = TESSEL_TRY(receiver_timing(shape, k));
    const ScheduledReceiverWindow window =
        TESSEL_TRY(scheduled_receive_window(*row, offset, count, tile.receive_state));
    apply_receive(tile, TESSEL_TRY(plan_receive(tile, *row, window, offset, count)), log);
    if (validate) TESSEL_TRY(tile.encoded(undo));
  }
  return {};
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

void TransferAtOffset::assign(uint16_t sender_tile, std::span<const uint16_t> receiver_tiles,
                              const AssembledMulticast& transfer_rows, uint32_t at,
                              uint32_t cycles) {
  sender = sender_tile;
  offset = at;
  count = cycles;
  receivers.assign(receiver_tiles.begin(), receiver_tiles.end());
  rows = transfer_rows;
}

bool TransferAtOffset::matches(uint16_t sender_tile, std::span<const uint16_t> receiver_tiles,
                               const AssembledMulticast& transfer_rows, uint32_t at,
                               uint32_t cycles) const {
  return sender == sender_tile && offset == at && count == cycles && rows == transfer_rows &&
         std::ranges::equal(receivers, receiver_tiles);
}

PhaseProgramBuilder::PhaseProgramBuilder(uint16_t tile_count) : tiles_(tile_count) {
  scratch_.listed.assign(tile_count, 0);
}

uint32_t PhaseProgramBuilder::next_generation(detail::PlacementScratch& scratch) {
  if (++scratch.generation == 0) {
    std::ranges::fill(scratch.listed, 0u);
    scratch.generation = 1;
  }
  return scratch.generation;
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<uint64_t>>(budget);
  return std::move(*this);
}

std::optional<uint64_t> PhaseProgramBuilder::validation_budget_remaining() const {
  if (!validation_budget_) return std::nullopt;
  return validation_budget_->load();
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

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    uint16_t sender, std::span<const uint16_t> receivers, const AssembledMulticast& rows,
    uint32_t offset, uint32_t count) const {
  return exchange::transfer_timing_at(tiles_, sender, receivers, rows, offset, count);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    uint16_t sender, std::span<const uint16_t> receivers, const AssembledMulticast& rows,
    const TransferShape& shape, uint32_t offset, uint32_t count,
    PhaseTransferTiming& timing) const {
  return exchange::transfer_timing_at(tiles_, sender, receivers, rows, shape, offset, count,
                                      timing);
}

uint32_t PhaseProgramBuilder::event_cycles() const {
  return phase_event_cycles(tiles_);
}

std::expected<TileUpdates, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    std::span<const TileProgramSchedule> tiles, uint16_t sender,
    std::span<const uint16_t> receivers, const AssembledMulticast& rows, uint32_t offset,
    uint32_t count, bool validate) {
  return prepare_transfer_at(tiles, sender, receivers, rows, TransferShape::of(rows), offset, count,
                             validate);
}

std::expected<TileUpdates, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    std::span<const TileProgramSchedule> tiles, uint16_t sender,
    std::span<const uint16_t> receivers, const AssembledMulticast& rows, const TransferShape& shape,
    uint32_t offset, uint32_t count, bool validate) {
  if (receivers.size() != rows.receivers.size())
    return std::unexpected(ExchangeError::schedule("receiver row count"));
  if (sender >= tiles.size()) return std::unexpected(ExchangeError::tile(sender));

  TileUpdates updates;
  updates.reserve(receivers.size() + 1);
  TESSEL_TRY(place_steps(sender, receivers, tiles.size(), rows, shape, offset, count, validate,
                         nullptr, [&](uint16_t t) {
                           if (validate) warm_encoding(tiles[t]);
                           TileProgramSchedule& copy = updates.emplace_back(t, tiles[t]).second;
                           return std::pair<TileProgramSchedule&, EditLog>(copy, EditLog{});
                         }));
  return updates;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
    const AssembledMulticast& rows, uint32_t offset, uint32_t count) {
  PhaseTransferTiming timing;
  TESSEL_TRY(append_transfer_at(sender, blocked, receivers, rows, TransferShape::of(rows), offset,
                                count, timing));
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
    const AssembledMulticast& rows, const TransferShape& shape, uint32_t offset, uint32_t count,
    PhaseTransferTiming& timing) {
  // The windows are those of the timing; the placement below reuses them.
  detail::PlacementScratch& scratch = scratch_;
  if (searched_windows_match(sender, receivers, rows, offset, count)) {
    // The search that found this offset left every receiver's window at it,
    // on the tiles as they still are; it passed every check timing does.
    const SenderRowTiming send =
        TESSEL_TRY(sender_row_timing_at(shape.sender, rows.sender, offset));
    timing.start(send);
    for (const ScheduledReceiverWindow& window : scratch.windows) timing.add_receiver(window);
  } else {
    TESSEL_TRY(exchange::transfer_timing_at(tiles_, sender, receivers, rows, shape, offset, count,
                                            timing, &scratch.windows));
  }
  // Every path below changes tiles or fails; the windows are then stale.
  scratch.searched.valid = false;

  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);
  if (staged && staged->matches(sender, receivers, rows, offset, count)) {
    TileUpdates updates = std::move(staged->updates);
    for (uint16_t b : blocked) {
      if (b == sender || std::ranges::find(receivers, b) != receivers.end() ||
          find_update(updates, b) != nullptr) {
        return std::unexpected(ExchangeError::duplicate_tile());
      }
      if (b >= tiles_.size()) return std::unexpected(ExchangeError::tile(b));
      TileProgramSchedule& tile = updates.emplace_back(b, tiles_[b]).second;
      hold_blocked(tile, timing.sender_horizon);
    }
    // Nothing can fail from here on.
    for (auto& [tile, schedule] : updates) tiles_[tile] = std::move(schedule);
    return {};
  }

  // Every check of prepare_transfer_at, in its order, on the tiles as they
  // are (the sender's new row changes nothing a receive check reads).
  if (receivers.size() != rows.receivers.size())
    return std::unexpected(ExchangeError::schedule("receiver row count"));
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  const SendPlan send = TESSEL_TRY(plan_send(tiles_[sender], rows.sender, shape, offset));
  scratch.receives.clear();
  const uint32_t generation = next_generation(scratch);
  for (size_t k = 0; k < receivers.size(); ++k) {
    const uint16_t receiver = receivers[k];
    if (receiver < scratch.listed.size() && scratch.listed[receiver] == generation) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
    scratch.listed[receiver] = generation;
    // Timing the transfer has checked the tile and timed the row.
    scratch.receives.push_back(TESSEL_TRY(
        plan_receive(tiles_[receiver], *shape.receivers[k], scratch.windows[k], offset, count)));
  }
  for (size_t i = 0; i < blocked.size(); ++i) {
    const uint16_t b = blocked[i];
    if (b == sender || (b < scratch.listed.size() && scratch.listed[b] == generation) ||
        std::ranges::find(blocked.first(i), b) != blocked.first(i).end()) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (b >= tiles_.size()) return std::unexpected(ExchangeError::tile(b));
  }

  // Nothing can fail from here on.
  apply_send(tiles_[sender], send);
  for (size_t k = 0; k < receivers.size(); ++k) {
    apply_receive(tiles_[receivers[k]], scratch.receives[k]);
  }
  for (uint16_t b : blocked) hold_blocked(tiles_[b], timing.sender_horizon);
  return {};
}

void PhaseProgramBuilder::remember_tile(uint16_t t) {
  const TileProgramSchedule& tile = tiles_[t];
  scratch_.undo.tiles.push_back({t, tile.horizon, tile.receive_state, tile.dirty_rows,
                                 tile.dirty_events, tile.encoding.get(),
                                 tile.previous_encoding.get()});
}

std::expected<void, ExchangeError> PhaseProgramBuilder::apply_checked(
    uint16_t sender, std::span<const uint16_t> receivers, const AssembledMulticast& rows,
    const TransferShape& shape, uint32_t offset, uint32_t count) {
  detail::PlacementUndo& undo = scratch_.undo;
  undo.pending = true;
  auto placed = place_steps(sender, receivers, tiles_.size(), rows, shape, offset, count,
                            /*validate=*/true, &undo.encodings, [&](uint16_t t) {
                              warm_encoding(tiles_[t]);
                              remember_tile(t);
                              return std::pair<TileProgramSchedule&, EditLog>(tiles_[t],
                                                                              EditLog{&undo, t});
                            });
  if (!placed) withdraw_checked();
  return placed;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::commit_checked(
    uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
    const PhaseTransferTiming& timing) {
  for (size_t i = 0; i < blocked.size(); ++i) {
    const uint16_t b = blocked[i];
    if (b == sender || std::ranges::find(receivers, b) != receivers.end() ||
        std::ranges::find(blocked.first(i), b) != blocked.first(i).end()) {
      withdraw_checked();
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (b >= tiles_.size()) {
      withdraw_checked();
      return std::unexpected(ExchangeError::tile(b));
    }
  }
  for (uint16_t b : blocked) hold_blocked(tiles_[b], timing.sender_horizon);
  detail::PlacementUndo& undo = scratch_.undo;
  undo.tiles.clear();
  undo.edits.clear();
  undo.encodings.forget();
  undo.pending = false;
  return {};
}

void PhaseProgramBuilder::withdraw_checked() {
  detail::PlacementUndo& undo = scratch_.undo;
  if (!undo.pending) return;
  using Kind = detail::PlacementUndo::EditKind;
  undo.encodings.restore();
  for (auto it = undo.edits.rbegin(); it != undo.edits.rend(); ++it) {
    TileProgramSchedule& tile = tiles_[it->tile];
    switch (it->kind) {
      case Kind::RowInserted:
        tile.sender_rows.remove(it->index);
        break;
      case Kind::EventInserted:
        tile.receive_events.remove(it->index);
        break;
      case Kind::EventRemoved:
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
  undo.tiles.clear();
  undo.edits.clear();
  undo.pending = false;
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
