// The result-file reader on arbitrary bytes: merge, compare and export read
// files written on many nodes, which may arrive cut off or corrupted. Nothing
// may crash or hang, a refusal names a line of the text, and what is accepted
// behaves like a file the bench wrote: written back and read again it gives
// the same records and the same text, the lenient reading agrees with the
// strict one, and every export and a comparison with itself go through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/exchange_schedule_results/compare.h"
#include "tools/exchange_schedule_results/export.h"
#include "tools/exchange_schedule_results/result_file.h"

using namespace tessel::results;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

// A refusal of text (not of a file that could not be read) names a line of
// it, in the "FILE:LINE: message" form every program prints.
void check_refusal(const ParseError& error, std::string_view text) {
  require(error.line >= 1 && error.line <= line_count(text));
  require(!error.message.empty());
  require(error.display("F") == "F:" + std::to_string(error.line) + ": " + error.message);
}

bool same_records(const ResultFile& a, const ResultFile& b) {
  return a.header == b.header && a.phases == b.phases && a.lines == b.lines &&
         a.tile_dumps == b.tile_dumps && a.end == b.end && a.total_ms == b.total_ms &&
         a.error_report == b.error_report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParseOptions strict{.keep_tile_dumps = true};
  const ParseOptions lenient{.keep_tile_dumps = true, .allow_incomplete = true};

  const auto complete = parse_result_file(text, strict);
  const auto partial = parse_result_file(text, lenient);
  if (!partial) check_refusal(partial.error(), text);
  if (!complete) {
    check_refusal(complete.error(), text);
    if (partial) {
      require(partial->end != RunEnd::Complete);
      (void)export_json(*partial);
    }
    return 0;
  }
  require(complete->end == RunEnd::Complete);
  require(partial && same_records(*complete, *partial));

  // Times may be read with more decimals than are written, so the records
  // are compared after one round; the text must then stay as it is.
  const std::string written = format_result_file(*complete);
  const auto again = parse_result_file(written, strict);
  require(again && again->header == complete->header &&
          again->phases.size() == complete->phases.size() &&
          again->tile_dumps == complete->tile_dumps);
  require(format_result_file(*again) == written);

  (void)export_json(*complete);
  (void)export_csv(*complete);
  (void)export_markdown(*complete);
  require(compare_results(*complete, *complete).identical());
  return 0;
}
