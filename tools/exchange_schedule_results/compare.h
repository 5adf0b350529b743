#pragma once
// Two result files of the same snapshot, phase by phase: did the generated
// programs change (fingerprint, horizon, word count), and how did the median
// scheduling time move compared with the spread of the timed runs.
//
// Phases are matched by id. A phase in only one file is reported as missing
// or extra, never dropped; it also makes the runs not identical.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/exchange_schedule_results/result_file.h"

namespace tessel::results {

enum class Timing {
  Unknown,  // a time is 0.000 (below the printed resolution) or a run was timed once
  Within,   // the ranges [min, max] of the two runs overlap
  Faster,   // the contender's slowest run beats the baseline's fastest
  Slower,   // the contender's fastest run is slower than the baseline's slowest
};

struct PhaseComparison {
  uint32_t phase = 0;
  std::optional<PhaseResult> baseline;   // none: extra in the contender
  std::optional<PhaseResult> contender;  // none: missing from the contender
  bool fingerprint_changed = false;
  bool horizon_changed = false;
  bool words_changed = false;
  std::optional<double> median_ratio;  // contender / baseline median; none when not both > 0
  Timing timing = Timing::Unknown;

  bool matched() const { return baseline && contender; }
  bool changed() const { return fingerprint_changed || horizon_changed || words_changed; }
};

struct Comparison {
  // Baseline order, then the contender's extra phases in its order.
  std::vector<PhaseComparison> phases;
  // Geometric mean of every median_ratio present, and how many there were.
  std::optional<double> geometric_mean;
  std::size_t ratios = 0;
  // Run settings that differ ("iterations 5 -> 10"), a hint why times differ.
  std::vector<std::string> header_differences;

  std::size_t changed() const;
  std::size_t missing() const;  // in the baseline only
  std::size_t extra() const;    // in the contender only
  // No phase changed, none missing, none extra.
  bool identical() const { return changed() == 0 && missing() == 0 && extra() == 0; }
};

Comparison compare_results(const ResultFile& baseline, const ResultFile& contender);

// The comparison as an aligned text table with a summary line, for people.
std::string render_comparison(const Comparison& comparison, const std::string& baseline_name,
                              const std::string& contender_name);

// "1 phase changed (fingerprint, horizon or words), 1 missing from the contender, ..."
std::string summarize(const Comparison& comparison);

}  // namespace tessel::results
