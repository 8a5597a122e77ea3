// ConsoleLog: the filter, the event operations and what follows a finished event.
#include "console_log/console_log.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "platform/output/output.h"

namespace console_log {
namespace {

// Both minimum levels; set by Configure before any thread of the system exists.
std::atomic<Level> loggerMinimum{Level::debug};
std::atomic<Level> processMinimum{Level::debug};

bool passesFilter(Level level) {
  return level != Level::disabled && level >= loggerMinimum.load(std::memory_order_relaxed) &&
         level >= processMinimum.load(std::memory_order_relaxed);
}

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

Event::Event(Level level, bool enabled) : level_(level), enabled_(enabled) {}

Event::Event(Event&& other) noexcept
    : level_(other.level_), enabled_(other.enabled_), fields_(std::move(other.fields_)) {
  other.enabled_ = false;
}

Event::~Event() = default;

Event& Event::Str(std::string_view name, std::string_view value) {
  if (enabled_) fields_.push_back({std::string(name), std::string(value)});
  return *this;
}

Event& Event::Strs(std::string_view name, const std::vector<std::string>& values) {
  if (enabled_) fields_.push_back({std::string(name), values});
  return *this;
}

Event& Event::Err(const platform::MaybeError& error) {
  if (!error.ok()) Str("error", error->message());
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled_) return;
  enabled_ = false;
  std::string line = consoleLine(level_, message, std::move(fields_), localNow());
  platform::output::StderrLock lock;
  if (auto failure = lock.write(line); !failure.ok()) {
    // The line is lost; say so once, and ignore a failure of this write too.
    (void)lock.write("console_log: could not write event: " + failure->message() + "\n");
  }
  // A fatal line is the last output: end while still holding the lock, and at once, without
  // running destructors under other threads.
  if (level_ == Level::fatal) std::_Exit(1);
}

void ConsoleLog::Configure() {
  loggerMinimum.store(Level::debug);
  processMinimum.store(Level::debug);
}

Event ConsoleLog::Debug() { return At(Level::debug); }
Event ConsoleLog::Info() { return At(Level::info); }
Event ConsoleLog::Error() { return At(Level::error); }
Event ConsoleLog::Fatal() { return At(Level::fatal); }

Event ConsoleLog::At(Level level) { return Event(level, passesFilter(level)); }

}  // namespace console_log
