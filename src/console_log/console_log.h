// ConsoleLog: the process-wide structured logger. Each finished event becomes one coloured
// line on standard error; a fatal event then ends the process with status 1.
//
// Usage: console_log::ConsoleLog::Info().Str("addr", a).Msg("serving HTTP");
// Events are built in storage of their own; any thread may log once Configure has run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console_log/console_line.h"
#include "platform/error/error.h"

namespace console_log {

enum class Level : std::uint8_t {
  debug = 0,
  info = 1,
  warn = 2,
  error = 3,
  fatal = 4,
  panic = 5,
  noLevel = 6,
  disabled = 7
};

class Event {
 public:
  // An inert event writes nothing and, if fatal, does not end the process.
  Event(Level level, bool enabled);
  Event(Event&&) noexcept;
  Event& operator=(Event&&) = delete;
  ~Event();

  // Adds a text field.
  Event& Str(std::string_view name, std::string_view value);
  // Adds a list-of-texts field; the texts keep their order.
  Event& Strs(std::string_view name, const std::vector<std::string>& values);
  // Adds the field "error" with the error's message text; adds nothing for no error.
  Event& Err(const platform::MaybeError& error);
  // Finishes the event: stamps the time, writes the line, and ends the process with status 1
  // for a fatal event. Call once; the event is consumed.
  void Msg(std::string_view message);

 private:
  // Representation is private to console_log.cpp and may change freely.
  // A moved-from or finished event is inert (enabled_ false).
  Level level_;
  bool enabled_;
  std::vector<Field> fields_;
};

class ConsoleLog {
 public:
  // Sets the settings: console form on standard error, both minimum levels at debug.
  static void Configure();
  static Event Debug();
  static Event Info();
  static Event Error();
  static Event Fatal();
  // Starts an event at any level of the scale.
  static Event At(Level level);
};

}  // namespace console_log
