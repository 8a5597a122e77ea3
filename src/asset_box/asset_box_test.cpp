#include "asset_box/asset_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captured_fd.h"
#include "platform/fd/descriptor.h"
#include "platform/http/api/turn.h"
#include "process.h"

namespace asset_box {
namespace {

namespace stdfs = std::filesystem;
using testsupport::CapturedFd;
using testsupport::TempDir;
using Names = std::vector<std::string>;

constexpr const char* kCanary = "canary bytes that must never be served";

// Returns what OpenFile gives for the name: the file's content read from its descriptor, or
// nothing when it is not found.
std::optional<std::string> openedContent(const AssetBox& files, std::string_view name) {
  platform::Result<platform::RegularFile> file = files.OpenFile(name);
  if (!file.ok()) return std::nullopt;
  // An empty file works too: the buffer has size 0, pread returns 0, and the two counts agree.
  // Reading at offset 0 leaves the descriptor's own position alone.
  std::string content(file->size(), '\0');
  EXPECT_EQ(::pread(file->get(), content.data(), content.size(), 0),
            static_cast<ssize_t>(content.size()));
  return content;
}

// A box over tmp/dist with a canary file beside the root (tmp/canary.txt).
class BoxTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp_ exists by the time root_ is derived from its
  // path. Declaring root_ first would read an unbuilt TempDir.
  BoxTest() : root_((tmp_.path() / "dist").string()) {
    stdfs::create_directory(root_);
    tmp_.write("canary.txt", kCanary);
  }
  void write(const std::string& name, const std::string& content = "") const {
    tmp_.write("dist/" + name, content);
  }
  void link(const std::string& target, const std::string& name) const {
    stdfs::create_symlink(target, root_ + "/" + name);
  }
  // Each call makes a new box. A test that depends on what a box remembers between calls, such as
  // its directory set, must therefore keep one in a local variable.
  AssetBox box() const { return AssetBox("dist", "frontend/dist", root_); }

  TempDir tmp_;
  const std::string root_;
};

// The expected order is that of whole paths, not of a walk. In ASCII '-' is 0x2D, '.' is 0x2E and
// '/' is 0x2F, so a-b and a.txt come before a/z.txt, although a walk over sorted entries would
// enter directory a first.
TEST_F(BoxTest, ListsRegularFilesInByteOrderWithDotfiles) {
  for (const char* name : {"b.txt", "a/z.txt", "a.txt", ".hidden", "B", "a-b", ".well/x"}) {
    write(name, name);
  }
  // Neither a directory without files nor a pipe may show up in the listing, and neither counts as
  // an error, so the captured output must stay empty.
  stdfs::create_directories(root_ + "/empty/deeper");
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);

  CapturedFd out(STDOUT_FILENO);
  EXPECT_EQ(box().ListFiles(),
            (Names{".hidden", ".well/x", "B", "a-b", "a.txt", "a/z.txt", "b.txt"}));
  EXPECT_EQ(out.text(), "");
}

// A link to a file is left out of the listing, though LookupsByName shows that such a link can
// still be read by name. A linked directory is walked under the link's own name, so app.js is
// listed twice, once for each path that leads to it.
TEST_F(BoxTest, ListingFollowsLinksToDirectoriesOnly) {
  write("real/app.js");
  tmp_.write("outside/lib.js", "");
  link("real/app.js", "file-link.js");
  link("real", "dir-link");
  link(tmp_.path() / "outside", "outside-link");

  CapturedFd out(STDOUT_FILENO);
  EXPECT_EQ(box().ListFiles(), (Names{"dir-link/app.js", "outside-link/lib.js", "real/app.js"}));
  EXPECT_EQ(out.text(), "");
}

// Entries are visited in sorted order: a.txt, m-dangling, n, z.txt. The walk ends at the link, so
// the files already found are returned and n/b.txt and z.txt are missing.
TEST_F(BoxTest, DanglingLinkStopsTheListingWithTheBoxErrorLine) {
  write("a.txt");
  write("n/b.txt");
  link("nowhere", "m-dangling");
  write("z.txt");

  CapturedFd out(STDOUT_FILENO);
  EXPECT_EQ(box().ListFiles(), (Names{"a.txt"}));
  const std::string line = out.text();
  // Captured output is no terminal, so the coloured prefix appears only when SUNNY_ENV is unset or
  // "development". The test needs to run in such an environment.
  EXPECT_TRUE(line.starts_with("\x1b[31mERRO\x1b[0m[")) << line;
  EXPECT_TRUE(line.ends_with("] [" + root_ + "] error walking stat " + root_ +
                             "/m-dangling: No such file or directory\n"))
      << line;
}

