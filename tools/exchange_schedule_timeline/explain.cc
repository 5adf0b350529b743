/*
 * Renders a ChainExplanation, a phase's lower bounds plus the chain of transfers that sets its
 * horizon, in three ways: as plain text for --explain, as indented JSON for --explain-json, and as
 * a ChainOverlay of points and marked spans for the picture. The text and JSON forms use the same
 * numbers. Both derive the gap to the bound, clamped at zero, and latency as transferring minus
 * payload, so they agree with each other. chain_overlay also needs the scheduled phase, because it
 * marks every activity of a chain transfer on every tile.
 */
#include "tools/exchange_schedule_timeline/explain.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tessel::timeline {

using codegen::exchange::analysis::ChainLink;
using codegen::exchange::analysis::ChainSummary;
using codegen::exchange::analysis::Wait;
using codegen::exchange::analysis::WaitCause;

namespace {

// Lists at most kReceiversShown receivers and sums up the rest. For example, with two shown out of
// five, the result reads "tile 4 -> 7, 9 and 3 more", plus " (partner N)" after the sender when a
// partner is set.
std::string tiles_text(const ChainLink& l) {
  std::string out;
  const std::size_t shown = std::min(l.receivers.size(), kReceiversShown);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("{}{}", i ? ", " : "", l.receivers[i]);
  if (shown < l.receivers.size()) out += fmt::format(" and {} more", l.receivers.size() - shown);
  const std::string partner = l.partner ? fmt::format(" (partner {})", *l.partner) : "";
  return fmt::format("tile {}{} -> {}", l.sender, partner, out);
}

// "receiver busy on tile 17, held by transfer 790".
std::string wait_text(const Wait& w) {
  using codegen::exchange::analysis::cause_name;
  // The cause name always comes first; the tile and the holding transfer are added only when they
  // are known.
  std::string out(cause_name(w.cause));
  if (w.tile) out += fmt::format(" on tile {}", *w.tile);
  if (w.holder) {
    // A hazard waits for its holder to finish and a memory-rule wait for the holder to stop using
    // memory, so these two causes get their own wording.
    switch (w.cause) {
      case WaitCause::HazardPredecessor:
        out += fmt::format(": transfer {} finishes", *w.holder);
        break;
      case WaitCause::MemoryRule:
        out += fmt::format(": transfer {} still uses the memory", *w.holder);
        break;
      default:
        out += fmt::format(", held by transfer {}", *w.holder);
        break;
    }
  }
  return out;
}

}  // namespace

// The output has four parts: the bounds, then the horizon and its gap, then each chain link with
// its waits, then the summary that splits the horizon into parts.
std::string explanation_text(const ChainExplanation& e) {
  const auto& b = e.bounds;
  std::string out = fmt::format(
      "lower bounds: endpoint {} cycles, hazard chain {} cycles ({} transfer{}); the phase's "
      "bound is {} cycles\n",
      b.endpoint, b.hazard.cycles, b.hazard.chain.size(), b.hazard.chain.size() == 1 ? "" : "s",
      b.phase());
  // Clamped at zero, because the subtraction is unsigned and the horizon may not exceed the bound.
  const uint64_t gap = e.horizon > b.phase() ? e.horizon - b.phase() : 0;
  out += fmt::format("horizon: {} cycles, {} above the bound\n", e.horizon, gap);
  out += fmt::format("critical chain: {} transfer{}, first to last\n", e.links.size(),
                     e.links.size() == 1 ? "" : "s");
  for (const ChainLink& l : e.links) {
    out += fmt::format("  transfer {}: {}; start {} (first send {}), finish {}", l.transfer,
                       tiles_text(l), l.offset, l.send_start, l.finish);
    if (l.predecessor) out += fmt::format(", after transfer {}", *l.predecessor);
    out += "\n";
    for (const Wait& w : l.waits) {
      out += fmt::format("    waited {} cycles ({}..{}): {}\n", w.cycles(), w.from, w.until,
                         wait_text(w));
    }
  }
  const ChainSummary& s = e.summary;
  out += fmt::format("along the chain, the horizon's {} cycles are:\n", e.horizon);
  out += fmt::format("  transferring            {:>12}  (payloads {}, latency {})\n",
                     s.transferring, s.payload, s.transferring - s.payload);
  out += fmt::format("  waiting on endpoints    {:>12}\n", s.endpoints);
  out += fmt::format("  waiting on hazards      {:>12}  (memory rule {})\n", s.hazards, s.memory);
  out += fmt::format("  waiting on encoding     {:>12}  (receive controls {}, alignment {})\n",
                     s.encoding, s.receive_controls, s.alignment);
  out += fmt::format("  idle after the chain    {:>12}\n", s.idle);
  // horizon = payloads + latency + waits + idle, so the gap is the same
  // parts with the bound taken from the payloads.
  const int64_t beyond = static_cast<int64_t>(s.payload) - static_cast<int64_t>(b.phase());
  out += fmt::format(
      "gap to the bound, {} cycles: hazards {} + endpoints {} + encoding {} + latency {} + idle "
      "{} {} {} {}\n",
      gap, s.hazards, s.endpoints, s.encoding, s.transferring - s.payload, s.idle,
      beyond < 0 ? "-" : "+", beyond < 0 ? -beyond : beyond,
      beyond < 0 ? "(the bound beyond the chain's payloads)"
                 : "(the chain's payloads beyond the bound)");
  return out;
}

