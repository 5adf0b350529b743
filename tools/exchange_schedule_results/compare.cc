/*
 * Matches the phases of two result files by ID. For each matched pair it records which outputs
 * changed, the ratio of the median scheduling times and how the timed ranges relate.
 * compare_results builds the Comparison in baseline order, then appends the phases only the
 * contender has. The counting methods and summarize read those flags, and render_comparison lays
 * them out as an aligned table followed by the geometric mean and the summary. Header settings are
 * compared only to add notes; they never affect whether runs are identical.
 */
#include "tools/exchange_schedule_results/compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace tessel::results {
namespace {

// Judges by the runs' [min, max] ranges, not the medians: only a range entirely above or below the
// other counts, so ranges that merely touch (contender min 2.0, baseline max 2.0) are Within.
Timing timing_of(const ResultFile& base_file, const PhaseResult& base, const ResultFile& cont_file,
                 const PhaseResult& cont) {
  // One timed run has no spread to judge a difference against.
  if (base_file.header.iterations < 2 || cont_file.header.iterations < 2) return Timing::Unknown;
  // A median of 0 means the time was below the printed resolution, so there is nothing to judge.
  if (base.schedule_codegen_median_ms <= 0 || cont.schedule_codegen_median_ms <= 0) {
    return Timing::Unknown;
  }
  if (cont.schedule_codegen_min_ms > base.schedule_codegen_max_ms) return Timing::Slower;
  if (cont.schedule_codegen_max_ms < base.schedule_codegen_min_ms) return Timing::Faster;
  return Timing::Within;
}

const char* timing_text(Timing t) {
  switch (t) {
    case Timing::Unknown:
      return "spread unknown";
    case Timing::Within:
      return "within spread";
    case Timing::Faster:
      return "faster beyond spread";
    case Timing::Slower:
      return "slower beyond spread";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Gives one value when both are equal, else "1200 -> 1180".
template <typename T>
std::string change(T before, T after) {
  return before == after ? fmt::format("{}", before) : fmt::format("{} -> {}", before, after);
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// Only matched phases can count as changed; a missing or extra phase is counted by missing() or
// extra() instead.
std::size_t Comparison::changed() const {
  return std::count_if(phases.begin(), phases.end(),
                       [](const PhaseComparison& p) { return p.matched() && p.changed(); });
}
std::size_t Comparison::missing() const {
  return std::count_if(phases.begin(), phases.end(),
                       [](const PhaseComparison& p) { return !p.contender; });
}
std::size_t Comparison::extra() const {
  return std::count_if(phases.begin(), phases.end(),
                       [](const PhaseComparison& p) { return !p.baseline; });
}

Comparison compare_results(const ResultFile& baseline, const ResultFile& contender) {
  Comparison c;
  const RunHeader& a = baseline.header;
  const RunHeader& b = contender.header;
  // Adds a note such as "iterations 5 -> 10" for each differing setting; the phase count is not
  // compared.
  const auto differ = [&](const char* key, auto x, auto y) {
    if (x != y) c.header_differences.push_back(fmt::format("{} {}", key, change(x, y)));
  };
  differ("snapshot", a.snapshot, b.snapshot);
  differ("tiles", a.tiles, b.tiles);
  differ("warmup", a.warmup, b.warmup);
  differ("iterations", a.iterations, b.iterations);
  differ("repeatAware", a.repeat_aware, b.repeat_aware);

  // Phase ids are unique within a file (the reader refuses repeats).
  std::map<uint32_t, const PhaseResult*> in_contender;
  for (const PhaseResult& p : contender.phases) in_contender.emplace(p.phase, &p);
  std::map<uint32_t, bool> in_baseline;
  double log_sum = 0;
  for (const PhaseResult& base : baseline.phases) {
    in_baseline[base.phase] = true;
    PhaseComparison pc;
    pc.phase = base.phase;
    pc.baseline = base;
    const auto found = in_contender.find(base.phase);
    if (found != in_contender.end()) {
      const PhaseResult& cont = *found->second;
      pc.contender = cont;
      pc.fingerprint_changed = base.row_fingerprint != cont.row_fingerprint;
      pc.horizon_changed = base.horizon_cycles != cont.horizon_cycles;
      pc.words_changed = base.row_words != cont.row_words;
      // Both medians must be positive so that the ratio is finite and its logarithm defined;
      // phases without a ratio are left out of the mean and of ratios.
      if (base.schedule_codegen_median_ms > 0 && cont.schedule_codegen_median_ms > 0) {
        pc.median_ratio = cont.schedule_codegen_median_ms / base.schedule_codegen_median_ms;
        log_sum += std::log(*pc.median_ratio);
        ++c.ratios;
      }
      pc.timing = timing_of(baseline, base, contender, cont);
    }
    c.phases.push_back(std::move(pc));
  }
  // Contender phases whose ID the baseline lacks are appended in the contender's order, with no
  // baseline and default flags.
  for (const PhaseResult& cont : contender.phases) {
    if (in_baseline.count(cont.phase)) continue;
    PhaseComparison pc;
    pc.phase = cont.phase;
    pc.contender = cont;
    c.phases.push_back(std::move(pc));
  }
  // The geometric mean is exp of the mean log: ratios 2.5 and 1.0 give exp((ln 2.5 + 0) / 2) =
  // 1.581.
  if (c.ratios > 0) c.geometric_mean = std::exp(log_sum / double(c.ratios));
  return c;
}

std::string summarize(const Comparison& c) {
  if (c.identical()) return "identical output in every phase";
  std::vector<std::string> parts;
  if (c.changed()) {
    parts.push_back(plural(c.changed(), "phase changed", "phases changed") +
                    " (fingerprint, horizon or words)");
  }
  if (c.missing()) {
    parts.push_back(plural(c.missing(), "phase", "phases") + " missing from the contender");
  }
  if (c.extra())
    parts.push_back(plural(c.extra(), "extra phase", "extra phases") + " in the contender");
  // parts is non-empty here, because a comparison that is not identical has at least one of the
  // three counts nonzero.
  std::string text = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
  return text;
}

std::string render_comparison(const Comparison& c, const std::string& baseline_name,
                              const std::string& contender_name) {
  std::string out = fmt::format("baseline:  {}\ncontender: {}\n", baseline_name, contender_name);
  for (const std::string& d : c.header_differences) out += fmt::format("note: {}\n", d);
  std::vector<std::array<std::string, 6>> rows;
  rows.push_back({"phase", "fingerprint", "horizonCycles", "rowWords", "medianMs", "ratio"});
  // tails runs parallel to rows, with an empty entry for the heading row and for each unmatched
  // phase, so row r belongs to c.phases[r - 1].
  std::vector<std::string> tails = {""};
  for (const PhaseComparison& p : c.phases) {
    if (!p.matched()) {
      rows.push_back({fmt::format("{}", p.phase),
                      p.contender ? "extra in the contender" : "missing from the contender", "", "",
                      "", ""});
      tails.emplace_back();
      continue;
    }
    const PhaseResult& a = *p.baseline;
    const PhaseResult& b = *p.contender;
    rows.push_back({fmt::format("{}", p.phase), p.fingerprint_changed ? "CHANGED" : "same",
                    change(a.horizon_cycles, b.horizon_cycles), change(a.row_words, b.row_words),
                    fmt::format("{:.3f} -> {:.3f}", a.schedule_codegen_median_ms,
                                b.schedule_codegen_median_ms),
                    p.median_ratio ? fmt::format("{:.3f}", *p.median_ratio) : "n/a"});
    tails.push_back(timing_text(p.timing));
  }
  std::array<std::size_t, 6> width{};
  // Column widths come from the heading and matched rows only, so a long note such as "missing
  // from the contender" does not widen the fingerprint column.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A missing or extra phase is one note, not a value of the columns.
    if (r > 0 && !c.phases[r - 1].matched()) continue;
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      width[i] = std::max(width[i], rows[r][i].size());
    }
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    if (r > 0 && !c.phases[r - 1].matched()) {
      line = fmt::format("{:<{}}  {}", rows[r][0], width[0], rows[r][1]);
    } else {
      for (std::size_t i = 0; i < rows[r].size(); ++i) {
        line += fmt::format("{}{:<{}}", i == 0 ? "" : "  ", rows[r][i], width[i]);
      }
      line += tails[r].empty() ? "" : "  " + tails[r];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  if (c.geometric_mean) {
    out += fmt::format("geometric mean of median ratios: {:.3f} over {}\n", *c.geometric_mean,
                       plural(c.ratios, "phase", "phases"));
  } else {
    out += "geometric mean of median ratios: n/a (no phase with both medians above 0.000)\n";
  }
  out += fmt::format("result: {}\n", summarize(c));
  return out;
}

}  // namespace tessel::results
