// The timeline program run on files: exit codes, exact error texts (the same
// as the benchmark's for the same bad input), the summary against the
// benchmark's own result line, and the pictures it writes.
#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

namespace fs = std::filesystem;

// Every test here goes through this wrapper, and reads the status, out and err of the RunResult it
// returns.
RunResult run_timeline(const std::vector<std::string>& args) {
  return run_program(TESSEL_TIMELINE_BINARY, args);
}

// Gets a fresh path from write_temp and then deletes the file, so the path names nothing yet;
// tests rely on this when they assert that a failed run leaves nothing at the path.
std::string out_path(const std::string& name) {
  const std::string path = write_temp(name, "");
  fs::remove(path);
  return path;
}

// key=value pairs of the benchmark's result line for each phase.
std::map<uint32_t, std::map<std::string, std::string>> bench_results(const std::string& snapshot) {
  // A non-zero status from the benchmark is only a non-fatal failure; parsing still goes on over
  // whatever it printed.
  const RunResult r = run_bench({snapshot});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<uint32_t, std::map<std::string, std::string>> phases;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests for a prefix, so only lines that begin with "phase=" are read;
    // everything else the benchmark prints is skipped.
    if (line.rfind("phase=", 0) != 0) continue;
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      // Each word splits at its first '='; a line such as "phase=7 horizonCycles=186" yields
      // {phase: "7", horizonCycles: "186"}. A word with no '=' maps to itself, since npos + 1
      // wraps to 0.
      const std::size_t eq = word.find('=');
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // std::stoul throws on a non-numeric phase. A later line with the same phase replaces the
    // earlier one, and the std::map keeps phases in ascending order for the loops that walk them.
    phases[uint32_t(std::stoul(fields["phase"]))] = fields;
  }
  return phases;
}

std::pair<int, int> png_size(const std::string& path) {
  // On failure cairo returns an error surface rather than null, so the status is checked before
  // the size is read, and the surface is destroyed on both paths. An unreadable file gives {-1,
  // -1}.
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  std::pair<int, int> size{-1, -1};
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  }
  cairo_surface_destroy(s);
  return size;
}