TEST_F(BoxTest, RootThatIsAFileListsNothingAndFindsNothing) {
  // The root is replaced before the box is made, so the box has a regular file as its root from
  // the start.
  stdfs::remove(root_);
  tmp_.write("dist", "not a directory");
  const AssetBox files = box();

  CapturedFd out(STDOUT_FILENO);
  EXPECT_EQ(files.ListFiles(), Names{});
  const std::string line = out.text();
  EXPECT_TRUE(
      line.ends_with("] [" + root_ + "] error walking cannot Walk non-directory: " + root_ + "\n"))
      << line;
  EXPECT_FALSE(files.ReadFile("dist").ok());
  EXPECT_FALSE(files.HasFile(""));
}

// A missing root is not an error: the listing is empty and no line is written, unlike a root that
// is a file. The same box then serves the tree once it exists, so a failed lookup must not be
// remembered.
TEST_F(BoxTest, MissingRootIsEmptyUntilItAppears) {
  stdfs::remove(root_);
  const AssetBox files = box();
  CapturedFd out(STDOUT_FILENO);
  EXPECT_EQ(files.ListFiles(), Names{});
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(files.HasFile("index.html"));
  EXPECT_FALSE(files.HasDirectory("/"));

  write("index.html", "late");
  EXPECT_EQ(files.ReadFile("/index.html").value(), "late");
  EXPECT_TRUE(files.HasDirectory("/"));
}

TEST_F(BoxTest, LookupsByName) {
  write("index.html", "<p>home");
  write("css/site.css", "body{}");
  write(".env", "SECRET=1");
  write("empty.txt");
  // Links may lead out of the root, as logo.svg does, because they belong to the tree. What must
  // not lead out is the name itself, which NamesNeverReachFilesOutsideTheRoot checks.
  link("css/site.css", "style-link.css");
  tmp_.write("shared/logo.svg", "<svg/>");
  link(tmp_.path() / "shared/logo.svg", "logo.svg");
  const std::string missing = "stat " + root_ + "/nothing.png: No such file or directory";
  const std::string notDirectory = "stat " + root_ + "/index.html/x: Not a directory";

  struct Case {
    std::string name;
    // An empty string differs from none: empty.txt is found and holds no bytes, while a missing
    // name has no content at all.
    std::optional<std::string> content;  // none: the lookup fails with `error`
    std::string error;
  };
  // Backslashes count as slashes, and repeated slashes and "." elements are dropped. Names of
  // directories or of the root give the plain "file does not exist", while a failed stat reports
  // the path and the system's reason.
  const std::vector<Case> cases = {
      {"index.html", "<p>home", ""},
      {"/index.html", "<p>home", ""},
      {"css/site.css", "body{}", ""},
      {"/css\\site.css", "body{}", ""},
      {"\\css\\site.css", "body{}", ""},
      {"/\\css/site.css", "body{}", ""},
      {"css//./site.css", "body{}", ""},
      {".env", "SECRET=1", ""},
      {"empty.txt", "", ""},
      {"style-link.css", "body{}", ""},
      {"logo.svg", "<svg/>", ""},
      {"css", std::nullopt, "file does not exist"},
      {"/css/", std::nullopt, "file does not exist"},
      {"/", std::nullopt, "file does not exist"},
      {"", std::nullopt, "file does not exist"},
      {"//", std::nullopt, "file does not exist"},
      {"nothing.png", std::nullopt, missing},
      {"INDEX.HTML", std::nullopt, "stat " + root_ + "/INDEX.HTML: No such file or directory"},
      {"index.html/x", std::nullopt, notDirectory},
  };
  const AssetBox files = box();
  for (const Case& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    const platform::Result<std::string> read = files.ReadFile(c.name);
    // HasFile, ReadFile and OpenFile must agree on each name, so one table checks all three.
    EXPECT_EQ(files.HasFile(c.name), read.ok());
    EXPECT_EQ(openedContent(files, c.name), c.content);
    if (c.content) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST_F(BoxTest, NamesNeverReachFilesOutsideTheRoot) {
  write("index.html", "<p>home");
  const std::string canary = (tmp_.path() / "canary.txt").string();
  const std::vector<std::string> names = {
      "../canary.txt",
      "/../canary.txt",
      "..\\canary.txt",
      "\\..\\canary.txt",
      "/\\..\\canary.txt",
      "css/../../canary.txt",
      "./../canary.txt",
      "..",
      "../dist/../canary.txt",
      canary,
      "/" + canary,
      "\\" + canary,
      "%2e%2e/canary.txt",
      ".../canary.txt",
      std::string("index.html\0/../../canary.txt", 28),
      std::string("../canary.txt\0", 14),
      std::string(5000, 'a') + "/../../canary.txt",
      std::string(300, '/') + "../canary.txt",
  };
  const AssetBox files = box();
  for (const std::string& name : names) {
    SCOPED_TRACE("name: " + name.substr(0, 80));
    const platform::Result<std::string> read = files.ReadFile(name);
    EXPECT_FALSE(read.ok()) << *read;
    EXPECT_FALSE(files.HasFile(name));
    const platform::Result<platform::RegularFile> opened = files.OpenFile(name);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), NotFound());  // not a file that is there and unreadable
  }
}

