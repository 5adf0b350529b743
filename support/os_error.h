#pragma once
// The text of an operating-system error as every program reports it:
// "<strerror> (os error N)".
#include <string>

namespace tessel::support {

std::string os_error_text(int error_number);

}  // namespace tessel::support
