/*
 * Combines the result files of the shards of one bench run into the single ResultFile that one
 * process would have printed. merge_shards first requires that the headers agree and that each
 * phase id appears in exactly one input. It can then check the inputs against a snapshot's phase
 * list and against a plan's lines. After that it orders the phases by the snapshot, or by
 * interleaving ids, renumbers their lines around the tile dumps and adds up the totals.
 * export_merged_json takes the plain JSON export and adds each phase's shard and host to it.
 * run_merge_command reads the snapshot, the plan, each shard file and its .host file, merges them,
 * can write the JSON, and prints the merged file.
 */
#include "tools/exchange_schedule_results/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/result.h"
#include "tools/common/command_line.h"
#include "tools/common/snapshot_input.h"
#include "tools/exchange_schedule_results/command_output.h"
#include "tools/exchange_schedule_results/export.h"
#include "tools/exchange_schedule_results/plan.h"

namespace tessel::results {
namespace {

// "phases 3, 9 and 12" (at most a dozen named), "phase 3" or "no phases".
std::string phase_list(const std::vector<uint32_t>& phases) {
  // Only the first twelve ids are named and the rest are counted. Three ids give "phases 3, 9 and
  // 12", and fourteen ids give "phases 1, ..., 12 and 2 more".
  constexpr std::size_t kNamed = 12;
  if (phases.empty()) return "no phases";
  std::string text = phases.size() == 1 ? "phase " : "phases ";
  for (std::size_t i = 0; i < phases.size() && i < kNamed; ++i) {
    if (i > 0) text += i + 1 == phases.size() ? " and " : ", ";
    text += fmt::format("{}", phases[i]);
  }
  if (phases.size() > kNamed) text += fmt::format(" and {} more", phases.size() - kNamed);
  return text;
}

// The header fields on which two shards of one run must agree.
std::string header_difference(const RunHeader& a, const RunHeader& b) {
  // phases is not compared, because each shard ran only its share; merge_shards sets the merged
  // count from the final order.
  std::vector<std::string> differences;
  const auto differ = [&](std::string_view key, const auto& x, const auto& y) {
    if (x != y) differences.push_back(fmt::format("{}={} against {}={}", key, x, key, y));
  };
  differ("snapshot", a.snapshot, b.snapshot);
  differ("tiles", a.tiles, b.tiles);
  differ("warmup", a.warmup, b.warmup);
  differ("iterations", a.iterations, b.iterations);
  differ("repeatAware", a.repeat_aware, b.repeat_aware);
  std::string text;
  // The differences are joined with ", ". An empty text means the headers agree, and merge_shards
  // treats it as agreement.
  for (const auto& d : differences) text += (text.empty() ? "" : ", ") + d;
  return text;
}

// Where a phase's result sits: which input it is in, and its index in that input's phases.
// merge_shards uses the same index into the input's lines.
struct Location {
  std::size_t input = 0;
  std::size_t index = 0;  // into that input's phases
};

// The phase ids of every input in one order: each input's own order kept,
// the smallest next id first where inputs interleave.
std::vector<uint32_t> interleave_by_id(std::span<const ShardOutput> shards) {
  // next[i] is the cursor into input i. Each pass takes the smallest id among the cursors, and a
  // tie goes to the lower input. Inputs [5,1] and [3] give 3, 5, 1: no input's own order is
  // changed.
  std::vector<std::size_t> next(shards.size(), 0);
  std::vector<uint32_t> order;
  while (true) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < shards.size(); ++i) {
      const auto& phases = shards[i].file.phases;
      if (next[i] == phases.size()) continue;
      if (!pick || phases[next[i]].phase < shards[*pick].file.phases[next[*pick]].phase) pick = i;
    }
    if (!pick) return order;
    order.push_back(shards[*pick].file.phases[next[*pick]++].phase);
  }
}

std::expected<void, std::string> check_against_snapshot(std::span<const ShardOutput> shards,
                                                        const std::map<uint32_t, Location>& where,
                                                        const MergeReference& reference) {
  // Every header already matched shards[0], so checking its tile count checks the tile count of
  // every input.
  if (shards[0].file.header.tiles != reference.snapshot_tiles) {
    return std::unexpected(fmt::format("{} ran tiles={} but the snapshot has {} tiles",
                                       shards[0].path, shards[0].file.header.tiles,
                                       reference.snapshot_tiles));
  }
  const std::set<uint32_t> known(reference.snapshot_phases->begin(),
                                 reference.snapshot_phases->end());
  // Phases that the shards ran but the snapshot lacks are refused first, then snapshot phases that
  // no shard ran. Together the two checks demand exact coverage.
  for (const auto& [phase, location] : where) {
    if (!known.contains(phase)) {
      return std::unexpected(
          fmt::format("phase {} of {} is not in the snapshot", phase, shards[location.input].path));
    }
  }
  std::vector<uint32_t> missing;
  for (uint32_t phase : *reference.snapshot_phases) {
    if (!where.contains(phase)) missing.push_back(phase);
  }
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("{} of the snapshot {} in no shard output: a shard is "
                    "missing or ran the wrong phases",
                    phase_list(missing), missing.size() == 1 ? "is" : "are"));
  }
  return {};
}

