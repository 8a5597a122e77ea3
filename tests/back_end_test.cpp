// Which kernel interface the running binary serves with: epoll unless SUNNY_IO_URING is "1";
// then io_uring where this process may use it and epoll under a filter that refuses io_uring;
// and the same start-up lines every way.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "platform/http/core/server.h"
#include "process.h"
#include "raw_http.h"

namespace {
namespace fs = std::filesystem;

// The kinds of event interface among the process's descriptors: "eventpoll", "io_uring".
std::set<std::string> eventInterfaces(pid_t pid) {
  std::set<std::string> kinds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    std::error_code gone;  // a descriptor closed since the listing
    const std::string target = fs::read_symlink(it->path(), gone).string();
    for (const char* kind : {"eventpoll", "io_uring"}) {
      if (target == std::string("anon_inode:[") + kind + "]") kinds.insert(kind);
    }
  }
  return kinds;
}

// The start-up lines of a server that served one request and stopped, with the port of its
// address and the clock time of each line masked, and the event interfaces it served with.
struct Served {
  std::string lines;
  std::set<std::string> interfaces;
};

Served serveOnce(std::string ioUringWanted, std::vector<std::string> launcher = {}) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", "<p>hi");
  auto command = testsupport::sunnyCommand(SUNNY_BINARY, dir.path());
  command.env["SUNNY_IO_URING"] = std::move(ioUringWanted);  // empty: unset
  command.launcher = std::move(launcher);
  testsupport::Sunny sunny(std::move(command));
  Served run;
  if (!sunny.serving()) {
    ADD_FAILURE() << sunny.child().stderrText();
    return run;
  }
  EXPECT_EQ(testsupport::request(sunny.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  run.interfaces = eventInterfaces(sunny.pid());
  sunny.child().signal(SIGTERM);
  EXPECT_EQ(sunny.child().wait(), 0);
  const std::regex clock("\\d{1,2}:\\d\\d[AP]M"), port(":" + std::to_string(sunny.port()) + "\n");
  run.lines = std::regex_replace(std::regex_replace(sunny.child().stderrText(), clock, "TIME"),
                                 port, ":PORT\n");
  return run;
}

TEST(BackEnd, EpollServesUnlessIoUringIsAskedForAndAllowedAndTheLinesAreTheSame) {
  // This run may itself put every start behind the launcher (the suite's epoll copy).
  const char* runLauncher = std::getenv(testsupport::kLauncherVariable);
  const bool refusedForTheRun = runLauncher != nullptr && *runLauncher != '\0';
  const bool ioUring = http::ioUringAvailable() && !refusedForTheRun;
  const Served byDefault = serveOnce("");
  EXPECT_EQ(byDefault.interfaces, std::set<std::string>{"eventpoll"});
  EXPECT_NE(byDefault.lines.find("serving HTTP"), std::string::npos) << byDefault.lines;
  for (const char* other : {"0", "yes"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(serveOnce(other).interfaces, std::set<std::string>{"eventpoll"});
  }
  const Served asked = serveOnce("1");
  EXPECT_EQ(asked.interfaces, std::set<std::string>{ioUring ? "io_uring" : "eventpoll"});
  EXPECT_EQ(asked.lines, byDefault.lines);
  const Served refused = serveOnce("1", {REFUSE_IO_URING});
  EXPECT_EQ(refused.interfaces, std::set<std::string>{"eventpoll"});
  EXPECT_EQ(refused.lines, byDefault.lines);
}

}  // namespace
