// The whole program as users run it: start-up lines, exit statuses, the environment file,
// the tag store file and how a stop leaves it, the orderly stop on signals, and what it meets
// in the wild: a front end hundreds of directories deep, a log reader that has gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/sql/sql_testing.h"
#include "process.h"
#include "raw_http.h"

namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;

const std::string kTime = "\x1b\\[90m(1[0-2]|[1-9]):[0-5][0-9][AP]M\x1b\\[0m ";
const std::string kDebugPrefix = kTime + "\x1b\\[33mDBG\x1b\\[0m created asset box ";

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An environment file of 484 bytes whose thirty values each double the one before: they
// would expand to gigabytes (kept in the fuzz corpus).
std::string doublingValues() { return readFile(DOUBLING_ENV_FILE); }

// Starts sunny in `dir` with exactly the given arguments.
std::unique_ptr<testsupport::Child> launchIn(const TempDir& dir, std::vector<std::string> args) {
  return testsupport::launchSunny(testsupport::sunnyCommand(SUNNY_BINARY, dir.path(), args));
}

// Starts sunny in `dir` on a loopback port of its own with the given extra arguments.
// Its serving() is true once the listener accepts connections: only then do stop signals
// start the orderly stop instead of ending the process at once.
testsupport::Sunny startSunny(const TempDir& dir, std::vector<std::string> extra = {},
                              std::map<std::string, std::string> env = {},
                              testsupport::Output output = testsupport::Output::captured) {
  auto command = testsupport::sunnyCommand(SUNNY_BINARY, dir.path(), std::move(extra));
  command.env = std::move(env);
  command.output = output;
  return testsupport::Sunny(std::move(command));
}

TEST(Startup, LogsTheFileListThenServesAndStopsWithStatusZeroOnEachStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    dir.write("frontend/dist/index.html", "<!doctype html><p>hi</p>");
    dir.write("frontend/dist/app.js", "console.log(1)");
    testsupport::Sunny s = startSunny(dir);
    ASSERT_TRUE(s.serving()) << s.child().stderrText();
    auto r = testsupport::request(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html><p>hi</p>");
    s.child().signal(sig);
    EXPECT_EQ(s.child().wait(), 0);
    std::string addr = "127.0.0.1:" + std::to_string(s.port());
    std::regex lines(
        kDebugPrefix + escapeRegex("\x1b[36mdirlist=\x1b[0m[\"app.js\",\"index.html\"]\n") + kTime +
        escapeRegex("\x1b[32mINF\x1b[0m serving HTTP \x1b[36maddr=\x1b[0mhttp://" + addr + "\n"));
    EXPECT_TRUE(std::regex_match(s.child().stderrText(), lines)) << s.child().stderrText();
  }
}

TEST(Startup, DatabaseInAMissingDirectoryIsFatalBeforeServing) {
  TempDir dir;
  testsupport::Sunny s = startSunny(dir, {"-db", "missing/dir/sunny.db"});
  EXPECT_EQ(s.child().wait(), 1);
  std::string err = s.child().stderrText();
  std::regex expected(
      kDebugPrefix + ".*\n" + kTime +
      escapeRegex("\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m could not create database "
                  "\x1b[31merror=\x1b[0m\x1b[31m\"unable to open database file\"\x1b[0m\n"));
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(Startup, ListenAddressInUseEndsWithStatusOneAfterTheServingLine) {
  TempDir dir;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto c = launchIn(dir, {"-httpAddr", addr});
  EXPECT_EQ(c->wait(), 1);
  std::string err = c->stderrText();
  EXPECT_TRUE(err.ends_with("serving HTTP \x1b[36maddr=\x1b[0mhttp://" + addr + "\n")) << err;
  close(fd);
}

// A port past 65535 or with a sign is an address that cannot be used, not another port.
TEST(Startup, PortThatIsNeitherANumberUpTo65535NorAServiceEndsWithStatusOne) {
  for (const char* port : {"99999", "65536", "4294985304", "-1", "+80", "0x50"}) {
    TempDir dir;
    std::string addr = std::string("127.0.0.1:") + port;
    auto c = launchIn(dir, {"-httpAddr", addr});
    EXPECT_EQ(c->wait(), 1) << port;
    std::string err = c->stderrText();
    EXPECT_TRUE(err.ends_with("serving HTTP \x1b[36maddr=\x1b[0mhttp://" + addr + "\n")) << err;
  }
}

TEST(Startup, HelpPrintsUsageOnlyAndTouchesNothing) {
  TempDir dir;
  auto c = launchIn(dir, {"-h"});
  EXPECT_EQ(c->wait(), 2);
  EXPECT_TRUE(c->stderrText().starts_with("Usage of " SUNNY_BINARY ":\n  -db string\n"))
      << c->stderrText();
  EXPECT_EQ(c->stdoutText(), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Startup, SecondStartLeavesTheDatabaseFileUnchanged) {
  TempDir dir;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    testsupport::Sunny s = startSunny(dir);
    ASSERT_TRUE(s.serving()) << s.child().stderrText();
    s.child().signal(SIGTERM);
    ASSERT_EQ(s.child().wait(), 0);
    std::string bytes = readFile(dir.path() / "sunny.db");
    ASSERT_FALSE(bytes.empty());
    if (run == 0)
      first = bytes;
    else
      EXPECT_EQ(bytes, first);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "sunny.db-journal"));
}