// Numbers every input by the plan line it ran, or fails naming what does not
// fit the plan.
std::expected<std::vector<std::size_t>, std::string> match_plan(
    std::span<const ShardOutput> shards, const std::map<uint32_t, Location>& where,
    const std::vector<std::vector<uint32_t>>& plan) {
  std::map<uint32_t, std::size_t> line_of;
  // The plan lines are the shard numbers. A phase that appears in two lines is refused before any
  // input is checked.
  for (std::size_t line = 0; line < plan.size(); ++line) {
    for (uint32_t phase : plan[line]) {
      if (auto [it, fresh] = line_of.emplace(phase, line); !fresh) {
        return std::unexpected(
            fmt::format("the plan has phase {} in shards {} and {}", phase, it->second, line));
      }
    }
  }
  for (const auto& [phase, location] : where) {
    if (!line_of.contains(phase)) {
      return std::unexpected(fmt::format("phase {} of {} is in no shard of the plan", phase,
                                         shards[location.input].path));
    }
  }
  for (std::size_t line = 0; line < plan.size(); ++line) {
    std::vector<uint32_t> missing;
    for (uint32_t phase : plan[line]) {
      if (!where.contains(phase)) missing.push_back(phase);
    }
    if (!missing.empty()) {
      return std::unexpected(
          fmt::format("shard {} of the plan is missing: {} {} in no shard output", line,
                      phase_list(missing), missing.size() == 1 ? "is" : "are"));
    }
  }
  std::vector<std::size_t> shard_of_input(shards.size());
  std::vector<bool> taken(plan.size(), false);
  for (std::size_t i = 0; i < shards.size(); ++i) {
    std::vector<uint32_t> ran;
    for (const auto& result : shards[i].file.phases) ran.push_back(result.phase);
    // A run without phases can only be the one shard of a snapshot without any.
    const std::size_t line = ran.empty() ? 0 : line_of.at(ran[0]);
    std::vector<uint32_t> planned = plan[line];
    std::ranges::sort(ran);
    std::ranges::sort(planned);
    if (ran != planned || taken[line]) {
      return std::unexpected(fmt::format("{} ran {} but shard {} of the plan is {}", shards[i].path,
                                         phase_list(ran), line, phase_list(planned)));
    }
    taken[line] = true;
    shard_of_input[i] = line;
  }
  return shard_of_input;
}

}  // namespace

std::expected<MergedRun, std::string> merge_shards(std::span<const ShardOutput> shards,
                                                   const MergeReference& reference) {
  // An empty input list is refused so that shards[0] can serve as the reference header below.
  if (shards.empty()) return std::unexpected(std::string("there are no shard outputs to merge"));
  for (std::size_t i = 1; i < shards.size(); ++i) {
    const std::string difference = header_difference(shards[0].file.header, shards[i].file.header);
    if (!difference.empty()) {
      return std::unexpected(
          fmt::format("{} and {} are not shards of one run: their headers "
                      "differ ({})",
                      shards[0].path, shards[i].path, difference));
    }
  }

  std::map<uint32_t, Location> where;
  // where maps each phase id to its single location. A repeated id is refused, and the error names
  // the file line of both copies.
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto& file = shards[i].file;
    for (std::size_t j = 0; j < file.phases.size(); ++j) {
      auto [it, fresh] = where.emplace(file.phases[j].phase, Location{i, j});
      if (!fresh) {
        const auto& first = it->second;
        return std::unexpected(fmt::format(
            "phase {} is in two shard outputs: {} line {} and {} line {}", file.phases[j].phase,
            shards[first.input].path, shards[first.input].file.lines[first.index], shards[i].path,
            file.lines[j]));
      }
    }
  }

  // The snapshot is checked before the plan, so a gap in coverage is reported ahead of any
  // mismatch with the plan.
  if (reference.snapshot_phases) {
    TESSEL_TRY(check_against_snapshot(shards, where, reference));
  }
  MergedRun merged;
  merged.shard_of_input.resize(shards.size());
  // Without a plan, each input is numbered by its position on the command line.
  for (std::size_t i = 0; i < shards.size(); ++i) merged.shard_of_input[i] = i;
  if (reference.plan) {
    merged.shard_of_input = TESSEL_TRY(match_plan(shards, where, *reference.plan));
  }

  // The snapshot order can be used because check_against_snapshot made every one of its ids a key
  // of where, so where.at below cannot miss. Without a snapshot, interleave_by_id yields exactly
  // the ids that the inputs hold.
  const std::vector<uint32_t> order =
      reference.snapshot_phases ? *reference.snapshot_phases : interleave_by_id(shards);
  // Tile dumps are indexed by phase id; emplace keeps the first dump seen for an id.
  std::map<uint32_t, const TileDump*> dumps;
  for (const auto& shard : shards) {
    for (const auto& dump : shard.file.tile_dumps) dumps.emplace(dump.phase, &dump);
  }

  ResultFile& file = merged.file;
  file.header = shards[0].file.header;
  file.header.phases = order.size();
  std::size_t line = 1;
  for (uint32_t phase : order) {
    const Location& location = where.at(phase);
    if (auto dump = dumps.find(phase); dump != dumps.end()) {
      file.tile_dumps.push_back(*dump->second);
      line += dump->second->lines.size();
    }
    file.phases.push_back(shards[location.input].file.phases[location.index]);
    file.lines.push_back(++line);
    merged.input_of_phase.push_back(location.input);
  }
  // The merged total is the sum of the shards' totals, not the wall time of any one process.
  for (const auto& shard : shards) file.total_ms += shard.file.total_ms;
  file.end = RunEnd::Complete;
  return merged;
}

