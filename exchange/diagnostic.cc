#include "exchange/diagnostic.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "exchange/tile_schedule.h"
#include "exchange/timing.h"
#include "exchange/words.h"
#include "support/checked.h"
#include "support/events.h"
#include "support/result.h"

namespace tessel::exchange {

namespace {

using support::checked_add;
using support::checked_mul;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string debug_string(const PlanSend& send) {
  std::string out = fmt::format("Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ",
                                debug_string(send.encoding), send.words, send.raw_operand);
  if (send.send_control) {
    fmt::format_to(std::back_inserter(out), "Some({})", *send.send_control);
  } else {
    out += "None";
  }
  out += ", controls: [";
  for (size_t i = 0; i < send.controls.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(send.controls[i]);
  }
  out += "] }";
  return out;
}

// Decodes the instruction whose first word is words[i] and hands `take` its
// operation, as the operation's own type, and the cycles it spans. Returns
// the words it takes, or the error of a truncated instruction or of `take`.
// The program check decodes every word of every tile of each schedule it
// keeps, and building a PlanOperation variant per word, only to look inside
// it again, was most of that check's time.
template <class Take>
std::expected<uint32_t, ExchangeError> decode_at(std::span<const uint32_t> words, size_t i,
                                                 Take&& take) {
  const uint32_t w = words[i];
  const WordKind kind = classify_word(w);
  switch (kind) {
    case WordKind::Return:
      TESSEL_TRY(take(PlanReturn{}, 0));
      return 1;
    case WordKind::Delay:
      TESSEL_TRY(take(PlanDelay{}, delay_field(w) + 1));
      return 1;
    case WordKind::Xpic:
      TESSEL_TRY(take(IncomingControl{IncomingControlStream::Xpic, xpic_value(w)},
                      xpic_delay_field(w) + 1));
      return 1;
    case WordKind::Pic:
      TESSEL_TRY(
          take(IncomingControl{IncomingControlStream::Pic, pic_value(w)}, pic_delay_field(w) + 1));
      return 1;
    case WordKind::PicPair: {
      if (i + 1 >= words.size()) {
        return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
      }
      const uint32_t second = words[i + 1];
      const PlanSend send{
          SendEncoding::PicPair,
          short_send_word_count(w),
          address_operand(w),
          static_cast<uint8_t>(send_control(w)),
          {IncomingControl{IncomingControlStream::Xpic, pic_pair_xpic_value(second)},
           IncomingControl{IncomingControlStream::Pic, pic_pair_pic_value(w, second)}}};
      TESSEL_TRY(take(send, send.words));
      return 2;
    }
    case WordKind::SendPic: {
      const IncomingControlStream stream =
          pic_send_carries_pic(w) ? IncomingControlStream::Pic : IncomingControlStream::Xpic;
      const PlanSend send{SendEncoding::Pic,
                          short_send_word_count(w),
                          pic_send_raw_operand(w),
                          std::nullopt,
                          {IncomingControl{stream, pic_send_control_value(w)}}};
      TESSEL_TRY(take(send, send.words));
      return 1;
    }
    case WordKind::Explicit:
    case WordKind::Offset: {
      const bool offset = kind == WordKind::Offset;
      const PlanSend send{offset ? SendEncoding::Offset : SendEncoding::Explicit,
                          offset ? offset_word_count(w) : short_send_word_count(w),
                          offset ? offset_operand(w) : address_operand(w),
                          static_cast<uint8_t>(send_control(w)),
                          {}};
      TESSEL_TRY(take(send, send.words));
      return 1;
    }
    case WordKind::Sync:
      TESSEL_TRY(take(PlanSync{static_cast<uint8_t>(sync_value(w))}, 0));
      return 1;
    case WordKind::Unknown:
      break;
  }
  TESSEL_TRY(take(PlanUnknown{w}, 0));
  return 1;
}

// An incoming control at the cycle it takes effect.
struct TimedControl {
  uint32_t cycle = 0;
  IncomingControl control;
  friend auto operator<=>(const TimedControl&, const TimedControl&) = default;
};

std::string debug_string(const TimedControl& timed) {
  return fmt::format("({}, {})", timed.cycle, debug_string(timed.control));
}

std::string element_text(const std::vector<TimedControl>& list, size_t k) {
  return k < list.size() ? fmt::format("Some({})", debug_string(list[k])) : "None";
}

// Elements k - 3 through k + 3, clipped to the list.
std::string window_text(const std::vector<TimedControl>& list, size_t k) {
  const size_t first = k >= 3 ? k - 3 : 0;
  const size_t last = std::min(list.size(), k + 4);
  std::string out = "[";
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += ", ";
    out += debug_string(list[i]);
  }
  out += "]";
  return out;
}

// A send's busy window in the program, [start, end).
struct OutgoingInterval {
  uint32_t start = 0;
  uint32_t end = 0;
  SendEncoding encoding = SendEncoding::Explicit;
};

// True when some window [start, end) of `windows` contains [start, end) of
// `interval`.
bool inside_some_window(const std::vector<std::pair<uint32_t, uint32_t>>& windows,
                        bool sorted_disjoint, const OutgoingInterval& interval) {
  auto contains = [&](const std::pair<uint32_t, uint32_t>& window) {
    return window.first <= interval.start && interval.end <= window.second;
  };
  if (!sorted_disjoint) return std::any_of(windows.begin(), windows.end(), contains);
  // Sorted, disjoint windows: the last one starting at or before the interval
  // has the largest end among all that could contain it.
  const auto after = std::partition_point(windows.begin(), windows.end(), [&](const auto& window) {
    return window.first <= interval.start;
  });
  return after != windows.begin() && contains(*std::prev(after));
}

template <class T>
void sort_nearly_sorted(std::vector<T>& list) {
  if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
}

}  // namespace

