/*
 * Builds the shared OS error text from std::strerror and the raw error number.
 */
#include "support/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace tessel::support {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace tessel::support
