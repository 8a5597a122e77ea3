// Test support: runs the sunny binary as a child process in a working directory of the
// test's choosing, with standard error captured, and talks raw HTTP to it on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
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

// Returns a TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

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

// Opens a TCP connection to 127.0.0.1:port; returns the descriptor or -1.
int connectTo(int port);
// Retries connectTo until it succeeds or `limit` passes; returns the descriptor or -1.
int connectWhenReady(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Sends all bytes; returns false on failure.
bool sendAll(int fd, const std::string& bytes);
// Reads until the peer closes or `limit` passes.
std::string readUntilClose(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads until the peer ends the connection or `limit` passes, appending what comes to `bytes`.
// Returns 0 for a clean end, the errno of the read that failed (ECONNRESET for a reset), or
// ETIMEDOUT when `limit` passed first.
int readToTheEnd(int fd, std::string& bytes,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// One parsed HTTP/1.x response.
struct Response {
  std::string statusLine;
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool complete = false;
};

// Reads one response (Content-Length, chunked or close-delimited) from a connection; bytes
// past it stay in `pending` for the next call. `head` says the request was HEAD.
Response readResponse(int fd, std::string& pending, bool head = false,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends one request on a new connection and reads its response.
Response request(int port, const std::string& rawRequest, bool head = false);

}  // namespace testsupport
