/*
 * Runs one timeline for the command line. It reads and validates the snapshot and finds the
 * requested phase. It then runs the scheduler's steps one at a time: convert, check paired
 * partners, optimize, optionally explain the critical chain, finish, and validate. The summary,
 * the raster and the picture come from the finished schedule; the picture is written to a file,
 * and the summary and picture details are printed. The steps must run in this order because the
 * explanation reads the optimized schedule before finish_exchange_run takes it by move. Every
 * failure propagates through TESSEL_TRY as a RunError. The remaining functions resolve the view,
 * list phase ids and format the summary text.
 */
#include "tools/exchange_schedule_timeline/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "codegen/exchange/model/pending.h"
#include "codegen/exchange/scheduler/pipeline.h"
#include "codegen/exchange/validation/validate.h"
#include "support/result.h"
#include "tools/common/snapshot_input.h"
#include "tools/exchange_schedule_timeline/explain.h"
#include "tools/exchange_schedule_timeline/picture.h"

namespace tessel::timeline {

using codegen::exchange::ExchangeScheduleProblem;
using codegen::exchange::ExchangeScheduleSnapshot;

namespace {

// Writes the bytes in binary mode. errno is saved right after fwrite because fclose may change it.
// When fwrite succeeded but fclose failed, fclose's errno is reported instead. On any failure the
// partial file is removed.
std::expected<void, RunError> write_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return std::unexpected(
        RunError::with_context(fmt::format("create {}", path), tools::os_error_text(errno)));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    const int error = written ? errno : write_errno;
    // A truncated picture would look like a finished one.
    std::remove(path.c_str());
    return std::unexpected(
        RunError::with_context(fmt::format("write {}", path), tools::os_error_text(error)));
  }
  return {};
}

// Picks the noun by count: 1 gives "1 cycle", while 0 and 2 give "0 cycles" and "2 cycles".
std::string counted(uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

const char* format_name(PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return "PNG";
    case PictureFormat::Svg:
      return "SVG";
    case PictureFormat::Pdf:
      return "PDF";
  }
  // A value outside the three enumerators gets an empty name.
  return "";
}

}  // namespace

// Sorts and de-duplicates the ids, then collapses each run of consecutive ids into "first..last".
// For example, phases 3, 1, 2, 2, 7 give "1..3, 7". No phases give an empty string.
std::string phase_id_list(const ExchangeScheduleSnapshot& snapshot) {
  std::vector<uint32_t> ids;
  for (const auto& p : snapshot.phases) ids.push_back(p.phase);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? fmt::format("{}", ids[i]) : fmt::format("{}..{}", ids[i], ids[j]);
    i = j + 1;
  }
  return out;
}

// Starts from the whole-phase view and narrows it. A missing last tile means the snapshot's last
// tile. For example, with 4 tiles, "--tiles 2.." gives 2..3 and "--tiles 5.." is an error. Both
// ends are compared as uint64 before narrowing to uint16, so an oversized value cannot wrap into
// range. Only an open cycle range is checked against the whole-phase end; a closed range is taken
// as given.
std::expected<TimelineView, RunError> resolve_view(const TimelineArguments& args,
                                                   const PhysicalExchangePhase& result) {
  TimelineView view = whole_phase_view(result);
  if (args.tiles) {
    const uint64_t last_tile = view.last_tile;
    const uint64_t last = args.tiles->last.value_or(last_tile);
    if (args.tiles->first > last_tile || last > last_tile) {
      const std::string asked = args.tiles->last ? fmt::format("{}..{}", args.tiles->first, last)
                                                 : fmt::format("{}..", args.tiles->first);
      return std::unexpected(RunError(
          fmt::format("--tiles {} is outside the snapshot's tiles 0..{}", asked, last_tile)));
    }
    view.first_tile = static_cast<uint16_t>(args.tiles->first);
    view.last_tile = static_cast<uint16_t>(last);
  }
  if (args.cycles) {
    if (!args.cycles->last && args.cycles->first >= view.end_cycle) {
      return std::unexpected(RunError(
          fmt::format("--cycles {}.. starts after the picture of the whole phase ends at cycle {}",
                      args.cycles->first, view.end_cycle)));
    }
    view.first_cycle = args.cycles->first;
    view.end_cycle = args.cycles->last.value_or(view.end_cycle);
  }
  return view;
}

