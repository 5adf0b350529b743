/*
 * Implements the shared conventions: the version text, range-checked decimal parsing, the failure
 * report and the wrapper every program's main runs through, which sets up the allocator and event
 * log before running the body.
 */
#include "tools/common/command_line.h"

#include "tools/common/allocator.h"
#include "tools/common/event_log.h"

#include <fmt/format.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#ifndef TESSEL_VERSION
#error "TESSEL_VERSION must come from the build's project version"
#endif

namespace tessel::tools {

std::string_view project_version() {
  return TESSEL_VERSION;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = uint64_t(c - '0');
    // Refuses before value * 10 + digit can exceed max: with max 1472, after "147" the digit 3
    // gives (1472 - 3) / 10 = 146, and 147 > 146 refuses "1473".
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int report_failure(std::string_view report) {
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", report);
  return kRunFailureStatus;
}

int guarded_main(const std::function<int()>& body) {
  configure_allocator();
  install_event_log_from_environment();
  // bad_alloc and length_error both derive from std::exception, so they must be caught before the
  // last handler or they would be reported as internal errors.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Formatting could itself need memory; the fixed text needs none.
    std::fflush(stdout);
    std::fputs("Error: out of memory: an allocation of the run failed\n", stderr);
    return kRunFailureStatus;
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold.
    std::fflush(stdout);
    std::fputs("Error: out of memory: an allocation of the run failed\n", stderr);
    return kRunFailureStatus;
  } catch (const std::exception& e) {
    return report_failure(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace tessel::tools
