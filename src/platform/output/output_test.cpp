/*
 * Runs writeStderr with descriptor 2 pointed at a temporary file, at a pipe or at nothing, and
 * compares what arrives with what was sent. Descriptor 2 belongs to the whole process, so each
 * test keeps a duplicate of the original and puts it back with dup2 before it ends. The fixture
 * does this in SetUp and TearDown; the other tests do it by hand, before their checks on the
 * result. The pipe tests need a second thread, because a line larger than the pipe holds blocks
 * its writer until someone reads.
 */
#include "platform/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Points standard error at a fresh temporary file for the test's lifetime.
class WriteStderrToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Descriptor 2 and file_ now share one open file and therefore one offset, which is why
    // written() has to rewind before it reads.
    ASSERT_EQ(dup2(fileno(file_), STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  // Moves the offset that descriptor 2 writes at, so call it only when the writers have finished.
  std::string written() {
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST_F(WriteStderrToFile, WritesTheWholeLine) {
  EXPECT_TRUE(platform::output::writeStderr("one line\n").ok());
  EXPECT_TRUE(platform::output::writeStderr("").ok());
  EXPECT_EQ(written(), "one line\n");
}

// Each thread repeats a single letter, so a line broken up by another thread shows as a letter
// that differs from the line's first one. The order of the lines is left open.
TEST_F(WriteStderrToFile, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string line(5000, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < kLines; ++i) (void)platform::output::writeStderr(line);
    });
  }
  for (auto& thread : threads) thread.join();
  std::string text = written();
  // 8 threads * 200 lines * 5001 bytes is 8,001,600. The loop below relies on whole 5001-byte
  // steps, so a wrong total ends the test here.
  ASSERT_EQ(text.size(), std::size_t{kThreads * kLines * 5001});
  for (std::size_t start = 0; start < text.size(); start += 5001) {
    std::string line = text.substr(start, 5001);
    EXPECT_EQ(line, std::string(5000, line[0]) + '\n') << "line at " << start;
  }
}

TEST(WriteStderr, LargeLineThroughAPipeArrivesWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // Leaves descriptor 2 as the only write end. With this one still open the reader would never see
  // the end of the pipe and join() would hang.
  close(fds[1]);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  // 1,048,576 bytes, far above the 65,536 a Linux pipe holds by default, so the write cannot
  // finish unless the reader is already draining it.
  std::string line(1 << 20, 'x');
  auto error = platform::output::writeStderr(line);
  dup2(saved, STDERR_FILENO);  // closes the last write end, so the reader ends
  close(saved);
  // The reader appends to received without a lock; it may be compared only after the join.
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(error.ok());
  EXPECT_EQ(received, line);
}

TEST(WriteStderr, InterruptedWritesAreContinuedToTheEnd) {
  // A handler without SA_RESTART makes a blocked write return early: short or EINTR.
  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  // Must be in place before the first pthread_kill, since the default action of SIGUSR1 ends the
  // process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  // 4,194,304 bytes taken at most 16,384 at a time need at least 256 reads, and a signal is sent
  // before each of them.
  const std::string line(4 << 20, 'y');
  std::atomic<bool> done{false};
  platform::MaybeError error;
  std::thread writer([&] {
    error = platform::output::writeStderr(line);
    done = true;
  });
  std::string received;
  char buffer[16384];
  // The writer is joined only after this loop, so its handle stays valid even when it finishes
  // between the check and the signal.
  while (!done) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    pollfd readable{fds[0], POLLIN, 0};
    // A timeout of 10 ms or a failed poll leads back to the check of done, so the loop cannot
    // block in read once the writer has stopped.
    if (poll(&readable, 1, 10) <= 0) continue;
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) received.append(buffer, n);
  }
  writer.join();
  dup2(saved, STDERR_FILENO);  // closes the last write end, so the reads below end
  close(saved);
  // The writer is done as soon as its last bytes are in the pipe, so some may still be waiting
  // there.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  close(fds[0]);
  // Comes after the join: no signal can then reach the writer under the earlier action.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(error.ok());
  EXPECT_EQ(received.size(), line.size());
  EXPECT_EQ(received, line);
}

TEST(WriteStderr, ClosedStandardErrorGivesTheSystemsErrorText) {
  int saved = dup(STDERR_FILENO);
  close(STDERR_FILENO);
  auto error = platform::output::writeStderr("lost\n");
  // Restored before the assertion, because a failing ASSERT returns from the test at once.
  dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->message(), "Bad file descriptor");
}

}  // namespace