std::string debug_string(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

std::string debug_string(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return "Explicit";
    case SendEncoding::Offset:
      return "Offset";
    case SendEncoding::Pic:
      return "Pic";
    case SendEncoding::PicPair:
      return "PicPair";
  }
  return {};
}

std::string debug_string(const IncomingControl& control) {
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}", debug_string(control.stream),
                     control.value);
}

std::string debug_string(const PlanOperation& operation) {
  return std::visit(Overloaded{
                        [](const PlanDelay&) -> std::string { return "Delay"; },
                        [](const IncomingControl& c) {
                          return fmt::format("IncomingControl({})", debug_string(c));
                        },
                        [](const PlanSend& s) { return debug_string(s); },
                        [](const PlanSync& s) { return fmt::format("Sync({})", s.value); },
                        [](const PlanReturn&) -> std::string { return "Return"; },
                        [](const PlanUnknown& u) { return fmt::format("Unknown({})", u.word); },
                    },
                    operation);
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  auto sink = std::back_inserter(out);
  for (const DecodedPlanInstruction& instruction : instructions) {
    if (instruction.address) {
      fmt::format_to(sink, "0x{:05x}", *instruction.address);
    } else {
      fmt::format_to(sink, "word+{}", instruction.word_index);
    }
    fmt::format_to(sink, " cycles={}..{} {}\n", instruction.start_cycle, instruction.end_cycle,
                   debug_string(instruction.operation));
  }
  return out;
}

namespace {

// Decodes `words` in program order, handing each instruction to `visit` (its
// operation as its own type, its address given a base, its first word's
// index and its start and end cycles), and returns the horizon: the one
// decoding loop of the diagnosis, the check and the horizon.
template <class Visit>
std::expected<uint32_t, ExchangeError> decode_each(std::span<const uint32_t> words,
                                                   std::optional<uint32_t> base_address,
                                                   Visit&& visit) {
  uint32_t cycle = 0;
  size_t i = 0;
  while (i < words.size()) {
    const auto index = static_cast<uint32_t>(i);
    i += TESSEL_TRY(decode_at(
        words, i,
        [&](const auto& operation, uint32_t cycles) -> std::expected<void, ExchangeError> {
          const auto end = checked_add(cycle, cycles);
          if (!end) {
            return std::unexpected(ExchangeError::schedule("diagnostic event horizon overflow"));
          }
          std::optional<uint32_t> address;
          if (base_address) {
            const auto offset = checked_mul<uint32_t>(index, 4);
            address = offset ? checked_add(*base_address, *offset) : std::nullopt;
            if (!address) {
              return std::unexpected(ExchangeError::schedule("diagnostic row address overflow"));
            }
          }
          visit(operation, address, index, cycle, *end);
          cycle = *end;
          return {};
        }));
  }
  return cycle;
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const uint32_t> words, std::optional<uint32_t> base_address) {
  PlanProgramDiagnostic diagnostic;
  diagnostic.instructions.reserve(words.size());
  diagnostic.horizon =
      TESSEL_TRY(decode_each(words, base_address,
                             [&](const auto& operation, std::optional<uint32_t> address,
                                 uint32_t index, uint32_t start, uint32_t end) {
                               diagnostic.instructions.push_back(DecodedPlanInstruction{
                                   PlanOperation(operation), address, index, start, end});
                             }));
  diagnostic.word_count = static_cast<uint32_t>(words.size());
  return diagnostic;
}

std::expected<uint32_t, ExchangeError> decoded_program_horizon(std::span<const uint32_t> words) {
  return decode_each(words, std::nullopt, [](const auto&, auto...) {});
}

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    uint16_t tile, const TileProgramSchedule& schedule, std::span<const uint32_t> words) {
  TESSEL_TRY(check_tile_program(tile, schedule, words));
  return diagnose_plan_program(words, std::nullopt);
}

