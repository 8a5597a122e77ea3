// Test support: a ResponseWriter that keeps what a handler or the router did to the response,
// for tests that call handlers directly, without a server.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/api/headers.h"
#include "platform/http/api/response_writer.h"

namespace testsupport {

class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  // Like the server: only the first status set before the first write counts.
  void setStatus(int code) override {
    if (status == 0 && writes == 0) status = code;
  }
  bool write(std::string_view bytes) override {
    ++writes;
    body.append(bytes);
    return true;
  }

  http::Headers headers;
  int status = 0;  // 0: none set, so the server would send 200
  int writes = 0;
  std::string body;
};

}  // namespace testsupport
