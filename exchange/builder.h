#pragma once
// PhaseProgramBuilder: the per-tile exchange programs of one phase while
// transfers are placed into it, and the search for the earliest cycle at
// which a transfer fits them.
//
// Every operation takes the transfer as a TransferRequest. A transfer is
// placed in one of two ways, each a search followed by its placement:
// - earliest_transfer_offset_deferred, then append_transfer_at at the offset
//   found: no encodability check, so a program that does not encode is found
//   by finish;
// - place_checked, then commit_checked or withdraw_checked: the search with
//   the encodability check, made on the touched tiles themselves. The
//   placement stays tentative until it is committed or withdrawn.
// earliest_transfer_offset is the checked search made the plain way, on
// private copies of the touched tiles that the following append installs.
// The scheduler does not use it: it is the reference place_checked is tested
// against.
//
// What it promises
// - Placement is append-only: placed transfers never move.
// - All or nothing. A failing append leaves every tile exactly as it was (the
//   staged transfer is consumed either way). place_checked logs every edit of
//   the tiles; whatever fails, or withdraw_checked, undoes the log, so the
//   tiles are again exactly as they were.
// - Checks run in a fixed order and the first failing one decides the error;
//   each is written once (check_request, the search's passes, the placement
//   steps, check_blocked) and every entry runs the same ones.
// - The encodability check is paid from the validation budget, a counter
//   shared by every copy of one builder and taken from with a compare-and-
//   swap loop (the one atomic value of the system).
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
// - A placement edits the touched tiles where they are and writes only the
//   chunks from the edited positions to the end, which for placements in
//   cycle order is the last chunk. Encoding resumes from the previous
//   encoding's last untouched checkpoint, so the cost of a placement does not
//   grow with the size of the tile programs.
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

// One transfer as the builder is asked about it. A view: what it refers to
// must outlive the call.
struct TransferRequest {
  uint16_t sender = 0;
  // Tiles that are neither sender nor receiver but are held idle while the
  // sender row runs: a paired sender's partner.
  std::span<const uint16_t> blocked;
  std::span<const uint16_t> receivers;
  const AssembledMulticast& rows;  // one receiver row per receiver, and the sender row
  // TransferShape::of(rows): a caller placing many transfers keeps one and
  // reassigns it, so that a transfer's rows are timed once.
  const TransferShape& shape;
  uint32_t count = 0;  // the cycles its payload occupies
};

// A transfer at an offset: what a staged check or a search's windows were
// computed for, so that a later call can tell it is asked about the same one.
struct TransferAtOffset {
  std::vector<uint16_t> receivers;
  AssembledMulticast rows;
  uint32_t offset = 0;
  uint32_t count = 0;
  uint16_t sender = 0;

  // Copy-assignment keeps the storage of the last transfer.
  void assign(const TransferRequest& request, uint32_t at);
  // True when this is exactly that transfer at that offset.
  bool matches(const TransferRequest& request, uint32_t at) const;
};

// Changed tile programs of one staged placement: the sender first, then every
// distinct receiver other than the sender in receiver order, then (once
// appended) the blocked tiles.
using TileUpdates = std::vector<std::pair<uint16_t, TileProgramSchedule>>;

// The prepared programs of the last successful check of
// earliest_transfer_offset, kept for the append of the same transfer at the
// same offset.
struct StagedTransfer : TransferAtOffset {
  TileUpdates updates;
};

namespace detail {

// The checked sender part of a placement.
struct SendPlan {
  uint64_t index = 0;  // where the row goes among the tile's sender rows
  ScheduledSenderRow row;
  uint32_t horizon = 0;
};

// One receive of a placement, checked and ready to be made.
struct ReceivePlan {
  const ReceiveRowTiming* row = nullptr;            // base-0 timing, in the transfer's shape
  const ScheduledReceiverWindow* window = nullptr;  // at the offset
  TileReceiveState state;                           // the tile's receive state afterwards
};

// The transfer the last search placed its receivers' windows for. A window
// depends on the offset and the tile's receive state alone, so the windows
// stay right for that transfer at that offset until a tile changes.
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

  // Ends the placement: the log is emptied, nothing undone.
  void close() {
    tiles.clear();
    edits.clear();
    encodings.forget();
    pending = false;
  }
};