// A C string ends at its first NUL, so index.html\0x passed straight to a system call would open
// index.html. The name must be refused as a whole instead. The name of 5000 letters does reach the
// system, whose own error is reported.
TEST_F(BoxTest, NamesWithNulOrBeyondTheSystemLimitAreNotFound) {
  write("index.html", "<p>home");
  const AssetBox files = box();
  const platform::Result<std::string> withNul = files.ReadFile(std::string("index.html\0x", 12));
  ASSERT_FALSE(withNul.ok());
  EXPECT_EQ(withNul.error().message(), "file does not exist");
  EXPECT_FALSE(files.HasFile(std::string("index.html\0", 11)));

  const platform::Result<std::string> tooLong = files.ReadFile(std::string(5000, 'a'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_TRUE(tooLong.error().message().ends_with(": File name too long"))
      << tooLong.error().message();
}

TEST_F(BoxTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  link("/dev/null", "null-device");
  const AssetBox files = box();
  for (const char* name : {"pipe", "null-device"}) {
    SCOPED_TRACE(name);
    const platform::Result<std::string> read = files.ReadFile(name);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "file does not exist");
    EXPECT_FALSE(files.HasFile(name));
    const platform::Result<platform::RegularFile> opened = files.OpenFile(name);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), NotFound());  // not a file that is there and unreadable
  }
}

TEST_F(BoxTest, FilesAreReadAgainAtEachLookup) {
  const AssetBox files = box();
  EXPECT_FALSE(files.HasFile("new.js"));
  write("new.js", "one");
  EXPECT_EQ(files.ReadFile("new.js").value(), "one");
  // Going from 3 to 200000 bytes would expose a size or a buffer kept from the earlier lookup.
  write("new.js", std::string(200000, 'x'));
  EXPECT_EQ(files.ReadFile("new.js").value(), std::string(200000, 'x'));
  stdfs::remove(root_ + "/new.js");
  EXPECT_FALSE(files.HasFile("new.js"));
}

TEST_F(BoxTest, AnOpenedFileReadsAsItWasWhenOpened) {
  write("app.js", "one");
  const AssetBox files = box();
  platform::Result<platform::RegularFile> file = files.OpenFile("/app.js");
  ASSERT_TRUE(file.ok()) << file.error().message();
  // Removing a file only takes away its name. The open descriptor keeps the data readable, while a
  // new open by name fails.
  stdfs::remove(root_ + "/app.js");
  EXPECT_FALSE(files.OpenFile("/app.js").ok());
  // The buffer is zeroed and longer than the file, so the three bytes read are followed by a NUL
  // and can be compared as a string.
  char content[8] = {};
  EXPECT_EQ(::pread(file->get(), content, sizeof content, 0), 3);
  EXPECT_STREQ(content, "one");
  EXPECT_EQ(file->size(), 3u);
}

TEST_F(BoxTest, TheRequestsOfOneTurnShareOneOpenUntilTheTurnEnds) {
  write("app.js", "one");
  const AssetBox files = box();
  http::Turn turn;
  const auto open = [&](http::Turn* of) { return files.OpenFileOfTurn("/app.js", of).value(); };
  const SharedFile first = open(&turn);
  EXPECT_EQ(open(&turn), first);
  http::Turn other;
  EXPECT_NE(open(&other), first);           // another turn opens again
  EXPECT_NE(open(nullptr), open(nullptr));  // a request of no turn shares nothing
  // A failed open is not kept: a file that appears within the turn is found.
  EXPECT_FALSE(files.OpenFileOfTurn("/late.js", &turn).ok());
  write("late.js", "late");
  EXPECT_TRUE(files.OpenFileOfTurn("/late.js", &turn).ok());
  // Once the turn has ended, the file opens again, as it is now.
  stdfs::remove(root_ + "/app.js");
  write("app.js", "two");
  turn.end();
  const SharedFile again = open(&turn);
  EXPECT_NE(again, first);
  EXPECT_EQ(again->size(), 3u);
  char content[4] = {};
  EXPECT_EQ(::pread(again->get(), content, 3, 0), 3);
  EXPECT_STREQ(content, "two");
}