// A stop leaves the database as SQLite leaves a closed one: a write-ahead log is checkpointed
// into the main file and removed, so that the main file alone holds the schema. A read-only
// start then serves from it, whichever journal mode made it.
TEST(Startup, StopLeavesTheDatabaseWholeInItsMainFileForAReadOnlyStart) {
  for (const std::string options : {"", "?_journal_mode=WAL"}) {
    SCOPED_TRACE(options);
    TempDir dir;
    for (const std::string& dsn : {"sunny.db" + options, std::string("file:sunny.db?mode=ro")}) {
      testsupport::Sunny s = startSunny(dir, {"-db", dsn});
      ASSERT_TRUE(s.serving()) << dsn << ": " << s.child().stderrText();
      s.child().signal(SIGTERM);
      ASSERT_EQ(s.child().wait(), 0) << dsn;
      if (dsn.starts_with("file:")) break;
      EXPECT_EQ(sql::testing::entries(dir.path()), std::vector<std::string>{"sunny.db"});
      TempDir copy;
      fs::copy_file(dir.path() / "sunny.db", copy.path() / "sunny.db");
      auto alone = sql::testing::openRaw((copy.path() / "sunny.db").string());
      sql::testing::execRaw(alone.get(), "select count(*) from tags");
    }
  }
}

// A front-end root that is a file makes the box write its error line on standard output,
// whose form follows SUNNY_ENV: that shows whether the environment file was loaded.
TEST(Startup, EnvironmentFileIsLoadedWholeOrNotAtAll) {
  struct Case {
    std::string envFile;
    bool plain;
  };
  const Case cases[] = {
      {"SUNNY_ENV=production\n", true},
      {"export SUNNY_ENV='production' # deploy\n", true},
      {"SUNNY_ENV=production\nthis line has no separator\n", false},
      {"SUNNY_ENV=production\nLONG=" + std::string(70000, 'x') + "\n", false},
      {"SUNNY_ENV=production\n" + doublingValues(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("frontend/dist", "not a directory");
    if (!c.envFile.empty()) dir.write(".env", c.envFile);
    testsupport::Sunny s = startSunny(dir, {}, {{"SUNNY_ENV", ""}});
    ASSERT_TRUE(s.serving()) << s.child().stderrText();
    s.child().signal(SIGTERM);
    ASSERT_EQ(s.child().wait(), 0);
    std::string out = s.child().stdoutText();
    std::string root = (dir.path() / "frontend/dist").string();
    std::string msg = "[" + root + "] error walking cannot Walk non-directory: " + root;
    if (c.plain) {
      EXPECT_TRUE(std::regex_match(
          out, std::regex("level=error time=\"[-0-9T:+Z]+\" msg=\"" + escapeRegex(msg) + "\"\n")))
          << c.envFile << "\n"
          << out;
    } else {
      EXPECT_TRUE(std::regex_match(out, std::regex(escapeRegex("\x1b[31mERRO\x1b[0m[") +
                                                   "[-0-9T:+Z]+\\] " + escapeRegex(msg) + "\n")))
          << c.envFile << "\n"
          << out;
    }
    EXPECT_NE(s.child().stderrText().find("dirlist=\x1b[0m[]"), std::string::npos);
  }
}

// Whatever stands where the environment file should be, the usage comes at once.
TEST(Startup, HelpIsPromptWhateverStandsInPlaceOfTheEnvironmentFile) {
  for (const std::string kind : {"fifo", "link to /dev/zero", "doubling values"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const fs::path env = dir.path() / ".env";
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(env.c_str(), 0600), 0);
    } else if (kind == "link to /dev/zero") {
      fs::create_symlink("/dev/zero", env);
    } else {
      dir.write(".env", doublingValues());
    }
    auto c = launchIn(dir, {"-h"});
    EXPECT_EQ(c->wait(std::chrono::seconds(10)), 2);
    EXPECT_TRUE(c->stderrText().starts_with("Usage of " SUNNY_BINARY ":\n")) << c->stderrText();
  }
}

// Far deeper than an event loop thread's stack would allow a walk that recursed per level.
TEST(Startup, TreeFiveHundredDeepIsListedAndServed) {
  TempDir dir;
  std::string deep;
  for (int level = 0; level < 500; ++level) deep += "/d";
  dir.write("frontend/dist" + deep + "/index.html", "bottom");
  testsupport::Sunny s = startSunny(dir);
  ASSERT_TRUE(s.serving()) << s.child().stderrText();
  EXPECT_NE(s.child().stderrText().find("[\"" + deep.substr(1) + "/index.html\"]"),
            std::string::npos);
  for (const std::string& target : {deep + "/", deep, deep + "/index.html"}) {
    auto r = testsupport::request(s.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200) << target.size();
    EXPECT_EQ(r.body, "bottom");
  }
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);
  EXPECT_EQ(s.child().stdoutText(), "");
}