// Storage the builder reuses from one placement to the next.
struct PlacementScratch {
  // Per receiver: its window at the offset the last search or timing was
  // for (see `searched`).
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
  // states; reads nothing else and places nothing.
  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      const TransferRequest& request, uint32_t offset) const;

  // The phase's current horizon: the largest tile horizon, 0 without tiles.
  uint32_t event_cycles() const;

  // Earliest offset >= not_before at which the transfer fits the placed
  // programs, without the encodability check; reads the tiles only, never
  // the staged transfer or the budget. Given `timing`, the transfer's timing
  // at that offset goes there (its storage reused).
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      const TransferRequest& request, uint32_t not_before,
      PhaseTransferTiming* timing = nullptr) const;

  // Places the transfer at `offset` (found by a search for the same request)
  // and writes its timing into `timing`. `blocked` tiles are held idle until
  // the sender row's horizon. Installs the staged transfer when it is this
  // one at this offset, and consumes it either way; on any error no tile
  // changes.
  std::expected<void, ExchangeError> append_transfer_at(const TransferRequest& request,
                                                        uint32_t offset,
                                                        PhaseTransferTiming& timing);

  // The search with the encodability check, for a caller that checks every
  // placement: the offset earliest_transfer_offset finds, with the same
  // checks, budget and errors, and the transfer left placed there, its
  // timing in `timing`. The check edits and re-encodes the touched tiles in
  // place (over their own cached encodings where nothing else holds them)
  // and undoes its edits when it fails. The placement is tentative until
  // commit_checked, which holds the blocked tiles as append_transfer_at does
  // (on its errors the placement is withdrawn), or withdraw_checked, which
  // puts every tile back as it was. Nothing else may use the builder in
  // between.
  std::expected<uint32_t, ExchangeError> place_checked(const TransferRequest& request,
                                                       uint32_t not_before,
                                                       PhaseTransferTiming& timing);
  std::expected<void, ExchangeError> commit_checked(const TransferRequest& request,
                                                    const PhaseTransferTiming& timing);
  void withdraw_checked();

  // The reference for place_checked, which the scheduler does not use: the
  // same search and check, made on private copies of the touched tiles
  // (prepare_transfer_at below), which are kept as the staged transfer for
  // the append that follows. May replace the staged transfer and consumes
  // validation budget (also when it then fails): ValidationBudgetExceeded
  // when the budget cannot pay for a check.
  std::expected<uint32_t, ExchangeError> earliest_transfer_offset(const TransferRequest& request,
                                                                  uint32_t not_before);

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
  // The request's own checks, which every entry runs first: one receiver
  // row per receiver ("receiver row count"), a sender that is a tile.
  std::expected<void, ExchangeError> check_request(const TransferRequest& request) const;
  // The blocked tiles' checks, which a placement runs last: each must be a
  // tile named nowhere else in the request.
  std::expected<void, ExchangeError> check_blocked(const TransferRequest& request) const;

  // The passes of the search: the earliest offset >= lower at which nothing
  // objects, every receiver's window there left in scratch_.windows.
  std::expected<uint32_t, ExchangeError> search_passes(const TransferRequest& request,
                                                       uint32_t lower) const;
  // Records that scratch_.windows are the request's at `offset`, and whether
  // an append's transfer is that one.
  void remember_search(const TransferRequest& request, uint32_t offset) const;
  bool searched_windows_match(const TransferRequest& request, uint32_t offset) const;
  // The transfer's timing at the offset the search left the windows at.
  std::expected<void, ExchangeError> searched_timing(const TransferRequest& request,
                                                     uint32_t offset,
                                                     PhaseTransferTiming& timing) const;
  // The transfer's timing at `offset` with its own checks, every receiver's
  // window there left in scratch_.windows.
  std::expected<void, ExchangeError> time_transfer(const TransferRequest& request, uint32_t offset,
                                                   PhaseTransferTiming& timing) const;

  // The steps of placing the transfer at `offset` with their checks, in their
  // order: see builder.cc. `sink` makes each step once it has passed.
  template <class Sink>
  std::expected<void, ExchangeError> placement_steps(const TransferRequest& request,
                                                     uint32_t offset, Sink& sink) const;
  // The checked placement at one offset on private copies of the touched
  // tiles, each encoded after its change; the builder is not touched.
  std::expected<TileUpdates, ExchangeError> prepare_transfer_at(const TransferRequest& request,
                                                                uint32_t offset) const;
  // The same made on the tiles themselves, every edit logged for the undo;
  // on the first error nothing is changed.
  std::expected<void, ExchangeError> apply_checked(const TransferRequest& request,
                                                   uint32_t offset);
  // Records tile t as it is, before the tentative placement changes it.
  void remember_tile(uint16_t t);
  // A fresh mark for scratch_.listed.
  uint32_t next_generation() const;
  // The budget units an encodability check of the transfer costs.
  uint64_t check_work(const TransferRequest& request) const;
  // Takes `work` units from the budget, or fails leaving it unchanged.
  std::expected<void, ExchangeError> take_validation_budget(uint64_t work) const;

  std::vector<TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  // Reused storage of the search and the placement; between calls it holds
  // only the windows of the last search (scratch_.searched).
  mutable detail::PlacementScratch scratch_;
  std::shared_ptr<std::atomic<uint64_t>> validation_budget_;
};

}  // namespace tessel::exchange