TEST_F(BoxTest, TheRequestsOfOneTurnShareOneReadUntilTheTurnEnds) {
  write("app.js", "one");
  const AssetBox files = box();
  http::Turn turn;
  const auto read = [&](http::Turn* of) {
    return files.ContentOfTurn(files.OpenFileOfTurn("/app.js", of).value(), of);
  };
  const SharedContent first = read(&turn);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "one");
  // A change within the turn goes unseen: the second request shares the first one's read.
  write("app.js", "ONE");
  EXPECT_EQ(read(&turn), first);
  EXPECT_EQ(*read(&turn), "one");
  EXPECT_NE(read(nullptr), read(nullptr));  // a request of no turn shares nothing
  // Once the turn has ended, the file is read again, as it is now.
  turn.end();
  const SharedContent again = read(&turn);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "ONE");
}

// Each box keeps its own opens on a turn: neither another box over another root nor a box
// made where an earlier one was (one address) finds the opens of the other.
TEST_F(BoxTest, TwoBoxesShareNoOpenOnOneTurn) {
  write("app.js", "one");
  tmp_.write("other/app.js", "two");
  const std::string otherRoot = (tmp_.path() / "other").string();
  for (const bool inThePlaceOfTheFirst : {false, true}) {
    SCOPED_TRACE(inThePlaceOfTheFirst ? "made where the first was" : "beside the first");
    http::Turn turn;
    std::optional<AssetBox> first(std::in_place, "dist", "frontend/dist", root_);
    const SharedFile ofFirst = first->OpenFileOfTurn("/app.js", &turn).value();
    ASSERT_EQ(*first->ContentOfTurn(ofFirst, &turn), "one");
    std::optional<AssetBox> beside;
    std::optional<AssetBox>& second = inThePlaceOfTheFirst ? first : beside;
    second.emplace("other", "other", otherRoot);
    const SharedFile ofSecond = second->OpenFileOfTurn("/app.js", &turn).value();
    EXPECT_NE(ofSecond, ofFirst);
    const SharedContent content = second->ContentOfTurn(ofSecond, &turn);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "two");
  }
}

// The end of a turn, or its destruction, closes each descriptor that only the turn holds; a
// file that a request still holds (a send under way) stays open until the request lets go.
TEST_F(BoxTest, ATurnsEndClosesTheDescriptorsItHolds) {
  write("app.js", "one");
  write("sent.js", "two");
  const AssetBox files = box();
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  using End = void (*)(std::optional<http::Turn>&);
  const struct {
    const char* name;
    End end;
  } ends[] = {
      {"its end", [](std::optional<http::Turn>& turn) { turn->end(); }},
      {"its destruction", [](std::optional<http::Turn>& turn) { turn.reset(); }},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    std::optional<http::Turn> turn(std::in_place);
    SharedFile read = files.OpenFileOfTurn("/app.js", &*turn).value();
    ASSERT_TRUE(files.ContentOfTurn(read, &*turn));
    const int kept = read->get();
    read.reset();
    const SharedFile sending = files.OpenFileOfTurn("/sent.js", &*turn).value();
    EXPECT_TRUE(isOpen(kept));
    e.end(turn);
    EXPECT_FALSE(isOpen(kept));
    EXPECT_TRUE(isOpen(sending->get()));
  }
}

TEST_F(BoxTest, AFileThatChangedSizeSinceItsOpenIsLeftToTheResponse) {
  write("app.js", "one");
  const AssetBox files = box();
  for (const char* now : {"longer", "on"}) {
    http::Turn turn;
    const SharedFile file = files.OpenFileOfTurn("/app.js", &turn).value();
    write("app.js", now);
    EXPECT_FALSE(files.ContentOfTurn(file, &turn)) << now;
    write("app.js", "one");
  }
}