// Parses the plain JSON export back and extends it. ordered_json keeps export_json's key order and
// appends the new keys after it. phases[i] lines up with input_of_phase[i] because merge_shards
// filled both in one loop.
std::string export_merged_json(const MergedRun& merged, std::span<const ShardOutput> shards) {
  using nlohmann::ordered_json;
  const auto host = [&](std::size_t input) {
    // A shard with no host file gets JSON null as its host.
    return shards[input].host ? ordered_json(*shards[input].host) : ordered_json();
  };
  ordered_json doc = ordered_json::parse(export_json(merged.file));
  auto& phases = doc["phases"];
  for (std::size_t i = 0; i < merged.input_of_phase.size(); ++i) {
    const std::size_t input = merged.input_of_phase[i];
    phases[i]["shard"] = merged.shard_of_input[input];
    phases[i]["host"] = host(input);
  }
  ordered_json list = ordered_json::array();
  for (std::size_t input = 0; input < shards.size(); ++input) {
    ordered_json shard;
    shard["shard"] = merged.shard_of_input[input];
    shard["file"] = shards[input].path;
    shard["host"] = host(input);
    shard["phases"] = shards[input].file.phases.size();
    shard["totalMs"] = shards[input].file.total_ms;
    list.push_back(std::move(shard));
  }
  doc["shards"] = std::move(list);
  // With replace, bytes in paths or hosts that are not UTF-8 become replacement characters instead
  // of making dump throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

namespace {

std::expected<std::string, std::string> read_text(const std::string& path) {
  // The file is opened in binary mode so its text is read byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  // Only badbit on the input counts as a read error. An empty file comes back as empty text.
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path));
  return text.str();
}

// The host that ran a shard, from the file beside its output: shard-2.txt ->
// shard-2.host, its first line. Absent when there is no such file.
std::expected<std::optional<std::string>, std::string> read_host(const std::string& path) {
  // "shard-2.txt" becomes "shard-2.host". A path without an extension gets ".host" appended.
  const auto host_path = std::filesystem::path(path).replace_extension(".host");
  std::error_code error;
  // An error from exists counts as absence, so the host is simply left out instead of failing the
  // merge.
  if (!std::filesystem::exists(host_path, error)) return std::nullopt;
  const std::string text = TESSEL_TRY(read_text(host_path.string()));
  std::string host = text.substr(0, text.find('\n'));
  // An empty first line counts as no host.
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

int run_merge_command(const MergeCommand& command) {
  MergeReference reference;
  // Only the snapshot's phase ids, in their order, and its tile count are kept as the reference.
  if (!command.snapshot.empty()) {
    auto snapshot = tools::read_validated_snapshot(command.snapshot);
    if (!snapshot) return tools::report_failure(snapshot.error().report());
    reference.snapshot_phases.emplace();
    for (const auto& phase : snapshot->phases) reference.snapshot_phases->push_back(phase.phase);
    reference.snapshot_tiles = snapshot->tile_count;
  }
  if (!command.plan.empty()) {
    auto text = read_text(command.plan);
    if (!text) return tools::report_failure(text.error());
    auto plan = parse_plan(*text);
    if (!plan) return tools::report_failure(fmt::format("{}: {}", command.plan, plan.error()));
    reference.plan = std::move(*plan);
  }
  std::vector<ShardOutput> shards;
  for (const auto& path : command.inputs) {
    // keep_tile_dumps makes the merged output print each phase's dump again. Without
    // allow_incomplete, an unfinished shard is refused here.
    auto file = read_result_file(path, {.keep_tile_dumps = true});
    if (!file) return tools::report_failure(file.error().display(path));
    auto host = read_host(path);
    if (!host) return tools::report_failure(host.error());
    shards.push_back({path, std::move(*file), std::move(*host)});
  }
  auto merged = merge_shards(shards, reference);
  if (!merged) return tools::report_failure(merged.error());
  if (!command.json.empty()) {
    // trunc replaces any existing file. Write errors are checked once, after close has flushed the
    // stream.
    std::ofstream out(command.json, std::ios::binary | std::ios::trunc);
    out << export_merged_json(*merged, shards);
    out.close();
    if (!out) return tools::report_failure(fmt::format("cannot write {}", command.json));
  }
  // The merged result file goes to standard output after the optional JSON file has been written.
  return write_output(format_result_file(merged->file));
}

}  // namespace tessel::results
