// One connection's request loop, its lingering close, and the panic line for a failure
// that escapes the handler.
#include "platform/http/connection.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/http/plain_log.h"
#include "platform/http/request_reader.h"
#include "platform/http/response.h"
#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;

namespace {

// How long a closing connection keeps reading (and dropping) what the client still sends,
// so that the client reads the last response before it sees the connection end.
constexpr auto kLingerTime = std::chrono::seconds(1);

enum class Ending { close, linger };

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

void lingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Returns false when an Expect field holds anything but "100-continue"; sets
// continueExpected when one holds that.
bool expectationsMet(const Request& req, bool& continueExpected) {
  continueExpected = false;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!equalFold(name, "Expect")) continue;
    if (!equalFold(value, "100-continue")) return false;
    continueExpected = true;
  }
  return true;
}

// Answers one well-formed request. Returns true iff the connection may go on.
bool answer(ConnectionContext& context, const RequestReader& reader, const Request& req,
            Response& response) {
  bool continueExpected = false;
  if (!expectationsMet(req, continueExpected)) {
    response.start(req, false, true);
    response.setStatus(417);
    return response.finish();
  }
  // A client that waits for "100 Continue" before sending its body would wait for ever
  // on a persistent connection: such a connection closes after its response instead.
  bool mayPersist = requestAllowsPersistence(req) && !(continueExpected && reader.bodyPending());
  response.start(req, mayPersist);
  if (!(req.form == TargetForm::asterisk && req.method == "OPTIONS"))
    context.handler(response, req);
  return response.finish();
}

Ending serveRequests(ConnectionContext& context, int fd, const std::string& peer) {
  RequestReader reader(fd);
  Response response(fd, context.keepAlives);
  Request req;
  req.remoteAddr = peer;
  for (;;) {
    ReadResult read = reader.readHeader(req);
    if (read.outcome == ReadOutcome::closed) return Ending::close;
    if (read.outcome != ReadOutcome::ok) {
      return sendAll(fd, readFailureAnswer(read)) ? Ending::linger : Ending::close;
    }
    if (!context.tracker.markActive(fd)) return Ending::close;
    if (!answer(context, reader, req, response)) return Ending::linger;
    if (!reader.discardBody() || !context.tracker.markIdle(fd)) return Ending::close;
  }
}

}  // namespace

void serveConnection(ConnectionContext& context, int fd, const std::string& peer) {
  Ending ending = Ending::close;
  try {
    ending = serveRequests(context, fd, peer);
  } catch (...) {
    plainLog("http: panic serving " + peer + ": " + describeCurrentException() + "\n" +
             stackTrace());
  }
  if (ending == Ending::linger && context.tracker.markIdle(fd)) lingerBeforeClose(fd);
  context.tracker.remove(fd);
  ::close(fd);
}

}  // namespace http
