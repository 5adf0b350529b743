/*
 * Encodes a tile's schedule (sender rows with their cycle intervals, and receive events) as
 * instruction words. Delay words pad the cursor forward; receive events become single control
 * words or PicPairs; each sender row becomes an initial short send, control-carrying Pic sends or
 * PicPairs wherever events fall inside it, and Offset words for the rest, ending with a Return.
 * encode_from walks the rows in order, emitting for each the events before it, then its message,
 * and records checkpoints (words so far, cursor, next row and next event) after each event group
 * and each row. build_scheduled_program and rebuild_scheduled_program use those checkpoints to
 * resume after the last point a change left valid instead of re-encoding from scratch, and
 * TileProgramSchedule::encoded caches the result.
 */
#include "exchange/encoding.h"

#include <algorithm>
#include <array>
#include <utility>

#include "exchange/encoding_internal.h"
#include "exchange/words.h"
#include "support/checked.h"
#include "support/result.h"

namespace tessel::exchange {
namespace encoding {
namespace {

// The last cycle a group can run to before the next group, at cycle `cycle`, takes effect; 0 stays
// 0.
uint32_t saturating_pred(uint32_t cycle) {
  return cycle == 0 ? 0 : cycle - 1;
}

// Delay words bringing the cursor to `target`.
void pad_to(Chunked<uint32_t>& words, uint32_t& cursor, uint32_t target) {
  if (cursor >= target) return;
  push_delay_words(target - cursor, [&](uint32_t word) { words.push(word); });
  cursor = target;
}

// Anything not of an XPIC kind, pointer kinds included, is issued on the PIC stream.
bool is_pic_event(const ReceiveEvent& event) {
  return !is_xpic_event(event.kind);
}

// The PIC and the XPIC control word of two simultaneous events.
struct PairControls {
  uint32_t pic = 0;
  uint32_t xpic = 0;
};

// A PicPair needs exactly one PIC and one XPIC event at one cycle; the result is the same
// whichever order the two arrive in.
std::expected<PairControls, ExchangeError> pair_controls(const ReceiveEvent& a,
                                                         const ReceiveEvent& b) {
  // Two PIC events leave no XPIC control, hence the error's name.
  if (is_pic_event(a) && is_pic_event(b))
    return std::unexpected(ExchangeError::schedule("SENDPICP XPIC control"));
  if (!is_pic_event(a) && !is_pic_event(b))
    return std::unexpected(ExchangeError::schedule("SENDPICP PIC control"));
  if (a.cycle != b.cycle) return std::unexpected(ExchangeError::schedule("SENDPICP event time"));
  return is_pic_event(a) ? PairControls{a.word, b.word} : PairControls{b.word, a.word};
}

// Delay words covering `cycles` such that the word count ends even, each as
// long as possible while leaving at least one cycle to every later one.
std::expected<void, ExchangeError> pad_aligned(Chunked<uint32_t>& words, uint32_t& cursor,
                                               uint32_t cycles) {
  // With no cycles no Delay word can be added, so an odd word count cannot be made even.
  if (cycles == 0 && words.len() % 2 == 1)
    return std::unexpected(ExchangeError::schedule(ExchangeError::kSendpicpAlignment));
  // Fewest words that can cover the cycles, then one more if the total would be odd. E.g. 5 cycles
  // (under kMaxDelayCycles) after 2 words: count 1 gives 3 words, so count becomes 2, emitted as
  // Delays of 4 and 1.
  uint32_t count = cycles / kMaxDelayCycles + (cycles % kMaxDelayCycles != 0 ? 1 : 0);
  if ((words.len() + count) % 2 == 1) ++count;
  // Each Delay takes at least one cycle, so 1 cycle cannot be split into the 2 words parity may
  // demand.
  if (cycles < count)
    return std::unexpected(ExchangeError::schedule(ExchangeError::kSendpicpAlignment));
  uint32_t left = cycles;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t later = count - k - 1;
    // Keeping `later` cycles back gives every later word at least one cycle.
    const uint32_t d = std::min(kMaxDelayCycles, left - later);
    words.push(delay_word(d));
    cursor += d;
    left -= d;
  }
  return {};
}

// Emits a receiver PicPair, with operand and send control 0, one cycle before the group's cycle c;
// it is as long as the run up to `limit` allows, capped at kMaxExplicitWords. E.g. c = 11, cursor
// 0, limit 11: pad to 10, one-word pair, cursor 11.
std::expected<void, ExchangeError> append_pair_control(Chunked<uint32_t>& words, uint32_t& cursor,
                                                       const ReceiveEvent& a, const ReceiveEvent& b,
                                                       uint32_t limit, bool align_pairs) {
  const uint32_t c = a.cycle;
  // At cycle 0 there is no cycle before to issue in.
  if (c == 0) return std::unexpected(ExchangeError::schedule("receive control at phase entry"));
  if (c - 1 < cursor) return std::unexpected(ExchangeError::schedule("plan delay order"));
  // The PicPair issues one cycle before its controls take effect.
  if (align_pairs) {
    // Under alignment, padding keeps the pair's first word on an even index.
    TESSEL_TRY(pad_aligned(words, cursor, c - 1 - cursor));
  } else {
    pad_to(words, cursor, c - 1);
  }
  if (limit < cursor) return std::unexpected(ExchangeError::schedule("receive control order"));
  // A zero-length pair would cover no cycle before the next group or bound.
  if (limit == cursor) return std::unexpected(ExchangeError::schedule("empty SENDPICP interval"));
  const PairControls controls = TESSEL_TRY(pair_controls(a, b));
  const uint32_t n = std::min<uint32_t>(limit - cursor, kMaxExplicitWords);
  words.push(pic_pair_first_word(controls.pic, n, 0, 0));
  words.push(pic_pair_second_word(controls.xpic, controls.pic));
  cursor += n;
  return {};
}

}  // namespace

namespace detail {

// Encodes events[first, last) as groups of equal cycle: a group of exactly two becomes a PicPair,
// any other group one single control. Each group's limit is the cycle before the next group or
// `bound` for the last, and the cursor is padded to `bound` at the end.
std::expected<void, ExchangeError> append_receive_events_record(
    Chunked<uint32_t>& words, uint32_t& cursor, const Chunked<ReceiveEvent>& events, uint64_t first,
    uint64_t last, uint32_t bound, bool align_pairs, CheckpointSink sink) {
  for (uint64_t i = first; i < last;) {
    const uint64_t j = simultaneous_group_end(events, i, last);
    // Larger groups cannot be expressed by one control word or one pair.
    if (j - i > kMaxSimultaneousEvents)
      return std::unexpected(ExchangeError::schedule(kIncompatibleSimultaneousControls));
    const uint32_t limit = j < last ? saturating_pred(events[j].cycle) : bound;
    const bool pair = j - i == 2;
    if (pair) {
      TESSEL_TRY(append_pair_control(words, cursor, events[i], events[i + 1], limit, align_pairs));
    } else {
      TESSEL_TRY(append_single_control(cursor, events[i].cycle, events[i].word,
                                       [&](uint32_t word) { words.push(word); }));
    }
    if (sink.checkpoints) {
      // The limit only matters for a PicPair; a single control's checkpoint
      // keeps 0 so that equal encodings have equal checkpoints.
      sink.checkpoints->push(
          Checkpoint{pair, pair ? limit : 0, sink.next_row, j, words.len(), cursor});
    }
    i = j;
  }
  // The events ran past the row start or horizon that bounds them.
  if (bound < cursor) return std::unexpected(ExchangeError::schedule("plan delay order"));
  pad_to(words, cursor, bound);
  return {};
}

// Emits `count` payload words of the message from the cursor as one or more sends; under `align`
// the total word count must end even, so a following PicPair starts on an even index.
std::expected<void, ExchangeError> emit_sender_words(Chunked<uint32_t>& words, uint32_t& cursor,
                                                     SenderMessageState& message, uint32_t count,
                                                     bool align) {
  if (count > message.remaining)
    return std::unexpected(ExchangeError::schedule("sender payload overflow"));
  if (count == 0) {
    // A zero-word run before the message has started leaves no send for the control to ride on.
    if (!message.started)
      return std::unexpected(ExchangeError::schedule("unencodable initial send control"));
    if (align && words.len() % 2 == 1)
      return std::unexpected(ExchangeError::schedule(ExchangeError::kSendpicpAlignment));
    return {};
  }

  // Greedy chunks: the initial send carries at most 64 words, every Offset
  // word at most 4096. A message is at most 64 + 8 * 4096 words, so a few
  // chunks suffice.
  std::array<uint32_t, 16> chunks{};
  size_t n = 0;
  uint32_t left = count;
  // An unstarted message must open with the initial short send, so its first chunk is capped at
  // the Explicit limit.
  const uint32_t first_max = message.started ? kMaxOffsetWords : kMaxExplicitWords;
  chunks[n] = std::min(left, first_max);
  left -= chunks[n++];
  while (left > 0) {
    chunks[n] = std::min(left, kMaxOffsetWords);
    left -= chunks[n++];
  }
  if (align && (words.len() + n) % 2 == 1) {
    // One more word fixes the parity: split off a one-word chunk in front of
    // the last chunk that can spare it.
    size_t k = n;
    while (k > 0 && chunks[k - 1] <= 1) --k;
    // Every chunk is 1 word and cannot be split, e.g. count 1.
    if (k == 0) return std::unexpected(ExchangeError::schedule(ExchangeError::kSendpicpAlignment));
    const size_t split = k - 1;
    std::move_backward(chunks.begin() + static_cast<std::ptrdiff_t>(split) + 1,
                       chunks.begin() + static_cast<std::ptrdiff_t>(n),
                       chunks.begin() + static_cast<std::ptrdiff_t>(n) + 1);
    // E.g. chunks [64, 36] with an odd total: split = 1, giving [64, 1, 35] and one word more;
    // move_backward first shifts the chunks after split right by one.
    chunks[split + 1] = chunks[split] - 1;
    chunks[split] = 1;
    ++n;
  }

  for (size_t k = 0; k < n; ++k) {
    const uint32_t chunk = chunks[k];
    if (!message.started) {
      // The first chunk goes out as a copy of the row's initial send with its word count replaced,
      // so it must fit that send's range.
      if (!message.initial_send || chunk < 1 || chunk > kMaxExplicitWords)
        return std::unexpected(ExchangeError::schedule("initial send size"));
      words.push(with_short_send_word_count(*message.initial_send, chunk));
      message.started = true;
    } else {
      words.push(offset_word(chunk, message.control));
    }
    cursor += chunk;
    message.sent += chunk;
    message.remaining -= chunk;
  }
  if (align && words.len() % 2 == 1)
    return std::unexpected(ExchangeError::schedule(ExchangeError::kSendpicpAlignment));
  return {};
}

// Turns one sender row into words: payload is the sum of the row's Explicit and Offset counts, and
// events[first, last) inside the row are issued by sends cut into the message. The single Explicit
// word gives the send control and the source operand reused by PicPairs.
std::expected<void, ExchangeError> append_sender_message(Chunked<uint32_t>& words, uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         const Chunked<ReceiveEvent>& events,
                                                         uint64_t first, uint64_t last) {
  if (row.start < cursor) return std::unexpected(ExchangeError::schedule("plan delay order"));
  pad_to(words, cursor, row.start);

  std::optional<uint32_t> initial;
  uint32_t payload = 0;
  for (const uint32_t w : row.words) {
    const WordKind kind = classify_word(w);
    uint32_t add = 0;
    if (kind == WordKind::Explicit) {
      if (initial) return std::unexpected(ExchangeError::schedule("multiple initial sends"));
      initial = w;
      add = short_send_word_count(w);
    } else if (kind == WordKind::Offset) {
      add = offset_word_count(w);
    } else {
      // Words of other kinds add no payload.
      continue;
    }
    const std::optional<uint32_t> sum = support::checked_add(payload, add);
    if (!sum) return std::unexpected(ExchangeError::schedule("sender payload overflow"));
    payload = *sum;
  }
  // A row without an Explicit word has no initial send to start from.
  if (!initial) return std::unexpected(ExchangeError::schedule("sender payload"));
  const uint32_t control = send_control(*initial);
  const uint32_t source_operand = address_operand(*initial);

  SenderMessageState message{initial, control, payload, 0, false};
  for (uint64_t i = first; i < last;) {
    const uint64_t j = simultaneous_group_end(events, i, last);
    if (j - i > kMaxSimultaneousEvents)
      return std::unexpected(ExchangeError::schedule(kIncompatibleSimultaneousControls));
    const bool pair = j - i == 2;
    const uint32_t u = events[i].cycle;
    if (u == 0) return std::unexpected(ExchangeError::schedule("send control at phase entry"));
    // The carrying send is issued at u - 1, so the cursor must not be past it.
    if (u - 1 < cursor) return std::unexpected(ExchangeError::schedule("send control order"));
    // At least one payload word must remain for the send that carries the control.
    if (u - cursor - 1 >= message.remaining)
      return std::unexpected(ExchangeError::schedule("send control beyond payload"));
    // The control rides on a send issued one cycle before it takes effect.
    TESSEL_TRY(emit_sender_words(words, cursor, message, u - cursor - 1, pair));

    // The carrying send may run to the cycle before the next group, or to the row's end.
    const uint32_t until = j < last ? saturating_pred(events[j].cycle) : row.end;
    if (until < cursor) return std::unexpected(ExchangeError::schedule("send control order"));
    uint32_t x = until - cursor;
    const bool next_pair = j < last && simultaneous_group_end(events, j, last) - j == 2;
    const uint64_t emitting = pair ? 2 : 1;
    // Leave the next PicPair an even word index to start at.
    if (next_pair && x > 1 && (words.len() + emitting) % 2 == 1) --x;
    // Also bounded by the payload left and the largest count one send encodes.
    const uint32_t y = std::min({x, message.remaining, kMaxExplicitWords});
    if (y == 0)
      return std::unexpected(ExchangeError::schedule("empty receive-control continuation"));

    if (!pair) {
      const ReceiveEvent& e = events[i];
      // A single control rides a Pic send whose operand is derived only from the control's value.
      const uint32_t operand = is_pic_event(e) ? pic_send_operand_for_pic(pic_value(e.word))
                                               : pic_send_operand_for_xpic(xpic_value(e.word));
      words.push(pic_send_word(y, operand));
    } else {
      // The pair continues reading where the message left off: initial operand plus words already
      // sent.
      const std::optional<uint32_t> z = support::checked_add(source_operand, message.sent);
      if (!z) return std::unexpected(ExchangeError::schedule("SENDPICP source overflow"));
      if (*z > kMaxAddressOperand)
        return std::unexpected(ExchangeError::schedule("SENDPICP operand"));
      const PairControls controls = TESSEL_TRY(pair_controls(events[i], events[i + 1]));
      words.push(pic_pair_first_word(controls.pic, y, *z, control));
      words.push(pic_pair_second_word(controls.xpic, controls.pic));
    }
    cursor += y;
    message.remaining -= y;
    message.sent += y;
    i = j;
  }

  // Only reached unstarted when no event fell inside the row, since an event before the start
  // fails in emit_sender_words.
  if (!message.started) {
    if (message.remaining == 0)
      return std::unexpected(ExchangeError::schedule("initial send size"));
    const uint32_t n = std::min(message.remaining, kMaxExplicitWords);
    words.push(with_short_send_word_count(*initial, n));
    message.started = true;
    cursor += n;
    message.remaining -= n;
    message.sent += n;
  }
  // Offset words carry the rest, at most kMaxOffsetWords each.
  while (message.remaining > 0) {
    const uint32_t n = std::min(message.remaining, kMaxOffsetWords);
    words.push(offset_word(n, control));
    cursor += n;
    message.remaining -= n;
    message.sent += n;
  }
  // The payload did not end exactly on the row's end cycle.
  if (cursor != row.end) return std::unexpected(ExchangeError::schedule("sender payload horizon"));
  return {};
}

}  // namespace detail

namespace {

// Where an encoding resumes: the state after one of its checkpoints.
struct ResumePoint {
  uint64_t checkpoints = 0;  // the checkpoints kept, that one included
  uint64_t words = 0;        // the words kept
  uint32_t cursor = 0;
  uint64_t row = 0;
  uint64_t event = 0;
};

// The first event whose group may have changed: a group is never split, since
// an event added to it changes what it must be.
uint64_t first_changed_group(const Chunked<ReceiveEvent>& events, uint64_t dirty_events) {
  const uint64_t event_count = events.len();
  uint64_t z = std::min(event_count, dirty_events);
  while (z > 0 && z < event_count && events[z - 1].cycle == events[z].cycle) --z;
  return z;
}

// The last checkpoint of `previous` that the change left valid; from scratch
// when there is none.
ResumePoint resume_point(const EncodedSchedule& previous,
                         const Chunked<ScheduledSenderRow>& sender_rows,
                         const Chunked<ReceiveEvent>& events, uint32_t horizon,
                         uint64_t dirty_rows, uint64_t dirty_events) {
  const uint64_t event_count = events.len();
  const uint64_t row_count = sender_rows.len();
  const Chunked<Checkpoint>& checkpoints = previous.checkpoints;
  // Checkpoints are emitted with non-decreasing next_row and next_event, so
  // the ones untouched by the change form a prefix.
  const uint64_t untouched = checkpoints.partition_point([&](const Checkpoint& cp) {
    // True for checkpoints past the change, which form the suffix.
    return cp.next_row > dirty_rows || cp.next_event > dirty_events;
  });
  for (uint64_t k = untouched; k-- > 0;) {
    const Checkpoint& cp = checkpoints[k];
    if (cp.next_row > row_count || cp.next_event > event_count) continue;
    const uint32_t next_start = cp.next_row < row_count ? sender_rows[cp.next_row].start : horizon;
    if (cp.cycle > next_start) continue;
    const bool has_next_event = cp.next_event < event_count;
    if (has_next_event && !(cp.cycle < events[cp.next_event].cycle)) continue;
    // The event before the checkpoint must still fall before the next row, or it would now belong
    // to a different record.
    if (cp.next_event >= 1 && !(events[cp.next_event - 1].cycle < next_start)) continue;
    if (cp.pair_group) {
      // The PicPair's length was bounded by what followed it; it must be
      // bounded the same way now.
      uint32_t limit = next_start;
      if (has_next_event && events[cp.next_event].cycle < next_start) {
        limit = saturating_pred(events[cp.next_event].cycle);
      }
      if (limit != cp.pair_limit) continue;
    }
    // Keeps checkpoints up to and including k and the words they counted.
    return ResumePoint{k + 1, cp.word_count, cp.cycle, cp.next_row, cp.next_event};
  }
  // All zero: encode from the start, keeping nothing.
  return ResumePoint{};
}

// Encodes the program from `at` on into `out`, which holds exactly the words
// and checkpoints before it; without `record`, no checkpoint is added.
std::expected<void, ExchangeError> encode_from(EncodedSchedule& out, const ResumePoint& at,
                                               const Chunked<ScheduledSenderRow>& sender_rows,
                                               const Chunked<ReceiveEvent>& events,
                                               uint32_t horizon, bool record = true) {
  // A null sink makes the record helpers skip checkpoints.
  Chunked<Checkpoint>* const checkpoints = record ? &out.checkpoints : nullptr;
  const uint64_t event_count = events.len();
  const uint64_t row_count = sender_rows.len();
  uint32_t cursor = at.cursor;
  uint64_t row = at.row;
  uint64_t event = at.event;
  for (; row < row_count; ++row) {
    const ScheduledSenderRow& r = sender_rows[row];
    // Events through the row's start are emitted before it; max keeps the event index from moving
    // back on resume.
    const uint64_t before = std::max(event, events_through(events, r.start));
    TESSEL_TRY(detail::append_receive_events_record(out.words, cursor, events, event, before,
                                                    r.start, true,
                                                    detail::CheckpointSink{checkpoints, row}));
    event = before;
    // Events through the row's end are carried by the row's own message.
    const uint64_t inside = std::max(event, events_through(events, r.end));
    TESSEL_TRY(detail::append_sender_message(out.words, cursor, r, events, before, inside));
    event = inside;
    if (checkpoints) {
      // A row checkpoint is never a pair group, so its limit stays 0.
      checkpoints->push(Checkpoint{false, 0, row + 1, inside, out.words.len(), cursor});
    }
  }
  // Events after the last row are padded out to the horizon.
  TESSEL_TRY(detail::append_receive_events_record(out.words, cursor, events, event, event_count,
                                                  horizon, true,
                                                  detail::CheckpointSink{checkpoints, row_count}));
  out.words.push(kReturnWord);
  return {};
}

}  // namespace

// When a previous encoding is given, copies its words and checkpoints up to the resume point and
// encodes only the rest; the previous encoding itself is left unchanged.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Chunked<ScheduledSenderRow>& sender_rows, const Chunked<ReceiveEvent>& events,
    uint32_t horizon, const ResumeInput& resume) {
  const EncodedSchedule* previous = resume.previous_encoding.get();
  const uint64_t z = previous ? first_changed_group(events, resume.dirty_events) : 0;
  // Only groups from the first changed one on are checked here.
  TESSEL_TRY(check_simultaneous_groups(events, z, events.len()));

  EncodedSchedule out;
  ResumePoint at;
  if (previous) {
    at = resume_point(*previous, sender_rows, events, horizon, resume.dirty_rows,
                      resume.dirty_events);
    if (at.checkpoints > 0) {
      out.words = previous->words;
      out.words.truncate(at.words);
      out.checkpoints = previous->checkpoints;
      out.checkpoints.truncate(at.checkpoints);
    }
  }
  TESSEL_TRY(encode_from(out, at, sender_rows, events, horizon));
  return out;
}

