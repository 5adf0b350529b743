#include "tools/common/run_error.h"

#include <fmt/format.h>

namespace tessel::tools {

std::string RunError::report() const {
  if (!cause_) return message_;
  // Every line of a multi-line cause keeps the four-space indent.
  std::string indented = "    ";
  for (char c : *cause_) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return fmt::format("{}\n\nCaused by:\n{}", message_, indented);
}

}  // namespace tessel::tools