// A front-end file that the server's user may not read is found but cannot be served: a
// request for it, by its name or as the root's index.html, is answered 404 and logged with
// the open's reason. Root reads every file, so a test run as root serves as nobody.
TEST(Startup, FileTheServerMayNotReadIsNotFoundAndLogged) {
  const char* dropPrivileges = "/usr/bin/setpriv";
  if (geteuid() == 0 && access(dropPrivileges, X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir dir;
  dir.write("frontend/dist/app.js", "console.log(1)");
  dir.write("frontend/dist/index.html", "<p>home");
  dir.write("frontend/dist/secret.txt", "secret");
  const fs::path root = dir.path() / "frontend/dist";
  for (const char* name : {"index.html", "secret.txt"}) {
    fs::permissions(root / name, fs::perms::none);
  }
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  auto command = testsupport::sunnyCommand(SUNNY_BINARY, dir.path(), {"-db", ":memory:"});
  if (geteuid() == 0) {
    command.launcher = {dropPrivileges, "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  testsupport::Sunny s(std::move(command));
  ASSERT_TRUE(s.serving()) << s.child().stderrText();
  const std::pair<std::string, std::string> cases[] = {{"/secret.txt", "secret.txt"},
                                                       {"/", "index.html"}};
  for (const auto& [target, name] : cases) {
    SCOPED_TRACE(target);
    const std::string before = s.child().stderrText();
    auto r = testsupport::request(s.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    const std::string line =
        "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m Error finding file \x1b[31merror=\x1b[0m\x1b[31m\"open " +
        (root / name).string() + ": Permission denied\"\x1b[0m\n";
    ASSERT_TRUE(s.child().waitForStderr(line, std::chrono::seconds(10))) << s.child().stderrText();
    EXPECT_TRUE(std::regex_match(s.child().stderrText().substr(before.size()),
                                 std::regex(kTime + escapeRegex(line))));
  }
  auto r = testsupport::request(s.port(), "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.body, "console.log(1)");
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);
}

// As under `sunny 2>&1 | head -c 0`: every line the server writes meets a pipe without a
// reader: the log lines on standard error, and the box error line on standard output, at
// start-up and again when the first request lists the box for its directories.
TEST(Startup, LogReaderThatHasGoneLosesTheLinesAndTheServerGoesOn) {
  TempDir dir;
  dir.write("frontend/dist/index.html", "<p>still here");
  fs::create_symlink("nowhere", dir.path() / "frontend/dist/dangling");  // the box error line
  testsupport::Sunny s = startSunny(dir, {}, {}, testsupport::Output::goneReader);
  ASSERT_TRUE(s.serving());
  for (const std::string target : {"/", "/docs/", "/index.html"}) {
    auto r = testsupport::request(s.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, target == "/docs/" ? 404 : 200) << target;
  }
  s.child().signal(SIGTERM);
  EXPECT_EQ(s.child().wait(), 0);
}

// Returns a duplicate of the descriptor by which process `pid` listens on `port`, or -1 when
// it cannot be taken (the system may forbid it).
int takeListener(pid_t pid, int port) {
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int found = -1;
  for (int fd = 0; fd < 1024 && found < 0; ++fd) {
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
    if (copy < 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        getsockname(copy, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ntohs(address.sin_port) == port) {
      found = copy;
    } else {
      close(copy);
    }
  }
  close(process);
  return found;
}

// A listener that stops listening under a running server (as `ss -K` does to it) cannot be
// accepted from again: the failure is logged and the exit status says so, so that a service
// manager restarts the server.
TEST(Startup, ListenerDestroyedWhileServingEndsWithItsErrorAndStatusOne) {
  TempDir dir;
  testsupport::Sunny s = startSunny(dir);
  ASSERT_TRUE(s.serving()) << s.child().stderrText();
  const int listener = takeListener(s.pid(), s.port());
  if (listener < 0) GTEST_SKIP() << "cannot take the server's listener: " << strerror(errno);
  const std::string before = s.child().stderrText();
  ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0);
  close(listener);
  EXPECT_EQ(s.child().wait(), 1);
  const std::string after = s.child().stderrText().substr(before.size());
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: Invalid argument\n)");
  EXPECT_TRUE(std::regex_match(after, line)) << after;
}

TEST(Startup, StopSignalWritesNothingAfterTheServingLine) {
  TempDir dir;
  testsupport::Sunny s = startSunny(dir);
  ASSERT_TRUE(s.serving());
  std::string before = s.child().stderrText();
  s.child().signal(SIGINT);
  s.child().signal(SIGINT);
  EXPECT_EQ(s.child().wait(), 0);
  EXPECT_EQ(s.child().stderrText(), before);
  EXPECT_TRUE(before.ends_with("\n"));
}

}  // namespace
