// Test support: what the io_uring system calls give this process, so that a test can tell
// whether a seccomp filter or the kernel refuses them.
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

// Returns one line per io_uring call, "NAME: ok" or "NAME: " and the errno's text. The
// ring that io_uring_setup may make is closed again; enter and register are asked about
// descriptor -1, which the kernel rejects with an error of its own once it lets them in.
inline std::string ioUringCallResults() {
  auto line = [](const char* name, long result) {
    const char* outcome = result >= 0 ? "ok" : std::strerror(errno);  // before errno changes
    return std::string(name) + ": " + outcome + "\n";
  };
  io_uring_params params{};
  const long ring = syscall(__NR_io_uring_setup, 1, &params);
  std::string results = line("io_uring_setup", ring);
  if (ring >= 0) close(static_cast<int>(ring));
  results += line("io_uring_enter", syscall(__NR_io_uring_enter, -1, 0, 0, 0, nullptr, 0));
  results += line("io_uring_register", syscall(__NR_io_uring_register, -1, 0, nullptr, 0));
  return results;
}

}  // namespace testsupport
