#pragma once
// The scheduler's structured events for a person who asks. With TESSEL_LOG
// set, the programs write every event it lets through to standard error, one
// line each: "[debug] TARGET: MESSAGE name=value ...". Without it no receiver
// is installed and the events cost what they always cost: one pointer test.
//
// Written with fmt alone, not a logging library: one linked into every
// program takes address space from the start, and under the tight limits of
// the allocation-failure checks the snapshot's reading then fails where the
// scheduling should. One line per event needs nothing more.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/events.h"

namespace tessel::tools {

inline constexpr const char* kEventLogVariable = "TESSEL_LOG";

// Which targets a TESSEL_LOG value lets through. It is a list of directives
// separated by commas: a level alone applies to every target, TARGET=LEVEL to
// that target and the targets below it ("tessel_codegen::exchange" covers
// "tessel_codegen::exchange::reuse"); for each target the directive naming
// the longest part of it decides, and a later directive for the same target
// replaces an earlier one. Every event is at level debug, so "debug" and
// "trace" show a target, "info", "warn", "error" and "off" hide it; targets
// no directive names are hidden.
class EventFilter {
 public:
  static EventFilter parse(std::string_view setting);

  bool shows(std::string_view target) const;
  // Whether any target may be shown at all.
  bool shows_any() const;
  // The directives that were not understood, as written.
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    bool shown = false;
  };
  std::vector<Directive> directives_;
  std::vector<std::string> rejected_;
};

// The line an event is written as, without the level: "TARGET: MESSAGE
// name=value ...", a value quoted (support/debug_quote.h) when it is empty or
// holds a space, a quote, an equals sign or a control character.
std::string event_text(const support::events::Event& event);

// Writes the events its filter shows to `out`, "[debug] " and the event's
// text, one line each, flushed at once.
class EventLog : public support::events::Receiver {
 public:
  EventLog(EventFilter filter, std::FILE* out);
  void receive(const support::events::Event& event) override;

 private:
  EventFilter filter_;
  std::FILE* out_;
};

// Reads TESSEL_LOG once and, when it shows some target, installs an EventLog
// on standard error for the rest of the process; directives it does not
// understand are reported there first. Unset or empty: nothing happens.
void install_event_log_from_environment();

}  // namespace tessel::tools
