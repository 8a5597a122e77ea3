// The plain logger: the HTTP server's own rare messages, one line each on standard error
// after a local "YYYY/MM/DD HH:MM:SS " prefix. No levels, no fields.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// Returns the line for `message` at local time t: the prefix, the message, and a final
// line feed unless the message already ends with one.
std::string plainLogLine(std::time_t t, std::string_view message);

// Writes the line for `message` at the current time as one whole write, under the output
// lock the console log shares. A failed write is dropped.
void plainLog(std::string_view message);

// Logs the exception being handled, which escaped the handler serving `peer` ("ip:port"):
// "http: panic serving PEER: WHAT", then the calling thread's stack, one frame a line. Call
// it only inside a catch block.
void logPanic(std::string_view peer);

}  // namespace http