TEST_F(BoxTest, DirectoryTestsUseTheSetBuiltAtTheFirstCall) {
  write("index.html");
  write("css/img/logo.png");
  write("docs/index.html");
  write("gone/a.txt");
  const AssetBox files = box();

  struct Case {
    const char* name;
    bool isDirectory;
  };
  // A leading slash and backslashes are accepted, but a trailing slash, another letter case, "."
  // and the empty name are not. These are stricter rules than those for file names, where
  // css//./site.css is found.
  for (const Case& c : std::vector<Case>{{"/", true},
                                         {"css", true},
                                         {"/css", true},
                                         {"css/img", true},
                                         {"css\\img", true},
                                         {"/css\\img", true},
                                         {"/docs", true},
                                         {"docs/", false},
                                         {"CSS", false},
                                         {"css/img/logo.png", false},
                                         {"index.html", false},
                                         {".", false},
                                         {"", false}}) {
    EXPECT_EQ(files.HasDirectory(c.name), c.isDirectory) << c.name;
  }

  // The set already exists, so the new directory is not in it and the removed one still is.
  // ReadFile does not go through the set and finds the late file at once.
  write("late/index.html", "late");
  stdfs::remove_all(root_ + "/gone");
  EXPECT_FALSE(files.HasDirectory("late"));
  EXPECT_TRUE(files.HasDirectory("gone"));
  EXPECT_EQ(files.ReadFile("late/index.html").value(), "late");

  // The answer for "/" is not fixed by the set: it turns false as soon as the root's index.html is
  // gone.
  stdfs::remove(root_ + "/index.html");
  EXPECT_FALSE(files.HasDirectory("/"));
}

// A box whose directory tests, once they have found the set unbuilt, wait until `callers` of
// them have: all of them then reach the build's lock before any build has begun.
class LinedUpBox final : public AssetBox {
 public:
  LinedUpBox(const std::string& root, std::ptrdiff_t callers)
      : AssetBox("dist", "frontend/dist", root), lined_(callers) {}

 private:
  void beforeDirSetBuild() const override { lined_.arrive_and_wait(); }

  mutable std::latch lined_;
};

TEST_F(BoxTest, ConcurrentFirstDirectoryTestsShareOneBuild) {
  write("a/b/c.txt");
  link("nowhere", "z-dangling");  // each listing writes one line, so lines count the builds
  constexpr std::size_t kCallers = 16;
  const LinedUpBox files(root_, kCallers);

  CapturedFd out(STDOUT_FILENO);
  std::vector<std::thread> threads;
  std::vector<char> seen(kCallers, 0);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&files, &seen, i] { seen[i] = files.HasDirectory("a/b") ? 1 : 0; });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(seen, std::vector<char>(seen.size(), 1));
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Runs `work` on a thread with a 64 KiB stack, far less than a walk that recursed once per
// directory level would need for a deep tree, and waits for it.
void onSmallStack(std::function<void()> work) {
  pthread_attr_t attributes;
  // An ASSERT returns from this helper only, not from the calling test, which goes on with a
  // recorded failure.
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  // The thread gets a pointer to the parameter work, which stays valid because the join below
  // comes before the return.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST_F(BoxTest, TreeFiveHundredDeepIsListedAndFoundOnASmallStack) {
  std::string deep;
  // Gives d/d/.../d with 500 names and 499 slashes, 999 characters, which keeps the path within
  // the usual system limit of 4096.
  for (int level = 0; level < 500; ++level) deep += level == 0 ? "d" : "/d";
  write(deep + "/index.html", "bottom");
  write("a.txt");
  write("z/last.txt");
  const AssetBox files = box();

  CapturedFd out(STDOUT_FILENO);
  onSmallStack([&] {
    EXPECT_EQ(files.ListFiles(), (Names{"a.txt", deep + "/index.html", "z/last.txt"}));
    EXPECT_TRUE(files.HasDirectory("/" + deep));
    EXPECT_TRUE(files.HasDirectory("d/d/d"));
    EXPECT_TRUE(files.HasDirectory("z"));
    EXPECT_EQ(files.ReadFile(deep + "/index.html").value(), "bottom");
  });
  EXPECT_EQ(out.text(), "");
}

