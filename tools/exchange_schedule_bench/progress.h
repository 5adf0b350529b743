#pragma once
// One status line on a terminal during a long run: phase k of n with its id,
// run i of warm-up + iterations, time elapsed. It is drawn over itself with
// "\r" and erased (overwritten with blanks) before every line the run prints
// and at the end, so what the terminal keeps is exactly the run's output.
//
// What it costs: nothing without a terminal (a null stream disables it);
// otherwise one clock read per run, taken between the timed regions, and a
// redraw at most every 100 ms.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tessel::bench {

class Progress {
 public:
  // `terminal` is null (no status line) or a stream on a terminal.
  Progress(std::FILE* terminal, std::size_t phases, uint64_t warmup, uint64_t iterations);
  ~Progress() { erase(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Before the cache warm-up run of the phase at `index` (0-based) of the selection.
  void cache_warmup(std::size_t index, uint32_t phase_id);
  // Before run `run` (0-based, warm-up runs first) of that phase.
  void run(std::size_t index, uint32_t phase_id, uint64_t run);
  // Before the run prints a line, and at the end.
  void erase();

 private:
  void show(std::size_t index, uint32_t phase_id, const std::string& what);

  using Clock = std::chrono::steady_clock;
  std::FILE* terminal_;
  std::size_t phases_;
  uint64_t runs_;        // warm-up + iterations, saturated
  std::size_t columns_;  // the terminal's width; longer lines would wrap past "\r"
  Clock::time_point start_;
  Clock::time_point drawn_at_;
  bool drawn_ = false;           // drawn at least once
  std::size_t drawn_index_ = 0;  // the phase the last drawing showed
  std::size_t shown_ = 0;        // characters on screen now
};

}  // namespace tessel::bench
