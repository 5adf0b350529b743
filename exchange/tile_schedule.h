#pragma once
// TileProgramSchedule: one tile's program while a phase is being built — its
// placed sender rows, its timed incoming-control events, its receive state and
// horizon, and a cache of its encoded instruction words.
//
// What it promises
// - Copies are cheap and independent: the sequences share their chunks until
//   written, the cached encodings are immutable while shared, and each copy
//   owns its own cache cell (filling one copy's cache never fills another's).
//   A resume base that no other schedule holds is re-encoded in place: its
//   unchanged words and checkpoints stay where they are instead of being
//   shared with a new encoding, and nothing is allocated for the new one.
//   Whoever keeps an encoding keeps its handle (encoded() returns one), which
//   keeps it shared and so unchanged.
// - The cache is honest: every change goes through invalidate() first, which
//   retires the cached encoding into `previous_encoding` and records how much
//   of the sequences that encoding was built from. The mutators below
//   invalidate and lower the dirty indices themselves, so a caller cannot
//   forget either step. The first `dirty_rows` sender rows and the first
//   `dirty_events` receive events are always exactly what `previous_encoding`
//   was built from; the encoder resumes from there.
//
// What it costs
// - Copy: one reference per chunk of each sequence plus two shared handles.
// - insert/remove at index i: copies the chunks from i's chunk to the end.
// - The lookups are binary searches: O(log n) element reads.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/chunked.h"
#include "exchange/error.h"
#include "exchange/timing.h"

namespace tessel::exchange {

// Encoder state after one group of receive events or after one sender row.
struct Checkpoint {
  bool pair_group = false;  // the group just encoded was two simultaneous events
  uint32_t pair_limit = 0;  // cycle limit that bounded that group's PicPair word
  uint64_t next_row = 0;    // next sender row to encode
  uint64_t next_event = 0;  // next receive event to encode
  uint64_t word_count = 0;  // words emitted so far
  uint32_t cycle = 0;       // encoder cursor after the group
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// One tile's encoded program; immutable once built and shared between the
// schedule that cached it, its copies and later encodings resumed from it.
struct EncodedSchedule {
  Chunked<Checkpoint> checkpoints;  // in emission order
  Chunked<uint32_t> words;          // the complete program, ending with Return
  friend bool operator==(const EncodedSchedule&, const EncodedSchedule&) = default;
};

using SharedEncodedSchedule = std::shared_ptr<const EncodedSchedule>;

// What restores encodings re-encoded in place: for each re-encoding, the
// words and checkpoints it dropped from the encoding it rewrote.
class EncodingUndo {
 public:
  std::size_t size() const { return entries_.size(); }
  // Records what truncating `encoding` to `words` words and `checkpoints`
  // checkpoints drops; the caller then truncates it.
  void save(EncodedSchedule& encoding, uint64_t words, uint64_t checkpoints);
  // Restores the encodings recorded from entry `mark` on, latest first, and
  // forgets those entries.
  void restore(std::size_t mark = 0);
  // Forgets the entries from `mark` on, restoring nothing.
  void forget(std::size_t mark = 0);

 private:
  struct Entry {
    EncodedSchedule* encoding = nullptr;
    uint64_t words = 0;        // its length before the dropped words
    uint64_t checkpoints = 0;  // and before the dropped checkpoints
    std::size_t saved_words = 0;        // where the dropped words start in words_
    std::size_t saved_checkpoints = 0;  // and the dropped checkpoints in checkpoints_
  };
  std::vector<Entry> entries_;
  std::vector<uint32_t> words_;
  std::vector<Checkpoint> checkpoints_;
};

// Number of events whose cycle is below `cycle`, and at most `cycle`, in a
// sequence sorted by cycle.
uint64_t events_before(const Chunked<ReceiveEvent>& events, uint32_t cycle);
uint64_t events_through(const Chunked<ReceiveEvent>& events, uint32_t cycle);

// A tile's sender rows, sorted by start, and the widest idle stretch before
// or between them. A send longer than every such stretch can only go after
// the last row, and the offset search then starts there instead of stepping
// past the rows one by one, a walk as long as the tile's sends. Every change
// goes through the members
// below, which keep the widest stretch and the last row's bounds, so neither
// can go stale.
class SenderRows {
 public:
  using Rows = Chunked<ScheduledSenderRow>;

  uint64_t len() const { return rows_.len(); }
  bool empty() const { return rows_.empty(); }
  const ScheduledSenderRow& operator[](uint64_t i) const { return rows_[i]; }
  const ScheduledSenderRow& back() const { return rows_.back(); }
  Rows::const_iterator begin() const { return rows_.begin(); }
  Rows::const_iterator end() const { return rows_.end(); }
  std::vector<ScheduledSenderRow> to_vector() const { return rows_.to_vector(); }
  template <class Past>
  uint64_t partition_point(Past&& past) const {
    return rows_.partition_point(std::forward<Past>(past));
  }
  bool shares_chunk_with(const SenderRows& other, uint64_t k) const {
    return rows_.shares_chunk_with(other.rows_, k);
  }
  // The encoder reads the rows as the plain sequence.
  operator const Rows&() const { return rows_; }  // NOLINT(google-explicit-constructor)
  friend bool operator==(const SenderRows& a, const SenderRows& b) { return a.rows_ == b.rows_; }

