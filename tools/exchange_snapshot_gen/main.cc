// exchange_snapshot_gen: writes a synthetic exchange-schedule snapshot for the
// benchmark, checked with the same whole-snapshot validation it applies.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/common/cli.h"
#include "tools/exchange_snapshot_gen/generator.h"

namespace {

using namespace tessel::snapshot_gen;

// Succeeds only if every byte was written and the flush succeeded, so a buffered write error shows
// up here rather than going unnoticed.
bool write_all(std::FILE* file, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
}

// The path "-" selects standard output; each path returns 0 on success, or 1 after printing the
// errno text.
int write_output(const std::string& path, const std::string& text) {
  if (path == "-") {
    if (!write_all(stdout, text)) {
      fmt::print(stderr, "Error: write to standard output: {}\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    fmt::print(stderr, "Error: create {}: {}\n", path, std::strerror(errno));
    return 1;
  }
  const bool written = write_all(file, text);
  // errno is saved before fclose can change it, so a failed write reports its own cause, while a
  // failure only in closing reports fclose's errno.
  const int saved = errno;
  // fclose runs on every path after a successful open, even when the write already failed, so the
  // file is never left open.
  if (std::fclose(file) != 0 || !written) {
    fmt::print(stderr, "Error: write {}: {}\n", path, std::strerror(written ? errno : saved));
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  CLI::App app{"Generate a synthetic exchange-schedule snapshot (schema version 3)",
               "exchange_snapshot_gen"};
  GeneratorOptions options;
  std::string workload = "mixed";
  std::string output;
  tessel::tools::add_decimal_option(app, "--tiles", options.tiles, "Number of logical tiles", 1,
                                    1472);
  tessel::tools::add_decimal_option(app, "--phases", options.phases, "Number of exchange phases", 0,
                                    100000);
  tessel::tools::add_decimal_option(app, "--transfers", options.transfers,
                                    "Transfers per phase (approximate)", 0, 10000000);
  tessel::tools::add_decimal_option(app, "--seed", options.seed,
                                    "Seed of the pseudo-random stream");
  app.add_option("--workload", workload, "Workload family")
      ->capture_default_str()
      ->check(
          CLI::IsMember({"halo", "alltoall", "broadcast", "reduce", "repeat", "paired", "mixed"}));
  app.add_flag("--ordinary-only", options.ordinary_only,
               "Write every transfer as Word32 (an ordinary-transfer capture for --select-widths)");
  app.add_option("-o,--output", output, "Output path, - for standard output")->required();
  // A returned status ends the run with that exit code; an empty result means the options parsed
  // and the run continues.
  if (auto status = tessel::tools::parse_command_line(app, "exchange_snapshot_gen", argc, argv)) {
    return *status;
  }
  // Every transfer needs a destination tile besides its source, so one tile
  // can only hold empty phases; asking for transfers there is a mistake.
  if (options.tiles < 2 && options.transfers > 0) {
    fmt::print(stderr,
               "--tiles 1 cannot hold --transfers {}: every workload needs at least 2 tiles "
               "(use --transfers 0 for empty phases)\nRun with --help for more information.\n",
               options.transfers);
    return tessel::tools::kUsageErrorStatus;
  }
  // The IsMember check admits only names that parse_workload accepts, so the optional is set here.
  options.workload = *parse_workload(workload);

  auto json = generate_validated_json(options);
  // A validation failure means the generator itself produced a bad snapshot, and it is reported as
  // is.
  if (!json) return tessel::tools::report_failure(json.error().display());
  // Output is opened only after validation, so a failed run creates no output file.
  return write_output(output, *json);
}

}  // namespace

int main(int argc, char** argv) {
  return tessel::tools::guarded_main([&] { return run(argc, argv); });
}
