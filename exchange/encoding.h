#pragma once
// The tile program encoder: turns one tile's schedule (sender rows with
// absolute start and end cycles, timed incoming-control events, horizon)
// into the tile's instruction word stream.
//
// What it promises
// - Receive controls are issued at exactly their cycles, with Delay words in
//   between; two controls of one cycle become one PicPair word issued the
//   cycle before, at an even word index.
// - Every sender row becomes one message whose sends are split around the
//   tile's own receive controls falling inside it (Pic and PicPair sends
//   carry those controls), covering exactly [start, end) of the row.
// - The program ends with Return exactly at the tile's horizon.
// - Incremental: the encoder records a checkpoint after every event group and
//   every sender row, and a re-encoding resumes from the last checkpoint that
//   the change did not touch. The result is word for word the encoding built
//   from scratch; the words and checkpoints before the resume point stay
//   shared with the previous encoding (Chunked), so appending at the end of a
//   long tile program costs only the tail.
//
// Every failure is ExchangeError::Schedule with a fixed phrase; partial words
// are discarded and nothing else changes.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "exchange/chunked.h"
#include "exchange/error.h"
#include "exchange/tile_schedule.h"
#include "exchange/timing.h"
#include "exchange/words.h"

namespace tessel::exchange::encoding {

// What a re-encoding may resume from: the last encoding and the first sender
// row and receive event that may have changed since it was built.
struct ResumeInput {
  SharedEncodedSchedule previous_encoding;
  uint64_t dirty_rows = 0;
  uint64_t dirty_events = 0;
};

// Encodes a whole tile program ending at `horizon`.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Chunked<ScheduledSenderRow>& sender_rows, const Chunked<ReceiveEvent>& events,
    uint32_t horizon, const ResumeInput& resume);

// The words of build_scheduled_program without a resume base, with the same
// errors, without the checkpoints that only a later re-encoding reads.
std::expected<std::vector<uint32_t>, ExchangeError> scheduled_program_words(
    const Chunked<ScheduledSenderRow>& sender_rows, const Chunked<ReceiveEvent>& events,
    uint32_t horizon);

// The same as build_scheduled_program resuming from `encoding` with these
// dirty indices, written over `encoding` itself: what the change leaves valid
// stays, and what it drops is saved in `undo` first. On failure `encoding` is
// as it was and `undo` as it was.
std::expected<void, ExchangeError> rebuild_scheduled_program(
    EncodedSchedule& encoding, const Chunked<ScheduledSenderRow>& sender_rows,
    const Chunked<ReceiveEvent>& events, uint32_t horizon, uint64_t dirty_rows,
    uint64_t dirty_events, EncodingUndo& undo);

// Appends Delay words waiting `cycles` cycles in all, each at most
// kMaxDelayCycles, longest first: how every program waits. `push(word)`
// appends a word.
template <class Push>
void push_delay_words(uint64_t cycles, Push&& push) {
  while (cycles > 0) {
    const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(cycles, kMaxDelayCycles));
    push(delay_word(wait));
    cycles -= wait;
  }
}

// Appends one incoming control `word` (PIC or XPIC) so that it takes effect
// at `cycle`, the program having reached `cursor`: Delay words
// (push_delay_words) when the wait is longer than the control's delay field
// absorbs (128 cycles PIC, 4096 XPIC), then the control with its delay field
// set; the cursor ends at `cycle`.
// Receiver rows and tile programs issue their single controls by this one
// rule. Errors: "receive event order", "receive control issue interval",
// "receive timed event", "PIC delay advance overflow", "XPIC delay advance
// overflow"; nothing is pushed on the first three.
template <class Push>
std::expected<void, ExchangeError> append_single_control(uint32_t& cursor, uint32_t cycle,
                                                         uint32_t word, Push&& push) {
  const auto fail = [](const char* phrase) {
    return std::unexpected(ExchangeError::schedule(phrase));
  };
  if (cycle < cursor) return fail("receive event order");
  if (cycle == cursor) return fail("receive control issue interval");
  const WordKind kind = classify_word(word);
  if (!is_incoming_control(kind)) return fail("receive timed event");
  const bool pic = kind == WordKind::Pic;
  const uint32_t reach = pic ? kMaxPicDelayField + 1 : kMaxXpicDelayField + 1;
  if (cycle - cursor > reach) {
    push_delay_words(cycle - reach - cursor, push);
    cursor = cycle - reach;
  }
  const uint32_t field = cycle - cursor - 1;
  if (pic) {
    if (field > kMaxPicDelayField) return fail("PIC delay advance overflow");
    push(with_pic_delay_field(word, field));
  } else {
    if (field > kMaxXpicDelayField) return fail("XPIC delay advance overflow");
    push(with_xpic_delay_field(word, field));
  }
  cursor = cycle;
  return {};
}

// A copy of a program with every address field cleared (source operands of
// sends and receive pointer values), for comparing programs across
// relocations. Counts, controls, delays and format controls stay.
std::vector<uint32_t> normalized_exchange_address_words(std::span<const uint32_t> words);

}  // namespace tessel::exchange::encoding