std::string summary_text(const TimelineSummary& s) {
  std::string out = fmt::format("phase {}: {} tiles, {}\n", s.phase, s.tiles,
                                counted(s.transfers, "transfer", "transfers"));
  out += fmt::format("horizon: {} cycles\n", s.horizon);
  if (s.bound.tile) {
    out += fmt::format(
        "endpoint lower bound: {} cycles, set by tile {} (sends {} cycles, receives {} cycles)\n",
        s.bound.cycles, *s.bound.tile, s.bound.send_cycles, s.bound.receive_cycles);
    // Clamped to 0 when the horizon is below the bound. The ratio cannot divide by zero:
    // bound.tile is set only when some tile's busier direction is above 0, so bound.cycles is at
    // least 1.
    const uint32_t gap = s.horizon > s.bound.cycles ? s.horizon - s.bound.cycles : 0;
    out += fmt::format("gap to the bound: {} cycles (horizon = {:.2f} x bound)\n", gap,
                       static_cast<double>(s.horizon) / s.bound.cycles);
  } else {
    out += "endpoint lower bound: 0 cycles (the phase moves nothing)\n";
  }
  out += fmt::format("mean busy fraction: {:.3f} over {} tiles\n", s.mean_busy_fraction, s.tiles);
  // Tiles with horizon 0 are left out of last_tiles, so an empty list means no tile has a program.
  if (s.last_tiles.empty()) {
    out += "tiles that end last: none (no tile has a program)\n";
    return out;
  }
  out += fmt::format("tiles that end last:\n{:>8} {:>12} {:>12} {:>14}\n", "tile", "end cycle",
                     "busy cycles", "busy fraction");
  for (const TileEnd& t : s.last_tiles) {
    out += fmt::format("{:>8} {:>12} {:>12} {:>14.3f}\n", t.tile, t.end, t.busy_cycles,
                       t.busy_fraction);
  }
  return out;
}

std::expected<void, RunError> run_timeline(const TimelineArguments& args, std::FILE* out) {
  const auto snapshot = TESSEL_TRY(tools::read_validated_snapshot(args.snapshot));
  const uint16_t tiles = snapshot.tile_count;
  const auto found =
      std::find_if(snapshot.phases.begin(), snapshot.phases.end(),
                   [&](const ExchangeScheduleProblem& p) { return p.phase == args.phase; });
  // The error names every phase the snapshot does have, so a wrong id can be corrected from the
  // message alone.
  if (found == snapshot.phases.end()) {
    // The benchmark's text first, then what could have been asked for.
    const std::string present = phase_id_list(snapshot);
    return std::unexpected(RunError(fmt::format(
        "snapshot does not contain phase {}; {}", args.phase,
        present.empty() ? std::string("it has no phases") : "its phases are " + present)));
  }
  const ExchangeScheduleProblem& problem = *found;

  // The driver's steps (schedule_exchange_problem), so that the schedule can
  // be explained before it is lowered.
  auto converted = TESSEL_TRY(codegen::exchange::convert_phase(tiles, problem));
  TESSEL_TRY(
      codegen::exchange::check_paired_partners(problem.phase, converted.transfers, tiles));
  auto optimized = TESSEL_TRY(codegen::exchange::optimize_phase(
      converted.topology, std::move(converted.transfers), tiles));
  std::optional<ChainExplanation> explanation;
  if (args.explaining()) {
    explanation = TESSEL_TRY(codegen::exchange::analysis::explain_critical_chain(
        converted.topology, *optimized.inputs, optimized.scheduled.schedule));
  }
  const auto result =
      TESSEL_TRY(codegen::exchange::finish_exchange_run(problem.phase, std::move(optimized)));
  // The schedule is validated against the problem before anything is drawn from it.
  TESSEL_TRY(codegen::exchange::validate_exchange_schedule(tiles, problem, result));
  // Scheduling converted these already; only the paired partners are needed.
  const auto pending = TESSEL_TRY(codegen::exchange::pending_from_problem(problem, tiles));

  // The view can only be resolved now, because the whole-phase view depends on the finished
  // horizon and the lower bound.
  const auto view = TESSEL_TRY(resolve_view(args, result));
  const TimelineSummary summary = summarize(result, problem.transfers.size(), pending);
  const Raster raster = build_raster(result, view, kMaxColumns);
  std::optional<ChainOverlay> overlay;
  if (explanation) overlay = chain_overlay(*explanation, result);
  const PictureBytes picture =
      render_picture(raster, summary, args.format, overlay ? &*overlay : nullptr);
  if (!picture.error.empty()) {
    return std::unexpected(
        RunError::with_context(fmt::format("draw {}", args.output), picture.error));
  }
  // The picture is written first. The explanation JSON is written only when a path for it was
  // given.
  TESSEL_TRY(write_file(args.output, picture.bytes));
  if (!args.explain_json.empty()) {
    TESSEL_TRY(write_file(args.explain_json, explanation_json(problem.phase, *explanation)));
  }

  // The layout is computed here only for the width and height printed below.
  const PictureLayout layout = layout_picture(raster, explanation.has_value());
  fmt::print(out, "{}", summary_text(summary));
  // The printed cycle range ends at covered_end. This can lie past the view's end_cycle, because
  // the last bucket is rounded up to whole bucket_cycles.
  fmt::print(out, "picture: {} ({} {}x{}), tiles {}..{}, cycles {}..{}, {} per column\n",
             args.output, format_name(args.format), layout.width, layout.height, view.first_tile,
             view.last_tile, view.first_cycle, raster.covered_end(),
             counted(raster.bucket_cycles, "cycle", "cycles"));
  if (args.explain) fmt::print(out, "{}", explanation_text(*explanation));
  // Flushes so the text is out before the caller continues.
  std::fflush(out);
  return {};
}

}  // namespace tessel::timeline
