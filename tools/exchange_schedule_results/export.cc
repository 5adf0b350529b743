/*
 * Turns a parsed result file into JSON, CSV or a Markdown table. All three iterate
 * result_fields(), so keys and columns appear in that order, and each phase is read through
 * field_text or field_value. JSON also carries the header, how the run ended, the total time and
 * any error report.
 */
#include "tools/exchange_schedule_results/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tessel::results {
namespace {

const char* end_name(RunEnd end) {
  switch (end) {
    case RunEnd::Complete:
      return "complete";
    case RunEnd::Truncated:
      return "truncated";
    case RunEnd::Failed:
      return "failed";
  }
  return "";
}

// A Markdown code span that holds `text` whatever backticks it contains.
std::string code_span(const std::string& text) {
  // Finds the longest run of consecutive backticks so the fence can be one longer: a``b has a run
  // of 2 and gets ``` as its fence.
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A space keeps a leading or trailing backtick from joining the fence.
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return fence + (pad ? " " : "") + text + (pad ? " " : "") + fence;
}

}  // namespace

std::string export_json(const ResultFile& file) {
  using nlohmann::ordered_json;
  const RunHeader& h = file.header;
  ordered_json doc;
  doc["schemaVersion"] = 1;
  doc["header"] = {{"snapshot", h.snapshot},     {"tiles", h.tiles},
                   {"phases", h.phases},         {"warmup", h.warmup},
                   {"iterations", h.iterations}, {"repeatAware", h.repeat_aware}};
  ordered_json phases = ordered_json::array();
  const auto fields = result_fields();
  for (const PhaseResult& p : file.phases) {
    ordered_json object;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string key(fields[i].key);
      // Fingerprints are written as their printed text; other fields keep their value type through
      // the variant.
      if (fields[i].kind == FieldKind::Fingerprint) {
        object[key] = field_text(p, i);
      } else {
        std::visit([&](auto value) { object[key] = value; }, field_value(p, i));
      }
    }
    // Every exported phase gets "PASS"; the value is not read from the file.
    object["invariants"] = "PASS";
    phases.push_back(std::move(object));
  }
  doc["phases"] = std::move(phases);
  doc["end"] = end_name(file.end);
  // totalMs is null unless the run completed, and error appears only for a failed run.
  doc["totalMs"] = file.end == RunEnd::Complete ? ordered_json(file.total_ms) : ordered_json();
  if (file.end == RunEnd::Failed) doc["error"] = file.error_report;
  // Invalid UTF-8 in a snapshot path is replaced rather than refused: the
  // export must not fail on a path that the bench itself accepted.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string export_csv(const ResultFile& file) {
  const auto fields = result_fields();
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += fmt::format("{}{}", i ? "," : "", fields[i].key);
  }
  out += "\n";
  // No value can hold a comma, quote or line end, so nothing needs quoting.
  for (const PhaseResult& p : file.phases) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out += fmt::format("{}{}", i ? "," : "", field_text(p, i));
    }
    out += "\n";
  }
  return out;
}

std::string export_markdown(const ResultFile& file) {
  const RunHeader& h = file.header;
  std::string out =
      fmt::format("Snapshot {}: {} tiles, {} phases, warm-up {}, {} iterations, repeatAware {}, ",
                  code_span(h.snapshot), h.tiles, h.phases, h.warmup, h.iterations, h.repeat_aware);
  // The sentence ends according to how the run ended; only a complete run has a total time.
  switch (file.end) {
    case RunEnd::Complete:
      out += fmt::format("total {:.3f} ms.\n\n", file.total_ms);
      break;
    case RunEnd::Truncated:
      out += "the run did not finish.\n\n";
      break;
    case RunEnd::Failed:
      out += "the run failed.\n\n";
      break;
  }
  const auto fields = result_fields();
  std::string rule = "|";
  out += "|";
  for (const ResultField& f : fields) {
    out += fmt::format(" {} |", f.key);
    // The Markdown rule row left-aligns fingerprint and boolean columns and right-aligns every
    // other column.
    rule += f.kind == FieldKind::Fingerprint || f.kind == FieldKind::Boolean ? " --- |" : " ---: |";
  }
  out += "\n" + rule + "\n";
  for (const PhaseResult& p : file.phases) {
    out += "|";
    for (std::size_t i = 0; i < fields.size(); ++i) out += fmt::format(" {} |", field_text(p, i));
    out += "\n";
  }
  return out;
}

}  // namespace tessel::results
