#pragma once
// A result file in forms that other tools read: one JSON document, CSV with
// one row per phase, or a Markdown table. Every form uses the result line's
// own keys (result_fields()), in the same order.
#include <string>

#include "tools/exchange_schedule_results/result_file.h"

namespace tessel::results {

// {"schemaVersion": 1, "header": {...}, "phases": [{...}, ...], "end": "complete",
//  "totalMs": 1.5}. Counts and cycles are JSON integers, times JSON numbers in
// milliseconds, "reused" a boolean and "rowFingerprint" a string of 16
// hexadecimal digits (a 64-bit value does not survive readers that hold
// numbers as doubles). For an incomplete run "end" is "truncated" or
// "failed", "totalMs" is null, and a failed run carries "error".
std::string export_json(const ResultFile& file);

// A header row of keys, then one row per phase with the values as printed.
std::string export_csv(const ResultFile& file);

// One line describing the run, a blank line, then the table.
std::string export_markdown(const ResultFile& file);

}  // namespace tessel::results