TEST(TimelineCommandLine, HelpAndVersion) {
  const RunResult version = run_timeline({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "exchange_schedule_timeline 0.1.0\n");
  const RunResult help = run_timeline({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only substrings are checked, so the help text may order or word things freely as long as each
  // of these terms appears.
  for (const char* text : {"SNAPSHOT", "--phase", "--output", "--tiles", "FIRST..LAST", "--cycles",
                           "FROM..TO", ".png, .svg or .pdf"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST(TimelineCommandLine, UsageErrorsExitTwoAndWriteNothing) {
  const std::string snap = example("minimal.json");
  const std::string png = out_path("usage.png");
  // Each case must fail as a usage error (exit 2). Among them: a missing snapshot, phase or
  // output; an output that is neither .png, .svg nor .pdf; a phase that is hex, negative or 2^32;
  // a repeated option; a tile range that is a lone number, reversed, missing its start, ends at
  // 65536, has trailing junk or is empty; and a cycle range that is empty (5..5), reversed, hex or
  // reaches 2^32.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {snap},
      {snap, "--phase", "7"},
      {snap, "-o", png},
      {"--phase", "7", "-o", png},
      {snap, "--phase", "7", "-o", out_path("usage.gif")},
      {snap, "--phase", "7", "-o", out_path("usage")},
      {snap, "--phase", "0x7", "-o", png},
      {snap, "--phase", "-1", "-o", png},
      {snap, "--phase", "4294967296", "-o", png},
      {snap, "--phase", "7", "--phase", "7", "-o", png},
      {snap, "--phase", "7", "-o", png, "-o", png},
      {snap, "--phase", "7", "-o", png, "--tiles", "3"},
      {snap, "--phase", "7", "-o", png, "--tiles", "3..2"},
      {snap, "--phase", "7", "-o", png, "--tiles", "..2"},
      {snap, "--phase", "7", "-o", png, "--tiles", "0..65536"},
      {snap, "--phase", "7", "-o", png, "--tiles", "0..1x"},
      {snap, "--phase", "7", "-o", png, "--tiles", ""},
      {snap, "--phase", "7", "-o", png, "--cycles", "5..5"},
      {snap, "--phase", "7", "-o", png, "--cycles", "9..5"},
      {snap, "--phase", "7", "-o", png, "--cycles", "0x10..20"},
      {snap, "--phase", "7", "-o", png, "--cycles", "0..4294967296"},
      {snap, "--phase", "7", "-o", png, "--cycles", "1..2", "--cycles", "1..2"},
      {snap, "--phase", "7", "-o", png, "--unknown"},
      {snap, snap, "--phase", "7", "-o", png},
  };
  for (const auto& args : cases) {
    const RunResult r = run_timeline(args);
    std::string joined;
    // The joined argument list is only used to label failures.
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined << "\n" << r.err;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_NE(r.err, "") << joined;
    // Every case shares this one png path and never removes it, so a case that wrote it would fail
    // here and so would all later ones.
    EXPECT_FALSE(fs::exists(png)) << joined;
  }
}

// Whatever the benchmark says about a bad file, the timeline says too.
TEST(TimelineRun, BadInputReadsAsInTheBenchmark) {
  const std::string missing = (fs::temp_directory_path() / "no-such-dir/x.json").string();
  // Bad inputs include a path in a nonexistent directory, a directory, an empty file, truncated
  // JSON, schema version 2, zero tiles, a zero-word transfer and a repeated phase id.
  const std::vector<std::string> snapshots = {
      missing,
      fs::temp_directory_path().string(),
      write_temp("tl_empty.json", ""),
      write_temp("tl_truncated.json", R"({"schema_version":3,"tile_count":4,"pha)"),
      write_temp("tl_schema.json", R"({"schema_version":2,"tile_count":4,"phases":[]})"),
      write_temp("tl_tiles.json", R"({"schema_version":3,"tile_count":0,"phases":[]})"),
      write_temp(
          "tl_words.json",
          R"({"schema_version":3,"tile_count":4,"phases":[{"phase":1,"transfers":[)"
          R"({"source":0,"source_addresses":[4096],"destinations":[{"tile":1,"address":8192}],)"
          R"("words":0,"width":"Word32"}]}]})"),
      write_temp("tl_duplicate.json",
                 R"({"schema_version":3,"tile_count":4,"phases":[{"phase":1,"transfers":[]},)"
                 R"({"phase":1,"transfers":[]}]})"),
      // Valid as a file, but the paired partner of tile 2 lies outside 3 tiles.
      write_temp(
          "tl_partner.json",
          R"({"schema_version":3,"tile_count":3,"phases":[{"phase":1,"transfers":[)"
          R"({"source":2,"source_addresses":[4096],"destinations":[{"tile":0,"address":8192}],)"
          R"("words":128,"width":"Paired64"}]}]})"),
  };
  for (const std::string& snapshot : snapshots) {
    const std::string png = out_path("bad.png");
    // Both programs get --phase 1. The stderr text must match byte for byte, so the timeline has
    // to produce the benchmark's exact error chain for every bad file.
    const RunResult bench = run_bench({snapshot, "--phase", "1"});
    const RunResult timeline = run_timeline({snapshot, "--phase", "1", "-o", png});
    EXPECT_EQ(bench.status, 1) << snapshot;
    EXPECT_EQ(timeline.status, 1) << snapshot;
    EXPECT_EQ(timeline.err, bench.err) << snapshot;
    // rfind at position 0 equals 0 only when err starts with "Error: ".
    EXPECT_EQ(timeline.err.rfind("Error: ", 0), 0u) << timeline.err;
    EXPECT_EQ(timeline.out, "") << snapshot;
    EXPECT_FALSE(fs::exists(png)) << snapshot;
  }
}

TEST(TimelineRun, MissingPhaseListsThePhasesThereAre) {
  struct Case {
    std::string snapshot;
    std::string err;
  };
  // Phase ids are listed sorted, with consecutive runs collapsed. For instance, ids 3, 12, 1, 2,
  // 10, 11 become "1..3, 10..12", and a lone id prints as itself.
  const std::vector<Case> cases = {
      {example("small_mixed.json"),
       "Error: snapshot does not contain phase 9; its phases are 0..3\n"},
      {example("minimal.json"), "Error: snapshot does not contain phase 9; its phases are 7\n"},
      {write_temp("tl_ids.json",
                  R"({"schema_version":3,"tile_count":4,"phases":[{"phase":3,"transfers":[]},)"
                  R"({"phase":12,"transfers":[]},{"phase":1,"transfers":[]},)"
                  R"({"phase":2,"transfers":[]},{"phase":10,"transfers":[]},)"
                  R"({"phase":11,"transfers":[]}]})"),
       "Error: snapshot does not contain phase 9; its phases are 1..3, 10..12\n"},
      {write_temp("tl_none.json", R"({"schema_version":3,"tile_count":4,"phases":[]})"),
       "Error: snapshot does not contain phase 9; it has no phases\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_timeline({c.snapshot, "--phase", "9", "-o", out_path("none.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The benchmark's own text comes first.
    const RunResult bench = run_bench({c.snapshot, "--phase", "9"});
    // The benchmark's message, without its final newline, must be a prefix of the timeline's. The
    // timeline therefore extends the benchmark's line rather than rewording it.
    EXPECT_EQ(r.err.rfind(bench.err.substr(0, bench.err.size() - 1), 0), 0u) << bench.err;
  }
}

TEST(TimelineRun, MinimalExampleSummary) {
  const std::string png = out_path("minimal.png");
  const RunResult r = run_timeline({example("minimal.json"), "--phase", "7", "-o", png});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Figures are checked against each other: gap 186 - 16 = 170; 186 / 16 = 11.625, printed as
  // 11.62; each busy tile is 16 / 186 = 0.086; the mean over 4 tiles is 32 / 744 = 0.043.
  EXPECT_EQ(r.out,
            "phase 7: 4 tiles, 1 transfer\n"
            "horizon: 186 cycles\n"
            "endpoint lower bound: 16 cycles, set by tile 0 (sends 16 cycles, receives 0 cycles)\n"
            "gap to the bound: 170 cycles (horizon = 11.62 x bound)\n"
            "mean busy fraction: 0.043 over 4 tiles\n"
            "tiles that end last:\n"
            "    tile    end cycle  busy cycles  busy fraction\n"
            "       1          186           16          0.086\n"
            "       0          156           16          0.086\n"
            "picture: " +
                png + " (PNG 1348x262), tiles 0..3, cycles 0..189, 1 cycle per column\n");
  // The size printed in the summary must match the PNG actually written.
  EXPECT_EQ(png_size(png), std::make_pair(1348, 262));
}

// Every phase of every bundled example, in every format: the figures are the
// benchmark's, and the file is what the extension says.
TEST(TimelineRun, DrawsEveryBundledExample) {
  for (const char* name : {"minimal.json", "small_mixed.json", "paired.json"}) {
    const std::string snapshot = example(name);
    // Phases come from the benchmark's own result lines, so every phase it reports is drawn.
    // fields.at throws if the benchmark did not print the key.
    for (const auto& [phase, fields] : bench_results(snapshot)) {
      for (const auto& [ext, magic] : std::vector<std::pair<std::string, std::string>>{
               {"png", "\x89PNG\r\n"}, {"svg", "<?xml"}, {"pdf", "%PDF-"}}) {
        const std::string file = out_path(fmt::format("{}-{}.{}", name, phase, ext));
        const RunResult r = run_timeline({snapshot, "--phase", std::to_string(phase), "-o", file});
        ASSERT_EQ(r.status, 0) << name << " " << phase << ": " << r.err;
        EXPECT_EQ(r.err, "");
        // substr from 0 never throws, so a file shorter than the magic yields a short string and
        // fails the comparison.
        EXPECT_EQ(read_file(file).substr(0, magic.size()), magic) << file;
        EXPECT_NE(r.out.find(fmt::format("horizon: {} cycles\n", fields.at("horizonCycles"))),
                  std::string::npos)
            << name << " " << phase << "\n"
            << r.out;
        EXPECT_NE(r.out.find(fmt::format("endpoint lower bound: {} cycles",
                                         fields.at("endpointLowerBoundCycles"))),
                  std::string::npos)
            << r.out;
        if (ext == "png") {
          const auto [w, h] = png_size(file);
          // The printed dimensions must equal those cairo reads back from the file.
          EXPECT_NE(r.out.find(fmt::format("(PNG {}x{})", w, h)), std::string::npos) << r.out;
        }
      }
    }
  }
}

TEST(TimelineRun, ZoomAndViewErrors) {
  const std::string snapshot = example("small_mixed.json");
  const std::string png = out_path("zoom.png");
  // Tiles 10..19 give ten rows, so both tile ends are included. Cycles 1000..2000 give 1000
  // columns, so the cycle end is excluded, which fits 5..5 being a usage error. The expected size
  // is 1214 x 406.
  const RunResult zoom = run_timeline(
      {snapshot, "--phase", "1", "-o", png, "--tiles", "10..19", "--cycles", "1000..2000"});
  ASSERT_EQ(zoom.status, 0) << zoom.err;
  EXPECT_NE(zoom.out.find(", tiles 10..19, cycles 1000..2000, 1 cycle per column\n"),
            std::string::npos)
      << zoom.out;
  // Ten rows of 24 pixels, a thousand columns of one.
  EXPECT_EQ(png_size(png), std::make_pair(64 + 1000 + 150, 56 + 240 + 110));

  const RunResult open_ended =
      run_timeline({snapshot, "--phase", "1", "-o", png, "--tiles", "60..", "--cycles", "500.."});
  ASSERT_EQ(open_ended.status, 0) << open_ended.err;
  EXPECT_NE(open_ended.out.find(", tiles 60..63, cycles 500.."), std::string::npos)
      << open_ended.out;

  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  const std::string unwritable = (fs::temp_directory_path() / "no-such-dir/x.png").string();
  // These parse as valid usage but clash with the snapshot or the file system, so they exit 1, not
  // 2. Only a prefix of err is compared, which leaves the end cycle of the --cycles case unpinned.
  const std::vector<Case> cases = {
      {{"-o", png, "--tiles", "0..64"},
       "Error: --tiles 0..64 is outside the snapshot's tiles 0..63\n"},
      {{"-o", png, "--tiles", "64.."},
       "Error: --tiles 64.. is outside the snapshot's tiles 0..63\n"},
      {{"-o", png, "--cycles", "4000000000.."},
       "Error: --cycles 4000000000.. starts after the picture of the whole phase ends at cycle "},
      {{"-o", unwritable},
       "Error: create " + unwritable +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    // The zoom runs above wrote png, so it must be removed first, or the existence check below
    // would fail regardless of the case.
    fs::remove(png);
    std::vector<std::string> args = {snapshot, "--phase", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run_timeline(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(fs::exists(png)) << c.err;
  }
}

// A picture that cannot be written whole is reported and not left behind.
TEST(TimelineRun, FullDiskLeavesNoPicture) {
  const std::string full = out_path("full.png");
  // Writes through a link to /dev/full fail with ENOSPC, os error 28.
  fs::create_symlink("/dev/full", full);
  const RunResult r = run_timeline({example("minimal.json"), "--phase", "7", "-o", full});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: write " + full + "\n\nCaused by:\n    No space left on device (os error 28)\n");
  // symlink_status looks at the link itself; plain fs::exists would follow it to /dev/full, which
  // always exists. The check therefore demands that the timeline removes the link it wrote
  // through.
  EXPECT_FALSE(fs::exists(fs::symlink_status(full)));
}

TEST(TimelineRun, EmptyPhaseDrawsAnEmptyPicture) {
  const std::string snapshot =
      write_temp("tl_empty_phase.json", R"({"schema_version":3,"tile_count":2,"phases":[)"
                                        R"({"phase":4,"transfers":[]}]})");
  const std::string png = out_path("empty.png");
  const RunResult r = run_timeline({snapshot, "--phase", "4", "-o", png});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the text before "picture:" is compared exactly; the picture line and a readable PNG are
  // all that is required beyond it.
  EXPECT_EQ(r.out.substr(0, r.out.find("picture:")),
            "phase 4: 2 tiles, 0 transfers\n"
            "horizon: 0 cycles\n"
            "endpoint lower bound: 0 cycles (the phase moves nothing)\n"
            "mean busy fraction: 0.000 over 2 tiles\n"
            "tiles that end last: none (no tile has a program)\n");
  EXPECT_NE(png_size(png).first, -1);
}

// Pixels of exactly this colour in the PNG at `path`.
uint64_t pixels_of(const std::string& path, uint32_t rgb) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  uint64_t n = 0;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    // cairo requires a flush before its pixel data is read directly.
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y) {
      // Rows are found by stride, which can exceed width * 4.
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      // Alpha is masked off, so a pixel counts whatever its opacity. In cairo's premultiplied
      // format, a fully transparent pixel also reads as 0x000000.
      for (int x = 0; x < cairo_image_surface_get_width(s); ++x) n += (row[x] & 0xffffff) == rgb;
    }
  }
  cairo_surface_destroy(s);
  return n;
}

TEST(TimelineExplain, MinimalExampleExactly) {
  // One transfer of 16 words: its own latency is the whole phase, and the
  // hazard-chain bound (one transfer long) says so.
  const std::string png = out_path("explain-minimal.png");
  const RunResult r =
      run_timeline({example("minimal.json"), "--phase", "7", "-o", png, "--explain"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::size_t at = r.out.find("lower bounds:");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The figures add up. Transferring is payloads 16 + latency 165 = 181, and idle is 186 - 181 =
  // 5. The gap line gives 0 + 0 + 0 + 165 + 5 - 170 = 0, where 170 = 186 - 16 is the bound beyond
  // the payload.
  EXPECT_EQ(r.out.substr(at),
            "lower bounds: endpoint 16 cycles, hazard chain 186 cycles (1 transfer); the phase's "
            "bound is 186 cycles\n"
            "horizon: 186 cycles, 0 above the bound\n"
            "critical chain: 1 transfer, first to last\n"
            "  transfer 0: tile 0 -> 1; start 0 (first send 140), finish 181\n"
            "along the chain, the horizon's 186 cycles are:\n"
            "  transferring                     181  (payloads 16, latency 165)\n"
            "  waiting on endpoints               0\n"
            "  waiting on hazards                 0  (memory rule 0)\n"
            "  waiting on encoding                0  (receive controls 0, alignment 0)\n"
            "  idle after the chain               5\n"
            "gap to the bound, 0 cycles: hazards 0 + endpoints 0 + encoding 0 + latency 165 + "
            "idle 5 - 170 (the bound beyond the chain's payloads)\n");
  // Without --explain the output is what it was, up to the explanation.
  const RunResult plain = run_timeline({example("minimal.json"), "--phase", "7", "-o", png});
  ASSERT_EQ(plain.status, 0);
  std::string before = plain.out;
  ASSERT_NE(before.find("(PNG 1348x262)"), std::string::npos) << before;
  // --explain makes the picture 14 pixels taller (262 becomes 276), so the size text is swapped
  // before comparing; "1348x262" is 8 characters.
  before.replace(before.find("1348x262"), 8, "1348x276");
  EXPECT_EQ(r.out.substr(0, at), before);
  EXPECT_EQ(plain.out.find("lower bounds:"), std::string::npos);
}

TEST(TimelineExplain, JsonAgreesWithTheBenchmarkAndAddsUp) {
  for (const char* name : {"small_mixed.json", "paired.json"}) {
    const std::string snapshot = example(name);
    // An ASSERT inside these loops ends the whole test, not only the current example or phase.
    for (const auto& [phase, fields] : bench_results(snapshot)) {
      SCOPED_TRACE(fmt::format("{} phase {}", name, phase));
      const std::string png = out_path(fmt::format("explain-{}-{}.png", name, phase));
      const std::string file = out_path(fmt::format("explain-{}-{}.json", name, phase));
      const RunResult r = run_timeline(
          {snapshot, "--phase", std::to_string(phase), "-o", png, "--explain-json", file});
      ASSERT_EQ(r.status, 0) << r.err;
      // The JSON alone does not print the text.
      EXPECT_EQ(r.out.find("lower bounds:"), std::string::npos);
      const auto j = nlohmann::json::parse(read_file(file));
      EXPECT_EQ(j["phase"], phase);
      EXPECT_EQ(std::to_string(j["horizon"].get<uint64_t>()), fields.at("horizonCycles"));
      EXPECT_EQ(std::to_string(j["bounds"]["endpoint"].get<uint64_t>()),
                fields.at("endpointLowerBoundCycles"));
      const uint64_t horizon = j["horizon"];
      const uint64_t bound = j["bounds"]["phase"];
      // The phase bound is the larger of the endpoint and hazard bounds.
      EXPECT_EQ(bound, std::max(j["bounds"]["endpoint"].get<uint64_t>(),
                                j["bounds"]["hazard"].get<uint64_t>()));
      // Checked before horizon - bound, which would wrap around in uint64 if the bound exceeded
      // the horizon.
      EXPECT_LE(bound, horizon);
      EXPECT_EQ(j["gap_to_bound"].get<uint64_t>(), horizon - bound);
      // The gap's parts: the waits, the latency, the idle tail and the
      // payloads beyond the bound.
      EXPECT_EQ(static_cast<int64_t>(j["summary"]["hazards"].get<uint64_t>() +
                                     j["summary"]["endpoints"].get<uint64_t>() +
                                     j["summary"]["encoding"].get<uint64_t>() +
                                     j["summary"]["latency"].get<uint64_t>() +
                                     j["summary"]["idle"].get<uint64_t>()) +
                    j["payload_beyond_bound"].get<int64_t>(),
                static_cast<int64_t>(horizon - bound));
      const auto& sum = j["summary"];
      // The five summary categories partition the horizon, with no cycles left over.
      EXPECT_EQ(sum["transferring"].get<uint64_t>() + sum["endpoints"].get<uint64_t>() +
                    sum["hazards"].get<uint64_t>() + sum["encoding"].get<uint64_t>() +
                    sum["idle"].get<uint64_t>(),
                horizon);
      // Each link follows the one before it, and its waits add up to the
      // cycles it spent waiting on the chain.
      const auto& chain = j["chain"];
      ASSERT_FALSE(chain.empty());
      uint64_t waited = 0;
      // The chain is linked from first to last: the first link has a null predecessor, and each
      // later link names the previous link's transfer. Each wait spans from..until, ends no later
      // than its link's start, and the waits summed over all links equal the endpoint, hazard and
      // encoding totals.
      for (std::size_t i = 0; i < chain.size(); ++i) {
        const auto& link = chain[i];
        if (i == 0) {
          EXPECT_TRUE(link["predecessor"].is_null());
        } else {
          EXPECT_EQ(link["predecessor"], chain[i - 1]["transfer"]);
        }
        EXPECT_LE(link["finish"].get<uint64_t>(), horizon);
        for (const auto& w : link["waits"]) {
          EXPECT_EQ(w["cycles"].get<uint64_t>(),
                    w["until"].get<uint64_t>() - w["from"].get<uint64_t>());
          EXPECT_LE(w["until"].get<uint64_t>(), link["start"].get<uint64_t>());
          waited += w["cycles"].get<uint64_t>();
        }
      }
      EXPECT_EQ(waited, sum["endpoints"].get<uint64_t>() + sum["hazards"].get<uint64_t>() +
                            sum["encoding"].get<uint64_t>());
    }
  }
}

TEST(TimelineExplain, TheChainIsOnThePicture) {
  // The chain's bars are pure black inside the plot, where no cell is: the
  // explained picture has many more black pixels, and one more text line
  // above the plot for the hazard bound.
  const std::string snapshot = example("small_mixed.json");
  const std::string plain = out_path("chain-plain.png");
  const std::string chain = out_path("chain-drawn.png");
  ASSERT_EQ(run_timeline({snapshot, "--phase", "1", "-o", plain}).status, 0);
  const RunResult r = run_timeline({snapshot, "--phase", "1", "-o", chain, "--explain"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [w0, h0] = png_size(plain);
  // The explained picture is exactly one text line, 14 pixels, taller than the plain one and the
  // same width, and the summary reports that size.
  EXPECT_EQ(png_size(chain), std::make_pair(w0, h0 + 14));
  EXPECT_NE(r.out.find(fmt::format("(PNG {}x{})", w0, h0 + 14)), std::string::npos) << r.out;
  // The margin of 1000 pixels keeps the check from passing on a few stray black pixels.
  EXPECT_GT(pixels_of(chain, 0x000000), pixels_of(plain, 0x000000) + 1000);

  // A JSON file that cannot be written is an error of the run.
  const std::string unwritable = (fs::temp_directory_path() / "no-such-dir/x.json").string();
  // A JSON path that cannot be created fails the run with the same create error text that -o gives
  // for a missing directory.
  const RunResult bad =
      run_timeline({snapshot, "--phase", "1", "-o", chain, "--explain-json", unwritable});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: create " + unwritable +
                         "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace tessel::e2e
