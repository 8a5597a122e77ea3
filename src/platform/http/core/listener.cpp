// Listen address resolution and socket set-up.
#include "platform/http/core/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace http {
namespace {

constexpr int kKeepAliveSeconds = 180;

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

platform::Result<AddrInfoList> resolve(const char* host, const std::string& port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = host == nullptr ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host, port.c_str(), &hints, &list);
  if (rc != 0)
    return platform::Error(rc == EAI_SYSTEM ? platform::systemErrorText(errno) : gai_strerror(rc));
  return AddrInfoList(list);
}

// Switches on TCP keep-alive (180 s idle time, 180 s probe interval) and TCP_NODELAY on a
// listening socket; the sockets it accepts inherit them. Failures are ignored: connections
// are served as they are.
void tuneForAccepted(int fd) {
  int on = 1;
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Whether an IPv6 socket also takes IPv4 connections (IPV6_V6ONLY off).
enum class DualStack { off, on };

// Binds a new socket to the address and listens. On failure errno is kept for the caller.
platform::Result<platform::Descriptor> bindAndListen(const addrinfo& address, DualStack dualStack) {
  platform::Descriptor listening(
      ::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!listening.valid()) return platform::Error(platform::systemErrorText(errno));
  const int fd = listening.get();
  int on = 1;
  int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack == DualStack::on) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  tuneForAccepted(fd);
  if (::bind(fd, address.ai_addr, address.ai_addrlen) != 0 || ::listen(fd, listenBacklog()) != 0) {
    // The socket closes as it goes, errno kept for the caller.
    return platform::Error(platform::systemErrorText(errno));
  }
  return listening;
}

platform::Result<platform::Descriptor> listenEverywhere(const std::string& port) {
  auto v6 = resolve(nullptr, port, AF_INET6);
  if (!v6.ok()) return v6.error();
  auto listener = bindAndListen(**v6, DualStack::on);
  if (listener.ok() || errno != EAFNOSUPPORT) return listener;
  auto v4 = resolve(nullptr, port, AF_INET);
  if (!v4.ok()) return v4.error();
  return bindAndListen(**v4, DualStack::off);
}

// Returns true iff port is a decimal number from 0 to 65535, or has the form of a service
// name (letters, digits and hyphens, at least one letter). Anything else would reach the
// resolver, which reads a sign, spaces or a number past 65535 and wraps it into some port.
bool isPortText(std::string_view port) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (std::all_of(port.begin(), port.end(), isDigit)) {
    std::size_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::size_t>(c - '0');
      if (value > 65535) return false;
    }
    return true;
  }
  return std::any_of(port.begin(), port.end(), isLetter) &&
         std::all_of(port.begin(), port.end(),
                     [&](char c) { return isLetter(c) || isDigit(c) || c == '-'; });
}

}  // namespace

platform::Result<HostPort> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return platform::Error("address " + std::string(addr) + ": " + std::string(why));
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  if (!isPortText(port)) return fail("invalid port");
  return HostPort{std::string(host), port.empty() ? "0" : std::string(port)};
}

int listenBacklog(const char* path) {
  constexpr long kDefault = 128;
  constexpr long kMaximum = 65535;
  long value = 0;
  std::ifstream file(path);
  if (!(file >> value) || value <= 0) return kDefault;
  return static_cast<int>(std::min(value, kMaximum));
}

platform::Result<platform::Descriptor> openListener(std::string_view addr) {
  auto split = splitHostPort(addr.empty() ? std::string_view(":http") : addr);
  if (!split.ok()) return split.error();
  if (split->host.empty()) return listenEverywhere(split->port);
  auto list = resolve(split->host.c_str(), split->port, AF_UNSPEC);
  if (!list.ok()) return list.error();
  const addrinfo* chosen = list->get();
  for (const addrinfo* a = chosen; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  return bindAndListen(*chosen, DualStack::off);
}

std::string addressText(const sockaddr* address) {
  // Built by appending: GCC 12 takes string concatenations here for overlapping copies.
  char ip[INET6_ADDRSTRLEN] = "";
  std::string text;
  in_port_t port = 0;
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // An IPv4 peer of a dual-stack listener is shown as the IPv4 address it is.
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], ip, sizeof ip);
      text.append(ip);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
      text.append("[").append(ip).append("]");
    }
    port = v6->sin6_port;
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    text.append(ip);
    port = v4->sin_port;
  }
  return text.append(":").append(std::to_string(ntohs(port)));
}

}  // namespace http