std::expected<void, ExchangeError> check_tile_program(uint16_t tile,
                                                      const TileProgramSchedule& schedule,
                                                      std::span<const uint32_t> words) {
  // What the program does, gathered while it is decoded (no instruction is
  // kept): controls at the cycle they take effect, and the windows of the
  // sends this tile originates. A receiver's PicPair (send control 0) only
  // carries controls; a Pic send has no send control and does count as
  // outgoing. An unknown word is reported only after the horizon.
  std::vector<TimedControl> actual;
  std::vector<OutgoingInterval> outgoing;
  // Sized for a program that matches its schedule: a control per event, and
  // a send per sender row at least.
  actual.reserve(schedule.receive_events.len());
  outgoing.reserve(schedule.sender_rows.len());
  bool unknown = false;
  const uint32_t horizon = TESSEL_TRY(
      decode_each(words, std::nullopt,
                  Overloaded{[&](const IncomingControl& control, std::optional<uint32_t>, uint32_t,
                                 uint32_t, uint32_t end) {
                               actual.push_back(TimedControl{end, control});
                             },
                             [&](const PlanSend& send, std::optional<uint32_t>, uint32_t,
                                 uint32_t start, uint32_t end) {
                               for (const IncomingControl& carried : send.controls) {
                                 actual.push_back(TimedControl{start + 1, carried});
                               }
                               if (send.send_control != std::optional<uint8_t>(0)) {
                                 outgoing.push_back(OutgoingInterval{start, end, send.encoding});
                               }
                             },
                             [&](const PlanUnknown&, auto...) { unknown = true; },
                             [](const auto&, auto...) {}}));
  if (horizon != schedule.horizon) {
    return std::unexpected(ExchangeError::schedule("encoded tile horizon mismatch"));
  }
  if (unknown) {
    return std::unexpected(ExchangeError::schedule("unknown encoded exchange instruction"));
  }
  // Both lists come nearly in order (program order, the schedule's cycle
  // order), and mostly exactly: sorting is then a single pass of comparisons.
  sort_nearly_sorted(actual);

  // What the schedule says.
  std::vector<TimedControl> expected;
  expected.reserve(schedule.receive_events.len());
  for (const ReceiveEvent& event : schedule.receive_events) {
    expected.push_back(
        is_xpic_event(event.kind)
            ? TimedControl{event.cycle, {IncomingControlStream::Xpic, xpic_value(event.word)}}
            : TimedControl{event.cycle, {IncomingControlStream::Pic, pic_value(event.word)}});
  }
  sort_nearly_sorted(expected);

  if (actual != expected) {
    const size_t k = static_cast<size_t>(
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
        actual.begin());
    TESSEL_EVENT("tessel_exchange::diagnostic",
                 "encoded incoming controls differ from the phase schedule", ("tile", tile),
                 ("first_mismatch", k), ("actual_len", actual.size()),
                 ("expected_len", expected.size()), ("actual", element_text(actual, k)),
                 ("expected", element_text(expected, k)), ("actual_window", window_text(actual, k)),
                 ("expected_window", window_text(expected, k)));
    return std::unexpected(ExchangeError::schedule("encoded incoming-control mismatch"));
  }

  // Each sender row must be covered exactly, without gaps, by the sends that
  // overlap it. The sends follow one another in program order, so their
  // starts and ends both ascend and the overlapping ones form one run.
  std::vector<std::pair<uint32_t, uint32_t>> windows;
  windows.reserve(schedule.sender_rows.len());
  for (const ScheduledSenderRow& row : schedule.sender_rows) {
    const auto first = std::partition_point(outgoing.begin(), outgoing.end(),
                                            [&](const auto& iv) { return iv.end <= row.start; });
    const auto last = std::partition_point(first, outgoing.end(),
                                           [&](const auto& iv) { return iv.start < row.end; });
    bool covered = first < last && first->start == row.start && std::prev(last)->end == row.end;
    for (auto it = first; covered && it + 1 < last; ++it) covered = it->end == (it + 1)->start;
    if (!covered) {
      return std::unexpected(ExchangeError::schedule("encoded sender interval mismatch"));
    }
    windows.emplace_back(row.start, row.end);
  }

  bool sorted_disjoint = true;
  for (size_t r = 0; r < windows.size() && sorted_disjoint; ++r) {
    sorted_disjoint = windows[r].first <= windows[r].second &&
                      (r + 1 == windows.size() || windows[r].second <= windows[r + 1].first);
  }
  for (const OutgoingInterval& interval : outgoing) {
    if (!inside_some_window(windows, sorted_disjoint, interval)) {
      return std::unexpected(ExchangeError::schedule("unexpected encoded outgoing interval"));
    }
  }
  return {};
}

}  // namespace tessel::exchange
