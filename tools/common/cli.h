#pragma once
// The command-line parser's side of the conventions in command_line.h:
// decimal options and parsing with --version, help and usage errors. The
// parser's header is heavy, so only the one file of each program that
// declares its options includes this.
#include <CLI/CLI.hpp>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tools/common/command_line.h"

namespace tessel::tools {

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

}  // namespace tessel::tools
