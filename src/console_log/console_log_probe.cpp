// Test-only program: logs through ConsoleLog as its first argument says, so that tests can
// watch whole processes (concurrent lines, fatal exits, a failing standard error).
//   many THREADS LINES  each thread logs LINES info lines with a long "pad" field
//   fatal               an info line, a fatal line, then a line that must never appear
//   fatal-under-load    a fatal event while other threads keep logging
//   closed              closes standard error, logs, says "went on" on standard output,
//                       then logs a fatal event
//   too-long            makes standard error a datagram socket that refuses a huge line,
//                       logs one, and copies what arrived there to standard output
//   inert               events that must write nothing, then one debug line
//   broken-pipe         ignores SIGPIPE as sunny does, makes standard error a pipe without a
//                       reader, logs, then says "went on" on standard output
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console_log/console_log.h"

namespace {

using console_log::ConsoleLog;

void many(int threadCount, int lineCount) {
  const std::string pad(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < lineCount; ++i) {
        ConsoleLog::Info()
            .Str("thread", std::to_string(t))
            .Str("seq", std::to_string(i))
            .Str("pad", pad)
            .Msg("line");
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

void fatal() {
  ConsoleLog::Info().Msg("before");
  ConsoleLog::Fatal()
      .Err(platform::Error("unable to open database file"))
      .Msg("could not create database");
  ConsoleLog::Info().Msg("after");
}

void fatalUnderLoad() {
  std::atomic<int> logged{0};
  for (int t = 0; t < 4; ++t) {
    std::thread([&] {
      for (;;) {
        ConsoleLog::Info().Str("pad", std::string(3000, 'x')).Msg("busy");
        ++logged;
      }
    }).detach();
  }
  while (logged < 200) std::this_thread::yield();
  ConsoleLog::Fatal().Msg("last");
}

void closed() {
  close(STDERR_FILENO);
  ConsoleLog::Error().Err(platform::Error("EOF")).Msg("lost");
  std::fputs("went on\n", stdout);
  std::fflush(stdout);
  ConsoleLog::Fatal().Msg("lost too");
}

void tooLong() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) != 0) std::exit(3);
  dup2(ends[0], STDERR_FILENO);
  ConsoleLog::Info().Str("huge", std::string(4 << 20, 'x')).Msg("refused");
  char buffer[4096];
  ssize_t n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
}

void inert() {
  ConsoleLog::At(console_log::Level::disabled).Str("a", "b").Msg("disabled");
  console_log::Event(console_log::Level::fatal, false).Str("a", "b").Msg("inert fatal");
  console_log::Event moved = ConsoleLog::Info();
  console_log::Event taker(std::move(moved));
  moved.Str("a", "b").Msg("moved from");
  ConsoleLog::Debug().Err(std::nullopt).Msg("no error");
}

void brokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (pipe(ends) != 0) std::exit(3);
  close(ends[0]);
  dup2(ends[1], STDERR_FILENO);
  ConsoleLog::Info().Msg("nobody reads this");
  ConsoleLog::Error().Msg("nor this");
  std::fputs("went on\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ConsoleLog::Configure();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "many" && argc == 4) {
    many(std::atoi(argv[2]), std::atoi(argv[3]));
  } else if (mode == "fatal") {
    fatal();
  } else if (mode == "fatal-under-load") {
    fatalUnderLoad();
  } else if (mode == "closed") {
    closed();
  } else if (mode == "too-long") {
    tooLong();
  } else if (mode == "inert") {
    inert();
  } else if (mode == "broken-pipe") {
    brokenPipe();
  } else {
    return 3;
  }
  return 0;
}
