// The plain logger's line format, its one write, and the panic line.
#include "platform/http/core/plain_log.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/output/output.h"

namespace http {
namespace {

std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 ? name.get() : type->name();
  }
}

// The stack of the calling thread, one frame a line.
std::string stackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string trace;
  for (int i = 0; symbols && i < count; ++i) trace.append(symbols.get()[i]).push_back('\n');
  return trace;
}

}  // namespace

std::string plainLogLine(std::time_t t, std::string_view message) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void plainLog(std::string_view message) {
  (void)platform::output::writeStderr(plainLogLine(std::time(nullptr), message));
}

void logPanic(std::string_view peer) {
  std::string line("http: panic serving ");
  line.append(peer).append(": ").append(describeCurrentException()).append("\n");
  plainLog(line.append(stackTrace()));
}

}  // namespace http
