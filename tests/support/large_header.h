// Requests whose header section is just under the server's limit, cut into fields of a chosen
// size: for the tests and the benchmark of what such requests cost while in progress.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// The size of every such request: 1 MiB + 4 KiB less 18 bytes.
inline constexpr std::size_t kLargeHeaderBytes = 1052654;

// "GET /big HTTP/1.1", Host, fields "a:" padded to `fieldBytes` bytes each with their CRLF
// (the last one what is left: a whole field for 4 and 1024), and the empty line:
// kLargeHeaderBytes in all. With 4: 263,156 fields.
inline std::string largeHeaderRequest(std::size_t fieldBytes) {
  std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n";
  std::size_t left = kLargeHeaderBytes - request.size() - 2;
  while (left > 0) {
    const std::size_t line = std::min(fieldBytes, left);
    request.append("a:").append(line - 4, 'x').append("\r\n");
    left -= line;
  }
  return request.append("\r\n");
}

}  // namespace testsupport
