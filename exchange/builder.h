#pragma once
// PhaseProgramBuilder: the per-tile exchange programs of one phase while
// transfers are placed into it, and the search for the earliest cycle at
// which a transfer fits them.
//
// What it promises
// - Placement is append-only. A transfer is placed with append_transfer_at at
//   an offset the caller obtained from earliest_transfer_offset (or its
//   deferred variant) with the same arguments; placed transfers never move.
// - All or nothing. prepare_transfer_at works on private copies of the tile
//   schedules it touches and never changes the builder; append_transfer_at
//   installs those copies only after every check has passed. A failing
//   append leaves every tile exactly as it was (the staged transfer is
//   consumed either way). place_checked changes the tiles themselves and
//   logs every edit: whatever fails, or withdraw_checked, undoes the log, so
//   the tiles are again exactly as they were.
// - Checks run in a fixed order and the first failing one decides the error;
//   the error texts are the system's own (ExchangeError::Schedule phrases).
// - earliest_transfer_offset additionally proves that every touched tile
//   still encodes at the offset it returns, and keeps the prepared tile
//   programs as the staged transfer so that the matching append installs
//   them without preparing again. That proof is paid from the validation
//   budget, a counter shared by every copy of one builder and taken from
//   with a compare-and-swap loop (the one atomic value of the system).
// - finish encodes every touched tile and checks each encoding against its
//   schedule with check_tile_program; it changes no placement.
//
// What it costs
// - Copying a builder copies one TileProgramSchedule per tile: chunk handles
//   and shared encodings only, no element.
// - One candidate offset of the search costs a few binary searches in the
//   sorted sequences of the tiles involved (sender, blocked tiles,
//   receivers); the search allocates nothing per candidate and reads no
//   other tile.
// - A placement copies the touched tile schedules (chunk handles) and writes
//   only the chunks from the edited positions to the end, which for
//   placements in cycle order is the last chunk. Encoding resumes from the
//   previous encoding's last untouched checkpoint, so the cost of a placement
//   does not grow with the size of the tile programs.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exchange/error.h"
#include "exchange/tile_schedule.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace tessel::exchange {

// A transfer at an offset: what a staged check or a search's windows were
// computed for, so that a later call can tell it is asked about the same one.
struct TransferAtOffset {
  std::vector<uint16_t> receivers;
  AssembledMulticast rows;
  uint32_t offset = 0;
  uint32_t count = 0;
  uint16_t sender = 0;

  // Copy-assignment keeps the storage of the last transfer.
  void assign(uint16_t sender, std::span<const uint16_t> receivers, const AssembledMulticast& rows,
              uint32_t offset, uint32_t count);
  // True when this is exactly that transfer at that offset.
  bool matches(uint16_t sender, std::span<const uint16_t> receivers, const AssembledMulticast& rows,
               uint32_t offset, uint32_t count) const;
};

namespace detail {

// One receive of a placement, checked and ready to be made.
struct ReceivePlan {
  const ReceiveRowTiming* row = nullptr;            // base-0 timing, in the transfer's shape
  const ScheduledReceiverWindow* window = nullptr;  // at the offset
  TileReceiveState state;                           // the tile's receive state afterwards
};

// Storage the builder reuses from one placement to the next.
// The transfer the last search placed its receivers' windows for: the
// windows stay right for an append of that same transfer at that offset as
// long as no tile changes, so the append does not compute them again.
struct SearchedTransfer : TransferAtOffset {
  bool valid = false;
};

// What undoes a tentative placement (PhaseProgramBuilder::place_checked):
// each touched tile as it was, and the edits of its sequences in the order
// they were made.
struct PlacementUndo {
  struct TileBefore {
    uint16_t tile = 0;
    uint32_t horizon = 0;
    std::optional<TileReceiveState> receive_state;
    uint64_t dirty_rows = 0;
    uint64_t dirty_events = 0;
    // The cache by identity. The encoding (or, without one, the resume base)
    // stays alive in the tile until the undo: only the other one can be
    // released by a change.
    const EncodedSchedule* encoding = nullptr;
    const EncodedSchedule* previous_encoding = nullptr;
  };
  enum class EditKind : uint8_t { RowInserted, EventInserted, EventRemoved };
  struct Edit {
    EditKind kind = EditKind::RowInserted;
    uint16_t tile = 0;
    uint64_t index = 0;
    ReceiveEvent event;  // the removed event
  };
  std::vector<TileBefore> tiles;
  std::vector<Edit> edits;
  EncodingUndo encodings;
  bool pending = false;
};

struct PlacementScratch {
  // Per receiver: the window the search accepted (see `searched`), or the
  // windows an append computed.
  std::vector<ScheduledReceiverWindow> windows;
  SearchedTransfer searched;
  std::vector<ReceivePlan> receives;
  // Per tile, the generation in which it was last listed as a receiver.
  std::vector<uint32_t> listed;
  uint32_t generation = 0;
  // Per receiver of the search, the offset it last accepted.
  std::vector<uint64_t> accepted;
  PlacementUndo undo;
};

}  // namespace detail

