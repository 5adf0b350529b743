// exchange_schedule_results: reads what exchange_schedule_bench prints and
// exports it (JSON, CSV, Markdown) or compares two runs.
//
// Every subcommand is one add_* function in kCommands: it declares its
// options and, when chosen, leaves the work to run in `action`. The options
// are declared here alone, so the parser's header is compiled once.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tools/common/cli.h"
#include "tools/exchange_schedule_results/compare.h"
#include "tools/exchange_schedule_results/export.h"
#include "tools/exchange_schedule_results/merge.h"
#include "tools/exchange_schedule_results/plan.h"
#include "tools/exchange_schedule_results/result_file.h"

namespace {

using tessel::results::ParseOptions;
using tessel::results::ResultFile;
using Action = std::function<int()>;

// The program name passed to the command-line parser and shown in its help.
constexpr const char* kName = "exchange_schedule_results";

// Every error path goes through report_failure and returns its status, so all subcommands fail the
// same way.
int fail(const std::string& message) {
  return tessel::tools::report_failure(message);
}

// Standard output is the product: a failed write must not end in status 0.
int finish(const std::string& text) {
  // A failed fwrite sets the stream's error flag, so the ferror check after the flush catches a
  // failed write as well as a failed flush.
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return fail("cannot write standard output");
  }
  return 0;
}

// Reads and parses one result file. A refusal becomes a "FILE:LINE: message" text, where "-" is
// shown as "<standard input>".
std::expected<ResultFile, std::string> load(const std::string& path, const ParseOptions& options) {
  auto file = tessel::results::read_result_file(path, options);
  if (!file) return std::unexpected(file.error().display(path == "-" ? "<standard input>" : path));
  return std::move(*file);
}

void add_export(CLI::App& app, Action& action) {
  struct Options {
    std::string input = "-";
    std::string format = "json";
    bool partial = false;
  };
  // The options live in a shared_ptr because both the callback and the deferred action use them
  // after this function returns. The parser fills the fields before the callback runs.
  auto options = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand(
      "export",
      "Write a result file as one JSON document, CSV (a row per phase) or a Markdown table");
  command
      ->add_option("RESULTS", options->input,
                   "What exchange_schedule_bench printed on standard output; - for standard input")
      ->capture_default_str();
  command->add_option("--format", options->format, "Output format")
      ->check(CLI::IsMember({"json", "csv", "markdown"}))
      ->type_name("json|csv|markdown")
      ->capture_default_str();
  command->add_flag(
      "--partial", options->partial,
      "Also export a run that did not finish (cut off, or ended by an Error: report)");
  // This callback runs only when export is the chosen subcommand. It stores the work in action,
  // and run calls action once parsing has succeeded.
  command->callback([options, &action] {
    action = [options] {
      auto file = load(options->input, {.allow_incomplete = options->partial});
      if (!file) return fail(file.error());
      // IsMember already rejects any other format, so whatever is not csv or markdown is json, the
      // default.
      if (options->format == "csv") return finish(tessel::results::export_csv(*file));
      if (options->format == "markdown") return finish(tessel::results::export_markdown(*file));
      return finish(tessel::results::export_json(*file));
    };
  });
}

