/*
 * Turns sender and receiver rows into cycle timings, and places a receive at an offset on a tile.
 * sender_row_timing and receive_row_timing walk a row from its entry Sync3 word to its Return,
 * adding each word's cycles to a running clock and recording sends or incoming controls.
 * receive_row_timing then checks that the controls form one ordinary or one paired receive.
 * TransferShape times each row once at base 0; sender_row_timing_at and
 * scheduled_receive_window_into move those timings to a candidate offset with one overflow check
 * instead of a new walk. Every sum goes through add_or, so an overflow becomes a Schedule error
 * carrying the caller's phrase.
 */
#include "exchange/timing.h"

#include <algorithm>

#include "exchange/topology.h"
#include "support/checked.h"
#include "support/result.h"

namespace tessel::exchange {
namespace {

using support::checked_add;

// Checked 32-bit sum. On overflow the result is a Schedule error with `phrase`, so each caller
// names the clock that overflowed.
std::expected<uint32_t, ExchangeError> add_or(uint32_t a, uint32_t b, const char* phrase) {
  if (auto sum = checked_add(a, b)) return *sum;
  return std::unexpected(ExchangeError::schedule(phrase));
}

// Index of the first Return among words 1 to 8.
std::optional<size_t> row_return(const Row& row) {
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == kReturnWord) return i;
  }
  return std::nullopt;
}

// The kind comes from the word itself, so the control words built for a PicPair classify the same
// way as a row's own XPIC and PIC words.
ReceiveEvent control_event(uint32_t cycle, uint32_t word) {
  return ReceiveEvent{cycle, word, receive_event_kind(word)};
}

// An absent cycle stays absent. A present one is shifted with the same overflow phrase that
// receive_row_timing_from_base uses for events.
std::expected<std::optional<uint32_t>, ExchangeError> rebased(std::optional<uint32_t> cycle,
                                                              uint32_t offset) {
  if (!cycle) return std::optional<uint32_t>();
  return std::optional<uint32_t>(TESSEL_TRY(add_or(*cycle, offset, "receive offset overflow")));
}

}  // namespace

