/*
 * Adapts parse_decimal to CLI11: the validator refuses text before any option's callback runs, and
 * parse_command_line maps help, version and usage errors to the status the program stops with.
 */
#include "tools/common/cli.h"

#include <fmt/format.h>

namespace tessel::tools {

CLI::Validator decimal(uint64_t min, uint64_t max, std::string type_name) {
  return CLI::Validator(
      [min, max, type_name](std::string& text) -> std::string {
        const auto value = parse_decimal(text, max);
        if (value && *value >= min) return {};
        return fmt::format("invalid value '{}': expected {} ({} to {})", text, type_name, min, max);
      },
      "", type_name);
}

std::optional<int> parse_command_line(CLI::App& app, std::string_view program, int argc,
                                      const char* const* argv) {
  if (app.get_option_no_throw("--version") == nullptr) {
    app.set_version_flag("-V,--version", fmt::format("{} {}", program, project_version()),
                         "Print version");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsageErrorStatus;
  }
  return std::nullopt;
}

}  // namespace tessel::tools