// Changed tile programs of one placement: the sender first, then every
// distinct receiver other than the sender in receiver order, then (append
// only) the blocked tiles.
using TileUpdates = std::vector<std::pair<uint16_t, TileProgramSchedule>>;

// The prepared programs of the last successful encodability check, kept for
// the append of the same transfer at the same offset.
struct StagedTransfer : TransferAtOffset {
  TileUpdates updates;
};

struct FinishedPhasePrograms {
  // Per tile: no program for a tile whose horizon is 0, else its words.
  std::vector<std::optional<std::vector<uint32_t>>> programs;
  std::vector<uint32_t> tile_horizons;
  uint32_t horizon = 0;  // the largest tile horizon, 0 without tiles
  friend bool operator==(const FinishedPhasePrograms&, const FinishedPhasePrograms&) = default;
};

class PhaseProgramBuilder {
 public:
  // `tile_count` fresh tile schedules, nothing staged, no budget (unlimited).
  explicit PhaseProgramBuilder(uint16_t tile_count);

  // The same builder with a new budget counter holding `budget` work units;
  // a counter set earlier is released (copies that share it keep it).
  PhaseProgramBuilder with_validation_budget(uint64_t budget) &&;

  uint16_t tile_count() const { return static_cast<uint16_t>(tiles_.size()); }
  std::span<const TileProgramSchedule> tiles() const { return tiles_; }
  const TileProgramSchedule& tile(uint16_t logical) const { return tiles_[logical]; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  // Work units left; nullopt without a budget.
  std::optional<uint64_t> validation_budget_remaining() const;

  // Timing of the transfer at `offset` against the receivers' receive
  // states; reads nothing else and changes nothing.
  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      uint16_t sender, std::span<const uint16_t> receivers, const AssembledMulticast& rows,
      uint32_t offset, uint32_t count) const;
  // The same into `timing`, whose storage is reused, from the transfer's shape.
  std::expected<void, ExchangeError> transfer_timing_at(uint16_t sender,
                                                        std::span<const uint16_t> receivers,
                                                        const AssembledMulticast& rows,
                                                        const TransferShape& shape, uint32_t offset,
                                                        uint32_t count,
                                                        PhaseTransferTiming& timing) const;

  // The phase's current horizon: the largest tile horizon, 0 without tiles.
  uint32_t event_cycles() const;

