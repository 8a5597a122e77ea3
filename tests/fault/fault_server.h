// Fault and load tests: a sunny process started in a fresh working directory on a free
// loopback port, whose open descriptors and threads can be counted, plus small client
// helpers that every fault test uses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "raw_http.h"

namespace fault {

// Raises this process's soft open-file limit to its hard limit; returns the soft limit.
long raiseDescriptorLimit();

// Returns the number of entries of a /proc directory, or -1 when it cannot be read.
int countEntries(const std::string& directory);

// Calls `probe` until it returns `want` or `limit` passes; returns the last value seen.
int waitForCount(const std::function<int()>& probe, int want, std::chrono::milliseconds limit);

// Returns what `probe` gives once it has not changed for a second (at most 30 s).
int settledCount(const std::function<int()>& probe);

// The launcher that starts sunny with both open-file limits at `limit` (the server raises its
// soft limit to the hard one, so both are lowered).
std::vector<std::string> withDescriptorLimit(int limit);

// sunny on a loopback port of its own (see testsupport::Sunny), with the probes the fault
// tests use.
class Sunny : public testsupport::Sunny {
 public:
  // Starts sunny in dir (whose frontend/dist the test fills first). `launcher` goes before
  // the binary, e.g. withDescriptorLimit(64).
  explicit Sunny(const testsupport::TempDir& dir, std::vector<std::string> launcher = {});

  // Returns true iff the process has not ended.
  bool running();
  int openDescriptors() const;
  int threads() const;
  // The process's resident memory (VmRSS) in KiB, or -1 when it cannot be read.
  long residentKiB() const;
  // Sends SIGTERM and returns the exit status, or -1 when it did not end within `limit`.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
};

// Client connections that a test holds; each is closed when the set goes, however the test ends.
class ClientSet {
 public:
  ClientSet() = default;
  ~ClientSet() { closeAll(); }
  ClientSet(const ClientSet&) = delete;
  ClientSet& operator=(const ClientSet&) = delete;

  void add(int fd) { fds_.push_back(fd); }
  const std::vector<int>& fds() const { return fds_; }
  std::size_t size() const { return fds_.size(); }
  void closeAll();

 private:
  std::vector<int> fds_;
};

// The request "GET <target>" over HTTP/1.1 with Host, optionally asking to close.
std::string get(const std::string& target, bool close = false);

// Returns the value of a response header (names are lower case), or empty.
std::string header(const testsupport::Response& r, const std::string& name);

// Connects to 127.0.0.1:port and shrinks the socket's receive buffer to `bytes`, so that
// the server's sends wait on the client's reads, and its reads give up after 60 s;
// returns the descriptor or -1.
int connectSlowReader(int port, int bytes);

// Makes blocking reads on fd give up after `limit`, so that no test waits for ever.
void setReceiveTimeout(int fd, std::chrono::seconds limit);

// Closes fd with a reset (SO_LINGER 0) instead of an orderly close.
void resetAndClose(int fd);

}  // namespace fault
