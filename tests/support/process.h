// Test support: runs the sunny binary as a child process in a working directory of the
// test's choosing, with standard error captured, on a loopback port of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the relative path, creating parent directories.
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Returns a TCP port of 127.0.0.1 that nothing had bound a moment ago, outside the kernel's
// ephemeral range so that no client's source port takes it. Another process may still bind it
// first: Sunny below starts again on another port then.
int freePort();

// Returns true iff the process `pid` holds a TCP socket listening on `port` (IPv4 or IPv6).
bool listensOn(pid_t pid, int port);

// Where a child's standard output and standard error go.
enum class Output {
  captured,   // each to a pipe that the Child reads
  goneReader  // both to one pipe whose reader has closed it, as in `2>&1 | head -c 0`
};

// A running child process; killed (SIGKILL) and reaped on destruction if still running.
class Child {
 public:
  // Starts `binary` with `args` in `cwd`; `env` entries are added to (or replace) the
  // inherited environment, an empty value removes the variable.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::filesystem::path& cwd, const std::map<std::string, std::string>& env = {},
        Output output = Output::captured);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child.
  void signal(int sig) const;
  // Waits up to `limit` for the child to end; returns its exit status, or -1 on time-out.
  // A child ended by a signal gives 128 + the signal number.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until standard error holds `needle` or the child ends or `limit` passes.
  bool waitForStderr(const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything read from standard error (and standard output) so far.
  std::string stderrText();
  std::string stdoutText();

 private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  int status_ = -1;
  std::string err_;
  std::string out_;
};

// How to start sunny: `launcher` `binary` `args` (Sunny below puts -httpAddr 127.0.0.1:PORT
// before `args`).
struct SunnyCommand {
  std::string binary;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // as for Child
  Output output = Output::captured;
  std::vector<std::string> launcher;  // goes before the binary, e.g. prlimit and its options
};

// Returns the command that starts `binary` in `cwd` with `args`, everything else as default.
SunnyCommand sunnyCommand(std::string binary, std::filesystem::path cwd,
                          std::vector<std::string> args = {});

// Starts `command` with `firstArgs` before its own arguments. Every test start of sunny goes
// through here.
std::unique_ptr<Child> launchSunny(const SunnyCommand& command,
                                   const std::vector<std::string>& firstArgs = {});

// A sunny process listening on a port of freePort()'s; started on construction, killed and
// reaped on destruction if still running. port() and child() may change in serving().
class Sunny {
 public:
  explicit Sunny(SunnyCommand command);
  Sunny(const Sunny&) = delete;
  Sunny& operator=(const Sunny&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  Child& child() { return *child_; }
  // Returns true once the server provably serves on port(): its "serving HTTP" line is out
  // (when standard error is captured), the listening socket on port() is among its own
  // descriptors, a connection to it is accepted and the process still runs afterwards. A
  // server that ends with status 1 after its serving line found the port taken after it was
  // chosen: it is started again on another port, a few times, and only the last start's
  // output is kept. Returns false when the server ended otherwise or `limit` passed.
  bool serving(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  enum class Start { listening, portTaken, failed };
  void start();
  Start awaitListener(std::chrono::steady_clock::time_point end);
  SunnyCommand command_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace testsupport
