/*
 * Builds a debug-event filter from the kEventLogVariable setting and installs a receiver that
 * prints each event the filter shows to standard error. parse splits the setting into directives
 * and rejected items, shows picks the most specific covering directive, and installation happens
 * at most once per process.
 */
#include "tools/common/event_log.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "support/debug_quote.h"

namespace tessel::tools {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the level lets debug events through; none for an unknown name.
std::optional<bool> level_shows_debug(std::string_view level) {
  // Only whether debug events pass matters, since receive prints every shown event as debug; the
  // lower levels are valid names that hide them.
  for (const char* shown : {"debug", "trace"}) {
    if (level == shown) return true;
  }
  for (const char* hidden : {"off", "error", "warn", "info"}) {
    if (level == hidden) return false;
  }
  return std::nullopt;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  // An empty directive comes from a bare level and covers every target.
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

// Empty values and those with blanks, quotes, '=' or control characters are quoted so the "
// name=value" pairs stay separable.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

EventFilter EventFilter::parse(std::string_view setting) {
  EventFilter filter;
  while (!setting.empty()) {
    const std::size_t comma = setting.find(',');
    const std::string_view item = trimmed(setting.substr(0, comma));
    // With no comma left, the whole rest is the last item.
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    const std::string_view target =
        equals == std::string_view::npos ? std::string_view() : trimmed(item.substr(0, equals));
    const std::string_view level =
        trimmed(equals == std::string_view::npos ? item : item.substr(equals + 1));
    const std::optional<bool> shown = level_shows_debug(level);
    // An unknown level, or a '=' with no target before it, is kept verbatim for the warning and
    // adds no directive.
    if (!shown || (equals != std::string_view::npos && target.empty())) {
      filter.rejected_.emplace_back(item);
      continue;
    }
    filter.directives_.push_back({std::string(target), *shown});
  }
  return filter;
}

bool EventFilter::shows(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // The longest covering directive wins, and >= lets a later one of equal length override an
    // earlier: with "debug,a::b=off", "a::b::c" is hidden and "x" is shown.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && best->shown;
}

bool EventFilter::shows_any() const {
  for (const Directive& d : directives_) {
    if (d.shown) return true;
  }
  return false;
}

std::string event_text(const support::events::Event& event) {
  std::string out = fmt::format("{}: {}", event.target, event.message);
  for (const auto& f : event.fields) {
    out += fmt::format(" {}={}", f.name,
                       needs_quotes(f.value) ? support::debug_quoted(f.value) : f.value);
  }
  return out;
}

EventLog::EventLog(EventFilter filter, std::FILE* out) : filter_(std::move(filter)), out_(out) {}

void EventLog::receive(const support::events::Event& event) {
  if (!filter_.shows(event.target)) return;
  fmt::print(out_, "[debug] {}\n", event_text(event));
  // Flushed per line so each event is out even if the process stops right after it.
  std::fflush(out_);
}

void install_event_log_from_environment() {
  static bool done = false;
  // Later calls, such as one from each guarded_main, do nothing.
  if (done) return;
  done = true;
  const char* setting = std::getenv(kEventLogVariable);
  // An unset or empty variable installs nothing and prints no warnings.
  if (setting == nullptr || *setting == '\0') return;
  EventFilter filter = EventFilter::parse(setting);
  for (const std::string& r : filter.rejected()) {
    fmt::print(stderr, "warning: {}: ignoring {}: expected LEVEL or TARGET=LEVEL with a level of "
               "off, error, warn, info, debug or trace\n",
               kEventLogVariable, support::debug_quoted(r));
  }
  // A filter that shows nothing installs no receiver.
  if (!filter.shows_any()) return;
  // Lives as long as the process: the last events may come from exit paths.
  static EventLog log(std::move(filter), stderr);
  support::events::set_receiver(&log);
}

}  // namespace tessel::tools
