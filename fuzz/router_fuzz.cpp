// Fuzzes the router with request targets of every form. The handler only ever sees
// canonical paths; a redirect carries a Location whose own request reaches the handler at
// once (no redirect loop), with the same cleaned path and the query exactly as received.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/http/wire/request_reader.h"
#include "platform/path/path.h"
#include "platform/router/router.h"
#include "recording_writer.h"

namespace {

using fuzz::require;

using testsupport::RecordingWriter;

struct Routed {
  RecordingWriter writer;
  bool handled = false;
  std::string handledPath;
};

// Routes requests through one catch-all handler that records into the Routed of the running call.
// The handler captures this, so a copied or moved Harness would still record through the original
// object.
class Harness {
 public:
  Harness() {
    router_.handlePrefix("/", [this](http::ResponseWriter&, const http::Request& r) {
      current_->handled = true;
      current_->handledPath = r.path;
    });
  }

  void route(const http::Request& r, Routed& out) {
    // The handler dereferences current_ unchecked, so it must be set before routing. On a redirect
    // the handler does not run and out.handled stays false.
    current_ = &out;
    router_(out.writer, r);
    current_ = nullptr;
  }

 private:
  router::Router router_;
  Routed* current_ = nullptr;
};

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT", "OPTIONS", "DELETE"};

void checkRedirect(Harness& harness, const http::Request& r, const Routed& first) {
  require(first.writer.status == 301, "a non-canonical path was not redirected");
  require(first.writer.body.empty(), "a redirect has a body");
  std::string_view location = first.writer.headers.get("Location");
  require(!location.empty(), "a redirect without Location");
  // For a CONNECT to a.example:443 the Location must be "//a.example:443/"; it is not routed
  // again.
  if (r.form == http::TargetForm::authority) {
    require(location == "//" + r.host + "/", "a CONNECT redirect not to //host:port/");
    return;
  }
  http::Request again;
  again.method = r.method;
  again.target = std::string(location);
  require(http::parseTarget(again), "the Location is not a valid request target");
  // cleanRooted keeps a trailing slash, so "/a/../b/" must lead to "/b/", not "/b".
  require(again.path == platform::path::cleanRooted(r.path), "the Location has another path");
  // Comparing hasQuery too tells a bare "?" from no query, since rawQuery can be empty in both.
  require(again.hasQuery == r.hasQuery && again.rawQuery == r.rawQuery,
          "the Location changed the query");
  require(again.scheme == r.scheme && again.host == r.host, "the Location changed scheme or host");
  // A fresh record, so that nothing left from the first routing can satisfy the check.
  Routed second;
  harness.route(again, second);
  require(second.handled, "the Location is redirected again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once, since the route needs registering only once; results of each input live in its own
  // Routed.
  static Harness harness;
  fuzz::FuzzInput input(data, size);
  http::Request r;
  // The first byte picks the method: 7 gives 7 % 6 = 1, HEAD. An empty input yields 0, so GET.
  r.method = kMethods[input.byte() % std::size(kMethods)];
  r.target = std::string(input.rest());
  if (!http::parseTarget(r)) return 0;
  Routed first;
  harness.route(r, first);
  if (first.handled) {
    require(first.handledPath == platform::path::cleanRooted(r.path),
            "the handler saw a path that is not canonical");
    // The handler itself sets no status, so anything but 0 here came from the router.
    require(first.writer.status == 0, "the router set a status before a handled request");
  } else {
    checkRedirect(harness, r, first);
  }
  return 0;
}