// Encodes from scratch without checkpoints and returns only the words.
std::expected<std::vector<uint32_t>, ExchangeError> scheduled_program_words(
    const Chunked<ScheduledSenderRow>& sender_rows, const Chunked<ReceiveEvent>& events,
    uint32_t horizon) {
  TESSEL_TRY(check_simultaneous_groups(events, 0, events.len()));
  EncodedSchedule out;
  TESSEL_TRY(encode_from(out, ResumePoint{}, sender_rows, events, horizon, false));
  return out.words.to_vector();
}

// Re-encodes `encoding` in place from its resume point; the undo entries saved first let a failed
// encode restore the truncated words and checkpoints.
std::expected<void, ExchangeError> rebuild_scheduled_program(
    EncodedSchedule& encoding, const Chunked<ScheduledSenderRow>& sender_rows,
    const Chunked<ReceiveEvent>& events, uint32_t horizon, uint64_t dirty_rows,
    uint64_t dirty_events, EncodingUndo& undo) {
  TESSEL_TRY(check_simultaneous_groups(events, first_changed_group(events, dirty_events),
                                       events.len()));
  const ResumePoint at =
      resume_point(encoding, sender_rows, events, horizon, dirty_rows, dirty_events);
  const std::size_t mark = undo.size();
  // Saved before truncating, so restore(mark) can bring back what truncation drops.
  undo.save(encoding, at.words, at.checkpoints);
  encoding.words.truncate(at.words);
  encoding.checkpoints.truncate(at.checkpoints);
  if (auto encoded = encode_from(encoding, at, sender_rows, events, horizon); !encoded) {
    undo.restore(mark);
    return encoded;
  }
  return {};
}