// Lowers the soft limit on open descriptors to the lowest free one, so that no descriptor can
// be opened until the object goes and the limit is put back.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // The number a new descriptor would get; the one taken to learn it closes at once.
    const int lowestFree = platform::Descriptor(::fcntl(STDIN_FILENO, F_DUPFD, 0)).get();
    EXPECT_GE(lowestFree, 0);
    rlimit lowered = saved_;
    // The limit is one above the highest number allowed. If 5 is the lowest free number, a limit
    // of 5 refuses 5 and above, and everything below is already taken.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_LT(::fcntl(STDIN_FILENO, F_DUPFD, 0), 0);
  }
  // Only the soft limit was lowered, so an unprivileged process may raise it back to the saved
  // value.
  ~NoFreeDescriptors() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  // A copy would put the limit back when it is destroyed, while the first object still counts on
  // it being lowered.
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(BoxTest, LackOfDescriptorsLeavesTheDirectorySetForTheNextTest) {
  write("css/site.css");
  write("docs/index.html");
  const AssetBox files = box();
  EXPECT_FALSE(files.HasFile("warm-up"));  // the first call on the box opens nothing later

  // The capture is set up before the limit drops, since no descriptor can be opened after that.
  CapturedFd out(STDOUT_FILENO);
  {
    NoFreeDescriptors exhausted;
    // Each of the two calls tries the walk and fails, which gives the two lines counted below. A
    // set built from such a failure must not be kept, or css would stay unknown after the limit is
    // restored.
    EXPECT_FALSE(files.HasDirectory("css"));
    EXPECT_FALSE(files.HasDirectory("docs"));
  }
  EXPECT_TRUE(files.HasDirectory("css"));
  EXPECT_TRUE(files.HasDirectory("/docs"));
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("] [" + root_ + "] error walking open " + root_ + ": Too many open files\n"),
            std::string::npos)
      << text;
}

// In contrast to a lack of descriptors, a fault in the tree itself is final for the set. The walk
// stops at m-dangling with a known and z not yet reached, and removing the link later does not
// start another walk, so only one line is written.
TEST_F(BoxTest, ErrorOfTheTreeKeepsTheDirectorySetAsTheListingLeftIt) {
  write("a/x.txt");
  link("nowhere", "m-dangling");
  write("z/y.txt");
  const AssetBox files = box();

  CapturedFd out(STDOUT_FILENO);
  EXPECT_TRUE(files.HasDirectory("a"));
  EXPECT_FALSE(files.HasDirectory("z"));
  stdfs::remove(root_ + "/m-dangling");
  EXPECT_FALSE(files.HasDirectory("z"));
  EXPECT_EQ(files.ReadFile("z/y.txt").value(), "");
  const std::string text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The first creation under a name decides the path and the spelling of the box. Later calls get
// that same box and their own path is ignored.
TEST(NewAssetBox, OneBoxPerNameWithBackslashesReadAsSlashes) {
  const std::shared_ptr<AssetBox> first = NewAssetBox("registry\\one", "first/path");
  EXPECT_EQ(NewAssetBox("registry/one", "second/path"), first);
  EXPECT_EQ(first->relPath(), "first/path");
  EXPECT_EQ(first->boxName(), "registry\\one");
  EXPECT_NE(NewAssetBox("registry/two", "first/path"), first);
}

TEST(NewAssetBox, ConcurrentCreationsUnderOneNameYieldOneBox) {
  std::vector<std::shared_ptr<AssetBox>> boxes(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // The vector has its full size before the threads start, so it never reallocates and each
    // thread writes only its own element.
    threads.emplace_back([&boxes, i] { boxes[i] = NewAssetBox("registry-race", "frontend/dist"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::shared_ptr<AssetBox>& box : boxes) EXPECT_EQ(box, boxes.front());
}

// A program started outside the repository still finds the repository's front end.
TEST(NewAssetBox, FallsBackToTheRepositoryFrontEnd) {
  TempDir elsewhere;
  const stdfs::path saved = stdfs::current_path();
  // The working directory belongs to the whole process. It is put back before the checks and
  // before elsewhere is destroyed, so later tests do not run in a removed directory.
  stdfs::current_path(elsewhere.path());
  const std::shared_ptr<AssetBox> box = NewAssetBox("repository-dist", "frontend/dist");
  const std::shared_ptr<AssetBox> none = NewAssetBox("nowhere", "no/such/dir-4b1e");
  stdfs::current_path(saved);
  EXPECT_EQ(box->rootDir(), std::string(SUNNY_TEST_REPOSITORY_DIR) + "/frontend/dist");
  // When the path is found nowhere, the root stays the relative path as given.
  EXPECT_EQ(none->rootDir(), "no/such/dir-4b1e");
}

}  // namespace
}  // namespace asset_box
