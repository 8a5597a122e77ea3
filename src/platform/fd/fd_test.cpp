// The descriptor owner closes once and keeps errno; the regular-file reader opens only
// regular files and reads them whole whatever their size says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fd/descriptor.h"
#include "platform/fd/regular_file.h"
#include "process.h"

namespace {

using platform::Descriptor;

// Asking for the descriptor's flags changes nothing and fails for a number that is not open. The
// answer is about the number, so it misleads once a later open has been given the same one.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Descriptor, ClosesOnceWhenItsLastOwnerGoes) {
  // Kept outside the block so that the number can still be tested after all the owners are gone.
  int fd;
  {
    Descriptor first(openNull());
    fd = first.get();
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    Descriptor third;
    third = std::move(second);
    // Two moves have passed the descriptor on without closing it; both emptied owners are still in
    // scope and must not close it when they go.
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(third.get(), fd);
  }
  EXPECT_FALSE(isOpen(fd));
}

TEST(Descriptor, AssigningOrResettingClosesTheOneHeld) {
  Descriptor held(openNull());
  const int old = held.get();
  // The new descriptor is opened while the old one is still held, so the two numbers must differ
  // and the old one is not reused before it is tested.
  held = Descriptor(openNull());
  EXPECT_NE(held.get(), old);
  EXPECT_FALSE(isOpen(old));
  const int next = held.get();
  held.reset();
  EXPECT_FALSE(isOpen(next));
  EXPECT_EQ(held.get(), -1);
}

TEST(Descriptor, ReleaseGivesTheDescriptorUpUnclosed) {
  int fd;
  {
    Descriptor held(openNull());
    fd = held.release();
  }
  // The owner has gone without closing it, so the test has to close it itself.
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);
}

TEST(Descriptor, ClosingKeepsErrno) {
  {
    Descriptor held(openNull());
    // Set last in the block, so that only the closing by the destructor lies between this line and
    // the check.
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  // A close that fails (EBADF here: the descriptor was closed behind the owner's back) still
  // leaves the errno value of the failure being reported.
  const int closedBehind = openNull();
  ::close(closedBehind);
  {
    Descriptor held(closedBehind);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
}

// A directory and a FIFO can both be opened for reading, so they are refused by their kind, with
// EINVAL; the missing file fails in the open itself and keeps its own errno value.
TEST(RegularFile, OpensOnlyRegularFiles) {
  testsupport::TempDir dir;
  dir.write("file.txt", "abc");
  const std::string root = dir.path().string();
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  platform::Result<platform::RegularFile> file = platform::openRegularFile(root + "/file.txt");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->size(), 3u);
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  const std::vector<Case> refused = {
      {root, EINVAL, "open " + root + ": Invalid argument"},
      {root + "/fifo", EINVAL, "open " + root + "/fifo: Invalid argument"},
      {root + "/missing", ENOENT, "open " + root + "/missing: No such file or directory"},
  };
  for (const Case& c : refused) {
    platform::Result<platform::RegularFile> opened = platform::openRegularFile(c.path);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().systemCode(), c.code) << c.path;
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

// The size passed is only a hint. The cases give it exact, too small, zero and too large, for a
// file of 204,800 bytes and an empty one, and the content must come out the same each time.
TEST(RegularFile, ReadsWholeWhateverTheSizeHintSays) {
  testsupport::TempDir dir;
  const std::string large(200 * 1024, 'x');
  dir.write("large", large);
  dir.write("empty", "");
  struct Case {
    std::string name;
    std::size_t hint;
  };
  const std::vector<Case> cases = {{"large", large.size()},     {"large", 10}, {"large", 0},
                                   {"large", large.size() * 3}, {"empty", 0},  {"empty", 5}};
  for (const Case& c : cases) {
    const std::string expected = c.name == "large" ? large : "";
    platform::Result<platform::RegularFile> file =
        platform::openRegularFile((dir.path() / c.name).string());
    ASSERT_TRUE(file.ok());
    // Old content must be replaced, not added to, even when the file is empty.
    std::string content = "left over";
    ASSERT_TRUE(platform::readWhole(file->get(), c.hint, content).ok());
    EXPECT_EQ(content, expected) << c.name << " with size " << c.hint;
  }
}

// Files under /proc report a size of 0 though they have content, so this takes the path where only
// a read of nothing marks the end.
TEST(RegularFile, ReadsAFileWhoseStatusTellsNoSize) {
  platform::Result<platform::RegularFile> file = platform::openRegularFile("/proc/self/status");
  ASSERT_TRUE(file.ok());
  std::string content;
  ASSERT_TRUE(platform::readWhole(file->get(), file->size(), content).ok());
  // The line feed ties the match to the start of a line; "PPid:" and "TracerPid:" would satisfy a
  // search for "Pid:" alone.
  EXPECT_NE(content.find("\nPid:"), std::string::npos);
}

TEST(RegularFile, ReadsInPiecesUntilTheEndOrUntilAsked) {
  testsupport::TempDir dir;
  const std::string large(200 * 1024, 'y');
  dir.write("large", large);
  platform::Result<platform::RegularFile> file =
      platform::openRegularFile((dir.path() / "large").string());
  ASSERT_TRUE(file.ok());
  std::string all;
  ASSERT_TRUE(platform::readPieces(file->get(), [&](std::string_view piece) {
                all.append(piece);
                return true;
              }).ok());
  EXPECT_EQ(all, large);
  int pieces = 0;
  // The second pass uses the same descriptor and still starts at the beginning, because the reads
  // are positioned. The callback returns true for piece 1 and false for piece 2; the file needs at
  // least four pieces of 64 KiB, so the stop comes from the callback.
  ASSERT_TRUE(
      platform::readPieces(file->get(), [&](std::string_view) { return ++pieces < 2; }).ok());
  EXPECT_EQ(pieces, 2);
}

TEST(RegularFile, AReadThatFailsCarriesItsErrno) {
  std::string content = "left over";
  // No descriptor has the number -1, so the first read fails, and the old content must be gone all
  // the same.
  platform::MaybeError error = platform::readWhole(-1, 10, content);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error->systemCode(), EBADF);
  EXPECT_TRUE(content.empty());
  EXPECT_EQ(platform::readPieces(-1, [](std::string_view) { return true; })->systemCode(), EBADF);
}

}  // namespace