// Sets address and pointer fields to 0 so programs differing only in where data lives compare
// equal.
std::vector<uint32_t> normalized_exchange_address_words(std::span<const uint32_t> words) {
  std::vector<uint32_t> out(words.begin(), words.end());
  for (size_t i = 0; i < out.size();) {
    const uint32_t w = out[i];
    switch (classify_word(w)) {
      case WordKind::PicPair:
        // Receiver pairs (send control 0) are left as they are.
        if (send_control(w) != 0) out[i] = with_address_operand(w, 0);
        // The pointer field sits in the second word, skipped when the program ends right after the
        // first.
        if (pic_pair_sets_pointer(w) && i + 1 < out.size()) {
          out[i + 1] = with_pic_pair_pointer(out[i + 1], 0);
        }
        i += 2;
        continue;
      case WordKind::Explicit:
        out[i] = with_address_operand(w, 0);
        break;
      case WordKind::Pic:
        if (is_pic_pointer_control(w)) out[i] = with_pic_value(w, 0);
        break;
      case WordKind::SendPic:
        if (pic_send_sets_pointer(w)) out[i] = with_pic_send_pointer(w, 0);
        break;
      default:
        break;
    }
    ++i;
  }
  return out;
}

}  // namespace encoding

// Goes through encoded(), which caches, when an encoding exists or can be resumed; otherwise
// encodes from scratch without caching or checkpoints.
std::expected<std::vector<uint32_t>, ExchangeError> TileProgramSchedule::final_words() const {
  if (encoding || previous_encoding) return TESSEL_TRY(encoded())->words.to_vector();
  return encoding::scheduled_program_words(sender_rows, receive_events, horizon);
}

