#pragma once
// Conventions shared by every program of the project: decimal numbers, the
// version, exit statuses and the guarded main. The command-line parser itself
// is in cli.h, which only the one file of each program that declares its
// options includes.
//
// Numbers are plain decimal and range-checked: CLI11's own conversion reads
// "0x10" as 16 and wraps "-1" to 2^64 - 1, which turned typing mistakes into
// runs that never end. Usage errors end with status 2 after the parser's
// message; help and version end with status 0. A run that fails, including
// one that runs out of memory, ends with "Error: ..." on standard error and
// status 1, after every line already printed.
#include <cstdint>
#include <functional>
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
