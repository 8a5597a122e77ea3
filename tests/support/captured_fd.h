// Test support: captures what the process writes to one of its descriptors (standard output
// or standard error), for tests of code that logs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

// Captures the descriptor from construction until text() or destruction.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    restore();
    std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Puts the descriptor back and returns everything written to it during the capture.
  std::string text() {
    restore();
    std::string captured;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) captured.push_back(static_cast<char>(c));
    return captured;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace testsupport
