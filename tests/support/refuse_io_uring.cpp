// Test launcher: runs a program under a seccomp filter that fails io_uring_setup,
// io_uring_enter and io_uring_register with EPERM, as a container runtime's default profile
// or a service unit's system-call filter does; every other call is allowed.
//   refuse_io_uring PROGRAM [ARG...]
// The filter stays on the program and every child it makes. A call made under another
// architecture's numbering than this build's ends the process, since its numbers are not
// the ones checked.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_io_uring knows the audit architecture of x86-64 and AArch64 only"
#endif

constexpr sock_filter statement(unsigned short code, unsigned k) {
  return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jumpIfEqual(unsigned k, unsigned char ifEqual, unsigned char otherwise) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, ifEqual, otherwise, k};
}

bool installFilter() {
  sock_filter program[] = {
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    jumpIfEqual(kArch, 1, 0),
    statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    // x32 calls share the architecture and differ by this bit only.
    statement(BPF_ALU | BPF_AND | BPF_K, ~unsigned{__X32_SYSCALL_BIT}),
#endif
    jumpIfEqual(__NR_io_uring_setup, 3, 0),
    jumpIfEqual(__NR_io_uring_enter, 2, 0),
    jumpIfEqual(__NR_io_uring_register, 1, 0),
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without new privileges an unprivileged process may install a filter.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  if (!installFilter()) {
    std::fprintf(stderr, "%s: cannot install the seccomp filter: %s\n", argv[0],
                 std::strerror(errno));
    return 126;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