// Takes the first Format event whose value is 1 or 2. On a row that receive_row_timing accepted it
// is the only one, because a second start is rejected there.
std::optional<uint32_t> format_start_value(const ReceiveRowTiming& timing) {
  for (const ReceiveEvent& e : timing.events) {
    if (e.kind == ReceiveEventKind::Format) {
      const uint32_t value = format_value(e);
      if (value == 1 || value == 2) return value;
    }
  }
  return std::nullopt;
}

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row, uint32_t base) {
  if (row[0] != kSync3Word) return std::unexpected(ExchangeError::schedule("sender row entry"));
  const std::optional<size_t> ret = row_return(row);
  if (!ret) return std::unexpected(ExchangeError::schedule("sender row return"));

  // The clock starts at `base`, and each word before the Return advances it by word_cycles. With
  // base 100, Delay 5 and Explicit 3, the send runs from 105 to 108.
  uint32_t t = base;
  std::optional<uint32_t> send_start;
  uint32_t send_end = 0;
  for (size_t i = 1; i < *ret; ++i) {
    const uint32_t w = row[i];
    const WordKind kind = classify_word(w);
    const uint32_t issue = t;
    t = TESSEL_TRY(add_or(t, word_cycles(w), "sender event horizon overflow"));
    // Only Explicit and Offset words count as payload. send_start keeps the issue cycle of the
    // first one and send_end the completion of the last one, while trailing words such as a Delay
    // extend only the horizon.
    if (kind == WordKind::Explicit || kind == WordKind::Offset) {
      if (!send_start) send_start = issue;
      send_end = t;
    }
  }
  // A row with no Explicit or Offset word before its Return has no send window.
  if (!send_start) return std::unexpected(ExchangeError::schedule("sender payload"));
  return SenderRowTiming{*send_start, send_end, t};
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row, uint32_t base) {
  if (row[0] != kSync3Word) return std::unexpected(ExchangeError::schedule("receive row entry"));
  const std::optional<size_t> ret = row_return(row);
  if (!ret) return std::unexpected(ExchangeError::schedule("receive row return"));

  ReceiveRowTiming timing;
  uint32_t t = base;
  // The index advances inside the body because a PicPair consumes two words.
  for (size_t i = 1; i < *ret;) {
    const uint32_t w = row[i];
    const WordKind kind = classify_word(w);
    if (kind == WordKind::PicPair) {
      // Both controls of a PicPair take effect one cycle after it issues; the
      // row then continues once its words have passed.
      const uint32_t second = row[i + 1];
      const uint32_t at = TESSEL_TRY(add_or(t, 1, "receive event horizon overflow"));
      // The second word supplies the XPIC value, and both words together supply the PIC value.
      // Each is rebuilt as a control word with a zero delay field, so it classifies like an
      // ordinary control.
      timing.events.push_back(control_event(at, xpic_word(pic_pair_xpic_value(second), 0)));
      timing.events.push_back(control_event(at, pic_word(pic_pair_pic_value(w, second), 0)));
      // Only the first word's cycles advance the clock; then both words are skipped.
      t = TESSEL_TRY(add_or(t, word_cycles(w), "receive event horizon overflow"));
      i += 2;
      continue;
    }
    // Ordinary controls take effect when they complete, not when they issue. In the 100-word
    // receiver the source completes at 1, the pointer at 53 and the teardown at 101.
    t = TESSEL_TRY(add_or(t, word_cycles(w), "receive event horizon overflow"));
    if (is_incoming_control(kind)) timing.events.push_back(control_event(t, w));
    ++i;
  }
  timing.row_end = t;

  // Second pass: reduce the events to at most one of each control, and note whether any XPIC
  // control carried the paired bit.
  bool paired_mux = false;
  for (const ReceiveEvent& e : timing.events) {
    switch (e.kind) {
      case ReceiveEventKind::PairedSource:
        paired_mux = true;
        [[fallthrough]];
      case ReceiveEventKind::Source:
        if (timing.source)
          return std::unexpected(ExchangeError::schedule("multiple receive sources"));
        timing.source = e.cycle;
        break;
      case ReceiveEventKind::PairedTeardown:
        paired_mux = true;
        [[fallthrough]];
      case ReceiveEventKind::Teardown:
        if (timing.teardown)
          return std::unexpected(ExchangeError::schedule("multiple receive teardowns"));
        timing.teardown = e.cycle;
        break;
      case ReceiveEventKind::Pointer:
      case ReceiveEventKind::PairedPointer:
        if (timing.pointer)
          return std::unexpected(ExchangeError::schedule("multiple receive pointers"));
        timing.pointer = e.cycle;
        // The PIC payload is a word address, and times 4 it is a byte address, so 0x14000 becomes
        // 0x50000.
        timing.pointer_address = pic_payload(e.word) * 4;
        break;
      case ReceiveEventKind::Format: {
        const uint32_t value = format_value(e);
        if (value == 1 || value == 2) {
          if (timing.format_start)
            return std::unexpected(ExchangeError::schedule("multiple paired format starts"));
          timing.format_start = e.cycle;
        } else if (value == 0) {
          if (timing.format_end)
            return std::unexpected(ExchangeError::schedule("multiple paired format ends"));
          timing.format_end = e.cycle;
        } else {
          return std::unexpected(ExchangeError::schedule("paired receive format value"));
        }
        break;
      }
    }
  }

  // A format start makes the row paired: it needs a matching end, and its Pointer events are
  // relabelled PairedPointer. Without a start, paired XPIC controls are an error, and an ordinary
  // receive needs both a source and a teardown.
  if (timing.format_start) {
    if (!timing.format_end)
      return std::unexpected(ExchangeError::schedule("incomplete paired receive format"));
    timing.paired = true;
    for (ReceiveEvent& e : timing.events) {
      if (e.kind == ReceiveEventKind::Pointer) e.kind = ReceiveEventKind::PairedPointer;
    }
  } else {
    if (paired_mux)
      return std::unexpected(ExchangeError::schedule("incomplete paired receive format"));
    if (!timing.source || !timing.teardown)
      return std::unexpected(ExchangeError::schedule("incomplete ordinary receive mux"));
  }
  return timing;
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& timing, uint32_t offset) {
  // pointer_address is an address, not a cycle, so the copy keeps it unchanged. Every cycle is
  // shifted with a checked add, and the first overflow ends the call.
  ReceiveRowTiming out = timing;
  for (ReceiveEvent& e : out.events) {
    e.cycle = TESSEL_TRY(add_or(e.cycle, offset, "receive offset overflow"));
  }
  out.teardown = TESSEL_TRY(rebased(timing.teardown, offset));
  out.source = TESSEL_TRY(rebased(timing.source, offset));
  out.format_start = TESSEL_TRY(rebased(timing.format_start, offset));
  out.format_end = TESSEL_TRY(rebased(timing.format_end, offset));
  out.pointer = TESSEL_TRY(rebased(timing.pointer, offset));
  out.row_end = TESSEL_TRY(add_or(timing.row_end, offset, "receive offset overflow"));
  return out;
}

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, uint32_t offset, uint32_t count,
    const std::optional<TileReceiveState>& state) {
  ScheduledReceiverWindow window;
  TESSEL_TRY(scheduled_receive_window_into(timing, offset, count, state, window));
  return window;
}