  // The longest stretch from cycle 0 to the first row's start, or from one
  // row's end to the next one's start (0 without rows). Kept as rows come and
  // go; found again by a pass over the rows only when the widest one is split
  // or dropped.
  uint32_t widest_gap() const { return widest_gap_; }
  // The last row's start and end, 0 without rows: kept beside the handles,
  // as most lookups ask about the end and go no further.
  uint32_t last_start() const { return last_start_; }
  uint32_t last_end() const { return last_end_; }

  void push(const ScheduledSenderRow& row);
  void insert(uint64_t index, const ScheduledSenderRow& row);
  void remove(uint64_t index);

 private:
  // The stretch before row i: from the previous row's end, or from cycle 0.
  uint32_t gap_before(uint64_t i, uint32_t start) const;
  void find_widest_gap();

  Rows rows_;
  uint32_t widest_gap_ = 0;
  uint32_t last_start_ = 0;
  uint32_t last_end_ = 0;
};

struct TileProgramSchedule {
  // Sorted by start; send windows never overlap.
  SenderRows sender_rows;
  // Sorted by cycle; events of equal cycle in insertion order.
  Chunked<ReceiveEvent> receive_events;
  // Once-initialised cache cell; empty after any change. Filled through
  // encoded(), also on a schedule that is otherwise read only.
  mutable SharedEncodedSchedule encoding;
  // The last cached encoding that was invalidated: the encoder's resume base.
  // Taken by encoded() when it is re-encoded in place (the dirty indices then
  // describe nothing, as for a schedule never encoded).
  mutable SharedEncodedSchedule previous_encoding;
  uint64_t dirty_rows = 0;
  uint64_t dirty_events = 0;
  std::optional<TileReceiveState> receive_state;
  uint32_t reserved_until = 0;  // no send of this tile may begin before it
  uint32_t horizon = 0;         // last cycle anything placed keeps the tile busy

  // Retires the cached encoding before a change. Without a cached encoding
  // nothing changes: the older resume base and dirty indices stay valid.
  void invalidate();

  // Changes that keep the cache honest (invalidate, edit, lower the dirty
  // index). Indices follow Chunked's preconditions.
  void insert_sender_row(uint64_t index, const ScheduledSenderRow& row);
  void insert_receive_event(uint64_t index, const ReceiveEvent& event);
  void remove_receive_event(uint64_t index);
  // Inserts after every event whose cycle is at most the event's own and
  // returns the position it took.
  uint64_t insert_receive_event_sorted(const ReceiveEvent& event);
  // Raise the horizon (invalidating: the encoding pads to it) or the
  // reservation, where they are lower.
  void raise_horizon(uint32_t cycle);
  void raise_reserved_until(uint32_t cycle);

  // Lookups (binary searches over the sorted sequences).
  // Number of sender rows whose start is below `cycle` (the insertion index of
  // a row starting at `cycle`).
  uint64_t rows_starting_before(uint32_t cycle) const;
  // Index of the first sender row whose end exceeds `cycle` (len if none).
  uint64_t first_row_ending_after(uint32_t cycle) const;
  // Number of receive events whose cycle is below `cycle` (the index of the
  // first event at or after it).
  uint64_t events_before(uint32_t cycle) const;
  // Number of receive events whose cycle is at most `cycle`.
  uint64_t events_through(uint32_t cycle) const;
  // True when an incoming control of the tile takes effect at `send_start` or
  // the cycle after it: no send of the tile may start there.
  bool control_at_send_start(uint32_t send_start) const;
  // The first cycle s >= send_start at which control_at_send_start(s) is
  // false; nullopt when there is none below 2^32.
  std::optional<uint32_t> next_send_start_clear_of_controls(uint32_t send_start) const;

  // The cached encoding, computed (resuming from previous_encoding) and
  // cached when the cell is empty. On failure the cell stays empty, the resume
  // base is as it was and the next call tries again. A resume base held by
  // this schedule alone becomes the new encoding, re-encoded in place; `undo`,
  // when given, receives what restores it. Defined with the encoder.
  std::expected<SharedEncodedSchedule, ExchangeError> encoded(EncodingUndo* undo = nullptr) const;
  // encoded()'s words, for a schedule whose encoding is wanted no more: with
  // neither a cached encoding nor a resume base, encoded without keeping an
  // encoding or the checkpoints that only a re-encoding reads.
  std::expected<std::vector<uint32_t>, ExchangeError> final_words() const;
};

}  // namespace tessel::exchange