// Writes the same figures as explanation_text, keyed by name. Absent optional values become null,
// and payload_beyond_bound keeps its sign.
std::string explanation_json(uint32_t phase, const ChainExplanation& e) {
  using json = nlohmann::ordered_json;
  using codegen::exchange::analysis::cause_name;
  using codegen::exchange::analysis::kind_name;
  using codegen::exchange::analysis::kind_of;
  // An unset optional becomes JSON null, not a missing key, so every link and wait has the same
  // keys.
  const auto optional = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json hazard_chain = json::array();
  for (const auto& step : e.bounds.hazard.chain) {
    hazard_chain.push_back(
        {{"transfer", step.transfer}, {"earliest", step.earliest}, {"cycles", step.cycles}});
  }
  json links = json::array();
  for (const ChainLink& l : e.links) {
    json waits = json::array();
    for (const Wait& w : l.waits) {
      waits.push_back({{"cause", cause_name(w.cause)},
                       {"kind", kind_name(kind_of(w.cause))},
                       {"cycles", w.cycles()},
                       {"from", w.from},
                       {"until", w.until},
                       {"tile", optional(w.tile)},
                       {"holder", optional(w.holder)}});
    }
    links.push_back({{"transfer", l.transfer},
                     {"sender", l.sender},
                     {"partner", optional(l.partner)},
                     {"receivers", l.receivers},
                     {"start", l.offset},
                     {"send_start", l.send_start},
                     {"finish", l.finish},
                     {"predecessor", optional(l.predecessor)},
                     {"transferring", l.transferring},
                     {"payload", l.payload},
                     {"waits", waits}});
  }
  const ChainSummary& s = e.summary;
  const uint64_t bound = e.bounds.phase();
  // ordered_json keeps keys in the order written here, so the file's layout is fixed.
  json out = {
      {"phase", phase},
      {"horizon", e.horizon},
      {"bounds",
       {{"endpoint", e.bounds.endpoint},
        {"hazard", e.bounds.hazard.cycles},
        {"phase", bound},
        {"hazard_chain", hazard_chain}}},
      {"gap_to_bound", e.horizon > bound ? e.horizon - bound : 0},
      {"payload_beyond_bound", static_cast<int64_t>(e.summary.payload) -
                                   static_cast<int64_t>(bound)},
      {"chain", links},
      {"summary",
       {{"transferring", s.transferring},
        {"payload", s.payload},
        {"latency", s.transferring - s.payload},
        {"endpoints", s.endpoints},
        {"hazards", s.hazards},
        {"memory_rule", s.memory},
        {"encoding", s.encoding},
        {"receive_controls", s.receive_controls},
        {"alignment", s.alignment},
        {"idle", s.idle}}},
  };
  // The JSON is indented by two spaces, and a final line end is added.
  return out.dump(2) + "\n";
}

// Builds the picture's chain overlay. The path visits each link's sender at its first send and
// ends at the last link's finish, and the marks cover every activity of a chain transfer.
ChainOverlay chain_overlay(const ChainExplanation& e, const PhysicalExchangePhase& result) {
  ChainOverlay overlay;
  overlay.hazard_bound = e.bounds.hazard.cycles;
  std::vector<bool> on_chain;
  for (const ChainLink& l : e.links) {
    // The flag vector grows to the largest transfer id on the chain; ids beyond it are off the
    // chain when looked up below.
    if (on_chain.size() <= l.transfer) on_chain.resize(l.transfer + 1, false);
    on_chain[l.transfer] = true;
    overlay.path.push_back({l.sender, l.send_start});
  }
  // An empty chain gives an empty path; otherwise one final point places the path's end at the
  // last transfer's finish.
  if (!e.links.empty()) overlay.path.push_back({e.links.back().sender, e.links.back().finish});
  for (std::size_t tile = 0; tile < result.activities.size(); ++tile) {
    for (const codegen::exchange::ExchangeActivity& a : result.activities[tile]) {
      if (a.transfer < on_chain.size() && on_chain[a.transfer]) {
        // The activities are indexed by tile, so the index is the tile number, cast down to the
        // 16-bit tile type.
        overlay.marks.push_back({static_cast<uint16_t>(tile), a.start, a.end});
      }
    }
  }
  return overlay;
}

}  // namespace tessel::timeline