std::expected<void, ExchangeError> scheduled_receive_window_into(
    const ReceiveRowTiming& timing, uint32_t offset, uint32_t count,
    const std::optional<TileReceiveState>& state, ScheduledReceiverWindow& window) {
  // The row's cycles are moved by `offset` as they are read instead of in a
  // rebased copy (the search asks for a window at every candidate offset).
  // Rebasing fails when any cycle passes 32 bits, and so when the latest does.
  uint32_t latest = timing.row_end;
  for (const ReceiveEvent& e : timing.events) latest = std::max(latest, e.cycle);
  for (const std::optional<uint32_t>& c :
       {timing.teardown, timing.source, timing.format_start, timing.format_end, timing.pointer}) {
    if (c) latest = std::max(latest, *c);
  }
  // Every cycle is at most `latest`, so once this check passes the unchecked additions in `at` and
  // in the event loop cannot wrap.
  if (!checked_add(latest, offset)) {
    return std::unexpected(ExchangeError::schedule("receive offset overflow"));
  }
  const auto at = [offset](std::optional<uint32_t> c) {
    return c ? std::optional<uint32_t>(*c + offset) : std::nullopt;
  };
  const std::optional<uint32_t> begin = at(stream_begin(timing));
  const std::optional<uint32_t> format_start = at(timing.format_start);
  const std::optional<uint32_t> pointer = at(timing.pointer);

  // A reused window must not keep anything from an earlier call. Later code only appends events
  // and sets format_shared conditionally, so both are reset here.
  window.events.clear();
  window.format_shared = false;
  window.pointer_address = timing.pointer_address;
  if (!begin) return std::unexpected(ExchangeError::schedule("receive source timing"));
  window.source_cycle = *begin;
  // The stream carries `count` words from its begin: a source at 1 with 100 words ends at 101.
  window.stream_end =
      TESSEL_TRY(add_or(window.source_cycle, count, "receive source timing overflow"));

  // The tile's pointer already stands where this ordinary receive starts.
  const bool pointer_in_place =
      state && !timing.paired && !state->paired && timing.pointer_address == state->next_address;
  // The format is shared only when the tile's last format ends in the very cycle this one starts,
  // and this start sets the same value, 1 or 2, that the tile already has.
  if (format_start && state && state->format && state->format_end &&
      *state->format_end == *format_start) {
    for (const ReceiveEvent& e : timing.events) {
      if (e.kind == ReceiveEventKind::Format && e.cycle + offset == *format_start) {
        window.format_shared = format_value(e) == *state->format;
        break;
      }
    }
  }

  if (!pointer) return std::unexpected(ExchangeError::schedule("receive pointer event"));
  window.pointer_cycle = *pointer;
  window.payload_end =
      TESSEL_TRY(add_or(window.pointer_cycle, count, "receive payload timing overflow"));
  // The horizon is the latest of stream end, payload end and row end. With the pointer at 53 and
  // 100 words the payload ends at 153, so the row end, 158, wins.
  window.horizon = std::max({window.stream_end, window.payload_end, timing.row_end + offset});

  // Each event is taken by value, so the shift and the teardown move leave `timing` untouched.
  for (ReceiveEvent e : timing.events) {
    e.cycle += offset;
    if (e.kind == ReceiveEventKind::Teardown) {
      // The multiplexer is released when the stream ends, wherever the row's
      // teardown word completes.
      e.cycle = window.stream_end;
    } else if (e.kind == ReceiveEventKind::Pointer && pointer_in_place) {
      // A pointer already standing at the receive address is not set again, though its cycle still
      // bounds the payload.
      continue;
    } else if (e.kind == ReceiveEventKind::Format && window.format_shared &&
               e.cycle == *format_start) {
      // Only the shared start is dropped; the row's format end keeps its own, later cycle.
      continue;
    }
    window.events.push_back(e);
  }
  // Stable and in place: std::stable_sort would allocate a buffer for every
  // candidate offset the search tries.
  window.events.sort_stably(
      [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycle < b.cycle; });

  // Moving the teardown can put it on the source or pointer cycle, so the group rule is checked
  // after sorting. Three controls in one cycle fail, and so do a source and a teardown together.
  return check_simultaneous_groups(window.events, 0, window.events.size());
}

// A row that fails keeps its error in place. clear keeps the vector's capacity, so later calls to
// assign reuse the storage.
void TransferShape::assign(const AssembledMulticast& rows) {
  sender = sender_row_timing(rows.sender, 0);
  receivers.clear();
  for (const Row& row : rows.receivers) receivers.push_back(receive_row_timing(row, 0));
}

TransferShape TransferShape::of(const AssembledMulticast& rows) {
  TransferShape shape;
  shape.assign(rows);
  return shape;
}

std::expected<SenderRowTiming, ExchangeError> sender_row_timing_at(
    const std::expected<SenderRowTiming, ExchangeError>& base0, const Row& row, uint32_t offset) {
  // A row that does not time at 0 fails the same way, or overflows first, at
  // any base: only the walk itself tells which.
  if (!base0) return sender_row_timing(row, offset);
  // The walk's cycles only grow, so it overflows exactly when its end does.
  if (!checked_add(base0->sender_horizon, offset)) {
    return std::unexpected(ExchangeError::schedule("sender event horizon overflow"));
  }
  // send_start and send_end never exceed the horizon, so once the horizon's sum fits, these sums
  // fit too.
  return SenderRowTiming{base0->send_start + offset, base0->send_end + offset,
                         base0->sender_horizon + offset};
}

}  // namespace tessel::exchange