  // Earliest offset >= not_before at which the transfer fits the placed
  // programs and every touched tile still encodes. May replace the staged
  // transfer and consumes validation budget (also when it then fails).
  // ValidationBudgetExceeded when the budget cannot pay for a check.
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, uint32_t count, uint32_t not_before);

  // The same search without the encodability check: reads the builder only,
  // never the staged transfer or the budget. Encoding problems surface later
  // in finish.
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, uint32_t count, uint32_t not_before) const;

  // Both entries above: check_encoding selects the first.
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset_impl(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, uint32_t count, uint32_t not_before, bool check_encoding);
  // The same from the transfer's shape (TransferShape::of(rows)), which a
  // caller placing many transfers keeps and reuses.
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset_impl(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, const TransferShape& shape, uint32_t count,
      uint32_t not_before, bool check_encoding);
  // The same, also writing the transfer's timing at the offset found into
  // `timing` (transfer_timing_at there, without timing it again).
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset_impl(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, const TransferShape& shape, uint32_t count,
      uint32_t not_before, bool check_encoding, PhaseTransferTiming* timing);

  // The changed programs of placing the transfer at `offset` on `tiles`,
  // which stay untouched. With `validate`, every changed copy is encoded and
  // an encoding error is returned (the untouched originals get their
  // encoding caches filled first, as the resume base of the copies).
  static std::expected<TileUpdates, ExchangeError> prepare_transfer_at(
      std::span<const TileProgramSchedule> tiles, uint16_t sender,
      std::span<const uint16_t> receivers, const AssembledMulticast& rows, uint32_t offset,
      uint32_t count, bool validate);
  static std::expected<TileUpdates, ExchangeError> prepare_transfer_at(
      std::span<const TileProgramSchedule> tiles, uint16_t sender,
      std::span<const uint16_t> receivers, const AssembledMulticast& rows,
      const TransferShape& shape, uint32_t offset, uint32_t count, bool validate);

  // Places the transfer at `offset` (from the search, same arguments) and
  // returns its timing. `blocked` tiles (a paired sender's partner) are held
  // idle until the sender row's horizon. Consumes the staged transfer; on any
  // error no tile changes.
  std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, uint32_t offset, uint32_t count);
  // The same from the transfer's shape, the timing written into `timing`
  // (storage reused). Without a matching staged transfer the checks run
  // first and the placement is then made in place: no tile schedule is
  // copied, so a warm builder allocates nothing for it.
  std::expected<void, ExchangeError> append_transfer_at(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, const TransferShape& shape, uint32_t offset, uint32_t count,
      PhaseTransferTiming& timing);

  // The incremental placement made on the tiles themselves, for a caller that
  // checks every placement. place_checked finds the offset that
  // earliest_transfer_offset finds, with the same checks, budget and errors,
  // and leaves the transfer placed there: the encodability check changes the
  // touched tiles in place, re-encoding each one over its own cached encoding
  // where nothing else holds it, instead of preparing copies, and undoes its
  // changes when it fails. `timing` receives what append_transfer_at would
  // return at that offset. The placement is tentative until commit_checked,
  // which holds the blocked tiles as append_transfer_at does (on its errors
  // the placement is withdrawn), or withdraw_checked, which puts every tile
  // back as it was. Nothing else may use the builder in between.
  std::expected<uint32_t, ExchangeError> place_checked(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, const TransferShape& shape, uint32_t count,
      uint32_t not_before, PhaseTransferTiming& timing);
  std::expected<void, ExchangeError> commit_checked(uint16_t sender,
                                                    std::span<const uint16_t> blocked,
                                                    std::span<const uint16_t> receivers,
                                                    const PhaseTransferTiming& timing);
  void withdraw_checked();

  // Encodes every tile with a non-zero horizon and validates each program
  // against its schedule. Fills encoding caches; changes nothing else.
  std::expected<FinishedPhasePrograms, ExchangeError> finish() const;
  // The same for a builder that is complete: each tile's encoding is dropped
  // as soon as its words are taken, so the encodings of at most one tile are
  // held at a time and none afterwards (they are several times the size of
  // the words). Encoding again later starts from scratch and gives the same
  // words.
  std::expected<FinishedPhasePrograms, ExchangeError> finish_and_release_encodings();

 private:
  // The passes of the search: the earliest offset >= lower at which nothing
  // objects, without the encodability check.
  // Given `timing`, its receiver part is left at the offset found.
  std::expected<uint32_t, ExchangeError> search_passes(uint16_t sender,
                                                       std::span<const uint16_t> blocked,
                                                       std::span<const uint16_t> receivers,
                                                       const TransferShape& shape, uint32_t count,
                                                       uint32_t lower,
                                                       PhaseTransferTiming* timing) const;
  // The search with the encodability check when asked for.
  std::expected<uint32_t, ExchangeError> search_with_check(
      uint16_t sender, std::span<const uint16_t> blocked, std::span<const uint16_t> receivers,
      const AssembledMulticast& rows, const TransferShape& shape, uint32_t count,
      uint32_t not_before, bool check_encoding, PhaseTransferTiming* timing);
  // Records the transfer whose receiver windows the last search left in the
  // scratch, and whether an append's transfer is that one.
  void remember_search(uint16_t sender, std::span<const uint16_t> receivers,
                       const AssembledMulticast& rows, uint32_t offset, uint32_t count) const;
  bool searched_windows_match(uint16_t sender, std::span<const uint16_t> receivers,
                              const AssembledMulticast& rows, uint32_t offset,
                              uint32_t count) const;
  // The encodability check of place_checked at one offset: the transfer
  // placed in place and every touched tile encoded, or, on the first error
  // (in prepare_transfer_at's order), nothing changed.
  std::expected<void, ExchangeError> apply_checked(uint16_t sender,
                                                   std::span<const uint16_t> receivers,
                                                   const AssembledMulticast& rows,
                                                   const TransferShape& shape, uint32_t offset,
                                                   uint32_t count);
  // Records tile t as it is, before the tentative placement changes it.
  void remember_tile(uint16_t t);
  // A fresh mark for scratch_.listed.
  static uint32_t next_generation(detail::PlacementScratch& scratch);
  // The budget units an encodability check of the transfer costs.
  std::expected<uint64_t, ExchangeError> check_work(uint16_t sender,
                                                    std::span<const uint16_t> receivers) const;
  // Takes `work` units from the budget, or fails leaving it unchanged.
  std::expected<void, ExchangeError> take_validation_budget(uint64_t work) const;

  std::vector<TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  // Reused storage of the search and the in-place placement; between calls
  // it holds only the windows of the last search (scratch_.searched), which
  // the next change of a tile invalidates.
  mutable detail::PlacementScratch scratch_;
  std::shared_ptr<std::atomic<uint64_t>> validation_budget_;
};

}  // namespace tessel::exchange
