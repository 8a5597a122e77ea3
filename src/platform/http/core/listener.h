// Listening sockets: the listen address rules, the backlog, and the options every accepted
// socket gets.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/fd/descriptor.h"

namespace http {

struct HostPort {
  std::string host;  // without brackets; empty means every interface
  std::string port;  // a decimal number or a service name; "0" when empty
  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", "[v6]:port" or ":port". Returns an error for text without a port
// separator, an unbracketed host holding ":", a bracket out of place, or a port that is
// neither a decimal number from 0 to 65535 nor a service name.
platform::Result<HostPort> splitHostPort(std::string_view addr);

// Returns the listen backlog: the number in the file at `path` (the system's maximum),
// 128 when it is 0 or cannot be read, at most 65535.
int listenBacklog(const char* path = "/proc/sys/net/core/somaxconn");

// Opens a TCP socket listening on addr with address reuse and returns the owner of its
// descriptor. An empty addr means ":http". An empty host listens on every IPv4 and IPv6
// interface; a host name listens on its first IPv4 address, or its first address when it has
// none. Errors carry the resolver's or the operating system's text.
platform::Result<platform::Descriptor> openListener(std::string_view addr);

// Returns the address as "ip:port", an IPv6 address in brackets.
std::string addressText(const sockaddr* address);

}  // namespace http
