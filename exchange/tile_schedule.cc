#include "exchange/tile_schedule.h"

#include <algorithm>
#include <limits>

#include "support/checked.h"

namespace tessel::exchange {

void EncodingUndo::save(EncodedSchedule& encoding, uint64_t words, uint64_t checkpoints) {
  entries_.push_back({&encoding, words, checkpoints, words_.size(), checkpoints_.size()});
  encoding.words.for_each_span(words, encoding.words.len(), [&](std::span<const uint32_t> part) {
    words_.insert(words_.end(), part.begin(), part.end());
  });
  encoding.checkpoints.for_each_span(
      checkpoints, encoding.checkpoints.len(),
      [&](std::span<const Checkpoint> part) {
        checkpoints_.insert(checkpoints_.end(), part.begin(), part.end());
      });
}

void EncodingUndo::restore(std::size_t mark) {
  while (entries_.size() > mark) {
    const Entry& e = entries_.back();
    e.encoding->words.truncate(e.words);
    for (std::size_t i = e.saved_words; i < words_.size(); ++i) e.encoding->words.push(words_[i]);
    e.encoding->checkpoints.truncate(e.checkpoints);
    for (std::size_t i = e.saved_checkpoints; i < checkpoints_.size(); ++i) {
      e.encoding->checkpoints.push(checkpoints_[i]);
    }
    words_.resize(e.saved_words);
    checkpoints_.resize(e.saved_checkpoints);
    entries_.pop_back();
  }
}

void EncodingUndo::forget(std::size_t mark) {
  if (entries_.size() <= mark) return;
  words_.resize(entries_[mark].saved_words);
  checkpoints_.resize(entries_[mark].saved_checkpoints);
  entries_.resize(mark);
}

uint32_t SenderRows::gap_before(uint64_t i, uint32_t start) const {
  return support::saturating_sub(start, i == 0 ? 0u : rows_[i - 1].end);
}

void SenderRows::push(const ScheduledSenderRow& row) {
  // The stretch before the new row starts at the last row's end (0 without
  // rows), which is kept: no chunk is read.
  widest_gap_ = std::max(widest_gap_, support::saturating_sub(row.start, last_end_));
  rows_.push(row);
  last_start_ = row.start;
  last_end_ = row.end;
}

void SenderRows::insert(uint64_t index, const ScheduledSenderRow& row) {
  if (index == rows_.len()) {
    push(row);
    return;
  }
  // The last row stays the last. The row splits the stretch before row
  // `index` in two narrower ones; when that was the widest, the next widest
  // may lie anywhere.
  const uint32_t split = gap_before(index, rows_[index].start);
  rows_.insert(index, row);
  if (split >= widest_gap_) find_widest_gap();
}

void SenderRows::remove(uint64_t index) {
  if (index + 1 < rows_.len()) {
    // The last row stays the last. The stretches on both sides merge into
    // one at least as wide as each.
    widest_gap_ = std::max(widest_gap_, gap_before(index, rows_[index + 1].start));
    rows_.remove(index);
    return;
  }
  // After the last row nothing is a stretch: the one before it goes, and the
  // row before becomes the last.
  const uint32_t gone = gap_before(index, rows_[index].start);
  rows_.remove(index);
  last_start_ = rows_.empty() ? 0 : rows_.back().start;
  last_end_ = rows_.empty() ? 0 : rows_.back().end;
  if (gone >= widest_gap_) find_widest_gap();
}

void SenderRows::find_widest_gap() {
  widest_gap_ = 0;
  for (uint64_t i = 0; i < rows_.len(); ++i) {
    widest_gap_ = std::max(widest_gap_, gap_before(i, rows_[i].start));
  }
}

void TileProgramSchedule::invalidate() {
  if (!encoding) return;
  previous_encoding = std::move(encoding);
  encoding.reset();
  dirty_rows = sender_rows.len();
  dirty_events = receive_events.len();
}

void TileProgramSchedule::insert_sender_row(uint64_t index, const ScheduledSenderRow& row) {
  invalidate();
  sender_rows.insert(index, row);
  dirty_rows = std::min(dirty_rows, index);
}

void TileProgramSchedule::insert_receive_event(uint64_t index, const ReceiveEvent& event) {
  invalidate();
  receive_events.insert(index, event);
  dirty_events = std::min(dirty_events, index);
}

void TileProgramSchedule::remove_receive_event(uint64_t index) {
  invalidate();
  receive_events.remove(index);
  dirty_events = std::min(dirty_events, index);
}

uint64_t TileProgramSchedule::insert_receive_event_sorted(const ReceiveEvent& event) {
  const uint64_t index = events_through(event.cycle);
  insert_receive_event(index, event);
  return index;
}

void TileProgramSchedule::raise_horizon(uint32_t cycle) {
  invalidate();
  horizon = std::max(horizon, cycle);
}

void TileProgramSchedule::raise_reserved_until(uint32_t cycle) {
  reserved_until = std::max(reserved_until, cycle);
}

uint64_t TileProgramSchedule::rows_starting_before(uint32_t cycle) const {
  if (sender_rows.empty() || sender_rows.last_start() < cycle) return sender_rows.len();
  return sender_rows.partition_point([&](const ScheduledSenderRow& r) { return r.start >= cycle; });
}

uint64_t TileProgramSchedule::first_row_ending_after(uint32_t cycle) const {
  if (sender_rows.empty() || sender_rows.last_end() <= cycle) return sender_rows.len();
  return sender_rows.partition_point([&](const ScheduledSenderRow& r) { return r.end > cycle; });
}

uint64_t TileProgramSchedule::events_before(uint32_t cycle) const {
  return exchange::events_before(receive_events, cycle);
}

uint64_t TileProgramSchedule::events_through(uint32_t cycle) const {
  return exchange::events_through(receive_events, cycle);
}

uint64_t events_before(const Chunked<ReceiveEvent>& events, uint32_t cycle) {
  return events.partition_point([&](const ReceiveEvent& e) { return e.cycle >= cycle; });
}

uint64_t events_through(const Chunked<ReceiveEvent>& events, uint32_t cycle) {
  return events.partition_point([&](const ReceiveEvent& e) { return e.cycle > cycle; });
}

bool TileProgramSchedule::control_at_send_start(uint32_t send_start) const {
  const uint64_t e = events_before(send_start);
  if (e == receive_events.len()) return false;
  const uint32_t cycle = receive_events[e].cycle;
  return cycle == send_start || cycle == support::saturating_add(send_start, 1u);
}

std::optional<uint32_t> TileProgramSchedule::next_send_start_clear_of_controls(
    uint32_t send_start) const {
  // A start is blocked by a control at it or one cycle after it, so walk the
  // controls from send_start on until one leaves a gap.
  uint32_t s = send_start;
  for (uint64_t e = events_before(send_start); e < receive_events.len(); ++e) {
    const uint32_t cycle = receive_events[e].cycle;
    if (cycle < s) continue;
    if (cycle - s > 1) break;
    if (cycle == std::numeric_limits<uint32_t>::max()) return std::nullopt;
    s = cycle + 1;
  }
  return s;
}

}  // namespace tessel::exchange