std::expected<SharedEncodedSchedule, ExchangeError> TileProgramSchedule::encoded(
    EncodingUndo* undo) const {
  if (encoding) return encoding;
  // Sole owner of the resume base: it is rebuilt in place rather than copied.
  if (previous_encoding && previous_encoding.use_count() == 1) {
    // Nothing else can see the resume base, so it is rewritten rather than
    // copied. Encodings are created as non-const objects (below), which makes
    // writing through the cast sound.
    auto& base = const_cast<EncodedSchedule&>(*previous_encoding);
    // Used when the caller passed no log; entries are dropped on success.
    thread_local EncodingUndo scratch;
    EncodingUndo& log = undo ? *undo : scratch;
    const std::size_t mark = log.size();
    TESSEL_TRY(encoding::rebuild_scheduled_program(base, sender_rows, receive_events, horizon,
                                                   dirty_rows, dirty_events, log));
    // A caller's log keeps its entries so the caller can roll back later.
    if (!undo) log.forget(mark);
    // The rebuilt base becomes the cached encoding and stops being a resume base.
    encoding = std::move(previous_encoding);
    previous_encoding.reset();
    return encoding;
  }
  // Shared base or none: builds a new encoding, copying from previous_encoding when it can resume.
  encoding = std::make_shared<EncodedSchedule>(TESSEL_TRY(encoding::build_scheduled_program(
      sender_rows, receive_events, horizon,
      encoding::ResumeInput{previous_encoding, dirty_rows, dirty_events})));
  return encoding;
}

}  // namespace tessel::exchange