void add_compare(CLI::App& app, Action& action) {
  struct Options {
    std::string baseline, contender;
    bool require_identical = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand(
      "compare",
      "Per phase: did the fingerprint, horizon or word count change, and the ratio of median "
      "times against the spread of the runs; then their geometric mean");
  command->add_option("BASELINE", options->baseline, "Result file of the reference run")
      ->required();
  command->add_option("CONTENDER", options->contender, "Result file of the run to judge")
      ->required();
  command->add_flag("--require-identical", options->require_identical,
                    "Exit with status 1 when any phase's fingerprint, horizon or word count "
                    "differs, or a phase is missing or extra");
  command->callback([options, &action] {
    // Standard input can be read only once, so naming "-" for both inputs is refused while
    // parsing, and the parser reports it like any other invalid option.
    if (options->baseline == "-" && options->contender == "-") {
      throw CLI::ValidationError("BASELINE",
                                 "only one of BASELINE and CONTENDER can be - (standard input)");
    }
    action = [options] {
      auto baseline = load(options->baseline, {});
      if (!baseline) return fail(baseline.error());
      auto contender = load(options->contender, {});
      if (!contender) return fail(contender.error());
      const auto comparison = tessel::results::compare_results(*baseline, *contender);
      // The comparison is printed before the --require-identical check, so a run that differs
      // still shows its full report. A failed write returns its status first.
      const int written = finish(
          tessel::results::render_comparison(comparison, options->baseline, options->contender));
      if (written != 0) return written;
      if (options->require_identical && !comparison.identical()) {
        return fail("the contender's output differs from the baseline's: " +
                    tessel::results::summarize(comparison));
      }
      return 0;
    };
  });
}

void add_plan(CLI::App& app, Action& action) {
  auto options = std::make_shared<tessel::results::PlanCommand>();
  CLI::App* command = app.add_subcommand(
      "plan",
      "Split a snapshot's phases into shards of about equal cost (transfers + destinations); "
      "prints one line of exchange_schedule_bench --phase arguments per shard");
  command->add_option("SNAPSHOT", options->snapshot, "The snapshot the shards will run")
      ->required();
  tessel::tools::add_decimal_option(*command, "--shards", options->shards, "Number of shards", 1)
      ->required()
      ->default_str("");
  // Parsed apart from the options: "not given" and 0 differ.
  auto shard = std::make_shared<uint64_t>(0);
  CLI::Option* only = tessel::tools::add_decimal_option(
                          *command, "--shard", *shard, "Print only this shard's line (0 to N - 1)")
                          ->default_str("");
  command->add_flag("--costs", options->costs,
                    "Print each shard's phase count and estimated cost instead of its arguments");
  command->callback([options, shard, only, &action] {
    if (only->count() > 0) {
      // With --shards 4 the shards are 0 to 3, so --shard 4 is refused here.
      if (*shard >= options->shards) {
        throw CLI::ValidationError(
            "--shard", fmt::format("shard {} does not exist: --shards {} numbers them 0 to {}",
                                   *shard, options->shards, options->shards - 1));
      }
      // options->shard is set only when --shard was given; otherwise PlanCommand keeps its own
      // default.
      options->shard = *shard;
    }
    action = [options] { return tessel::results::run_plan_command(*options); };
  });
}

void add_merge(CLI::App& app, Action& action) {
  auto options = std::make_shared<tessel::results::MergeCommand>();
  CLI::App* command = app.add_subcommand(
      "merge",
      "Combine the outputs of shards of one run into the report one process would have printed");
  command
      ->add_option("SHARDS", options->inputs,
                   "What exchange_schedule_bench printed for each shard; the host that ran "
                   "shard-2.txt is read from shard-2.host when that file exists")
      ->required();
  command->add_option("--snapshot", options->snapshot,
                      "Check that the shards cover exactly this snapshot's phases, and print "
                      "them in its order");
  command->add_option("--plan", options->plan,
                      "Check that the shards are exactly the shards of this plan (as printed by "
                      "plan), and number them by it");
  command->add_option("--json", options->json,
                      "Also write the merged run as JSON here, with the shard and host of each "
                      "phase");
  command->callback([options, &action] {
    action = [options] { return tessel::results::run_merge_command(*options); };
  });
}

// Subcommands are added in this order, and all of them share the one action.
constexpr void (*kCommands[])(CLI::App&, Action&) = {add_export, add_compare, add_plan, add_merge};

int run(int argc, char** argv) {
  CLI::App app(
      "Export, compare and merge the results printed by exchange_schedule_bench, and plan sharded "
      "runs",
      kName);
  app.set_help_flag("-h,--help", "Print help");
  app.footer("The result format and every field: docs/output.md");
  // Exactly one subcommand is required, so a successful parse has run one callback, which sets
  // action before run calls it.
  app.require_subcommand(1);
  Action action;
  for (auto add : kCommands) add(app, action);
  // A returned status means parsing ended the program, for example help was shown or an error was
  // reported, and that status becomes the exit code.
  if (auto status = tessel::tools::parse_command_line(app, kName, argc, argv)) return *status;
  return action();
}

}  // namespace

int main(int argc, char** argv) {
  return tessel::tools::guarded_main([&] { return run(argc, argv); });
}
