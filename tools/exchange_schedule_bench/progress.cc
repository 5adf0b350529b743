#include "tools/exchange_schedule_bench/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>

#include <limits>

namespace tessel::bench {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::size_t terminal_columns(std::FILE* terminal) {
  winsize size{};
  if (terminal && ::ioctl(fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace

Progress::Progress(std::FILE* terminal, std::size_t phases, uint64_t warmup, uint64_t iterations)
    : terminal_(terminal),
      phases_(phases),
      runs_(warmup > std::numeric_limits<uint64_t>::max() - iterations
                ? std::numeric_limits<uint64_t>::max()
                : warmup + iterations),
      columns_(terminal_columns(terminal)),
      start_(Clock::now()) {}

void Progress::cache_warmup(std::size_t index, uint32_t phase_id) {
  if (terminal_) show(index, phase_id, "cache warm-up");
}

void Progress::run(std::size_t index, uint32_t phase_id, uint64_t run) {
  if (terminal_) show(index, phase_id, fmt::format("run {}/{}", run + 1, runs_));
}

void Progress::show(std::size_t index, uint32_t phase_id, const std::string& what) {
  const auto now = Clock::now();
  // Runs within a phase are drawn at most once per interval; a new phase is
  // always drawn, so even phases that take no time at all are seen.
  if (drawn_ && index == drawn_index_ && now - drawn_at_ < kRedrawInterval) return;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line =
      fmt::format("phase {}/{} (id {}): {}, {:.1f} s", index + 1, phases_, phase_id, what, seconds);
  // The last column stays free: writing into it makes some terminals wrap.
  if (line.size() >= columns_) line.resize(columns_ > 1 ? columns_ - 1 : 0);
  // Blanks cover what is left of a longer previous line.
  const std::size_t pad = shown_ > line.size() ? shown_ - line.size() : 0;
  fmt::print(terminal_, "\r{}{:{}}", line, "", pad);
  if (pad > 0) fmt::print(terminal_, "\r{}", line);
  std::fflush(terminal_);
  shown_ = line.size();
  drawn_ = true;
  drawn_index_ = index;
  drawn_at_ = now;
}

void Progress::erase() {
  if (!terminal_ || shown_ == 0) return;
  fmt::print(terminal_, "\r{:{}}\r", "", shown_);
  std::fflush(terminal_);
  shown_ = 0;
}

}  // namespace tessel::bench
