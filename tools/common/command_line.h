#pragma once
// Command-line conventions shared by every program of the project.
//
// Numbers are plain decimal and range-checked: CLI11's own conversion reads
// "0x10" as 16 and wraps "-1" to 2^64 - 1, which turned typing mistakes into
// runs that never end. Usage errors end with status 2 after the parser's
// message; help and version end with status 0. A run that fails, including
// one that runs out of memory, ends with "Error: ..." on standard error and
// status 1, after every line already printed.
#include <CLI/CLI.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::tools {

inline constexpr int kRunFailureStatus = 1;
inline constexpr int kUsageErrorStatus = 2;

// The project's version, one text for every program.
std::string_view project_version();

// An unsigned decimal integer (an optional '+', then digits) no larger than
// `max`. Hexadecimal, octal, signs other than '+', blanks and empty text are
// refused.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max);

// Refuses text that is not a decimal integer in [min, max]; the message names
// the value and the range.
CLI::Validator decimal(uint64_t min, uint64_t max, std::string type_name);

// A decimal option stored into `value` after the whole command line parsed.
// The current value of `value` is the default shown by --help.
template <std::unsigned_integral T>
CLI::Option* add_decimal_option(CLI::App& app, const std::string& name, T& value,
                                const std::string& help, uint64_t min = 0,
                                uint64_t max = std::numeric_limits<T>::max()) {
  const std::string type_name = "u" + std::to_string(8 * sizeof(T));
  return app
      .add_option_function<std::string>(
          name, [&value, max](const std::string& text) { value = T(*parse_decimal(text, max)); },
          help)
      ->check(decimal(min, max, type_name))
      ->type_name(type_name)
      ->default_str(std::to_string(value));
}

// Adds --version ("NAME VERSION") and parses. Returns the status to end with
// when the process should stop (help, version: 0; usage error: 2).
std::optional<int> parse_command_line(CLI::App& app, std::string_view program, int argc,
                                      const char* const* argv);

// Prints "Error: <report>" to standard error after flushing standard output;
// returns the run-failure status.
int report_failure(std::string_view report);

// Configures the allocator (allocator.h) and, when TESSEL_LOG asks for them,
// the events on standard error (event_log.h), then runs a program's body and
// turns what escapes it into a reported failure:
// an exhausted allocation as "Error: out of memory", anything else as an
// internal error. The body's own status is returned unchanged.
int guarded_main(const std::function<int()>& body);

}  // namespace tessel::tools
