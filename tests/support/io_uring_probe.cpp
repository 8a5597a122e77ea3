// Test program: prints what the io_uring system calls give it (see io_uring_calls.h), so
// that a test can see them through a launcher.
#include <cstdio>

#include "io_uring_calls.h"

int main() {
  std::fputs(testsupport::ioUringCallResults().c_str(), stdout);
  return 0;
}
