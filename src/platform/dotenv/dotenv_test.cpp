/*
 * Pins down what parse() returns or rejects for strings, then what load() does to the environment
 * of the test process itself. Parse cases sit in tables that compare the whole variable list or
 * the exact error text. The load tests share a fixture that starts with one variable set and
 * another unset, so a refused file shows as both being left as they were. Values too long for one
 * line are built from short lines that copy earlier keys. One load test also starts child
 * processes, to prove that a file which was taken leaves them room.
 */
#include "platform/dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process/process.h"

namespace {

using platform::dotenv::Variables;

struct ParseCase {
  const char* name;
  std::string content;
  // In file order and with repeats kept: "A=1\nA=2" must give two entries for A, not one.
  Variables want;
};

TEST(DotenvParse, Format) {
  const ParseCase cases[] = {
      {"plain pair", "KEY=value\n", {{"KEY", "value"}}},
      {"no final line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"crlf line endings", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"blank and comment lines", "\n   \n\t\n# note\n  # indented\nA=1\n", {{"A", "1"}}},
      {"trailing comment", "A=1 # the first\n", {{"A", "1"}}},
      {"comment without a space", "A=1#x\n", {{"A", "1"}}},
      {"colon separator", "A: 1\n", {{"A", "1"}}},
      {"colon after the equals sign stays in the value",
       "URL=http://x:80/\n",
       {{"URL", "http://x:80/"}}},
      {"equals after the colon stays in the value", "A:b=c\n", {{"A", "b=c"}}},
      {"first equals splits", "A=b=c\n", {{"A", "b=c"}}},
      {"export dropped", "export A=1\nexport\tB = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"export alone is a key", "export=1\nexports=2\n", {{"export", "1"}, {"exports", "2"}}},
      {"key and value trimmed", "  A  =   spaced out   \n", {{"A", "spaced out"}}},
      {"empty value", "A=\nB=\"\"\nC=''\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"single quotes are literal",
       R"(A='x\ny $HOME ${B} \$ # not a comment')",
       {{"A", R"(x\ny $HOME ${B} \$ # not a comment)"}}},
      {"double quotes: escapes",
       R"(A="one\ntwo\rthree\tfour\\five\"six")",
       {{"A",
         "one\ntwo\rthree"
         "tfour\\five\"six"}}},
      {"double quotes keep spaces and hashes",
       "A=\"  # kept  \" # dropped\n",
       {{"A", "  # kept  "}}},
      {"hash inside quotes mid-value", "A=x\"#\"y\n", {{"A", "x\"#\"y"}}},
      {"unpaired quote is an ordinary byte",
       "A=it's # gone\nB=\"open\n",
       {{"A", "it's"}, {"B", "\"open"}}},
      {"quotes not around the whole value stay", "A='x' y\n", {{"A", "'x' y"}}},
      {"unquoted backslashes stay", R"(A=C:\dir\n)", {{"A", R"(C:\dir\n)"}}},
      {"expansion from earlier keys",
       "A=1\nB=$A-${A}\nC=\"[$B]\"\n",
       {{"A", "1"}, {"B", "1-1"}, {"C", "[1-1]"}}},
      {"unknown or later key expands to nothing",
       "A=<$LATER>\nLATER=x\n",
       {{"A", "<>"}, {"LATER", "x"}}},
      {"expansion uses the latest earlier value",
       "A=1\nA=2\nB=$A\n",
       {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
      {"names are capitals, digits and underscore",
       "A_1=x\nB=$A_1.$A_1b\n",
       {{"A_1", "x"}, {"B", "x.xb"}}},
      {"lower-case name is no reference", "a=1\nB=$a\n", {{"a", "1"}, {"B", "$a"}}},
      {"lone and unclosed dollars stay",
       "A=1\nB=$ ${A ${} $\n",
       {{"A", "1"}, {"B", "$ ${A ${} $"}}},
      {"escaped dollar",
       R"(A=1)"
       "\n"
       R"(B=\$A "\${A}")"
       "\n"
       R"(C="\$A")",
       {{"A", "1"}, {"B", "$A \"${A}\""}, {"C", "$A"}}},
      {"dollar in single quotes after expansion", "A=1\nB='$A'\n", {{"A", "1"}, {"B", "$A"}}},
      {"environment does not feed expansion", "B=$HOME\n", {{"B", ""}}},
  };
  // A case that fails to parse ends the test, because reading the value of a failed Result throws;
  // a mere mismatch lets the later cases run.
  for (const auto& c : cases) {
    const auto got = platform::dotenv::parse(c.content);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Thirty lines, each value the one before written twice: 484 bytes that would expand to
// gigabytes (kept in the fuzz corpus).
std::string doublingFile() {
  // DOUBLING_ENV_FILE comes from the build. If the file cannot be opened the result is an empty
  // string, which holds no malformed line, so the tests that expect a rejection fail instead of
  // passing unnoticed.
  std::ifstream in(DOUBLING_ENV_FILE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A value of exactly 64 KiB built in 12 doubling lines (128 KiB in all), then `copies`
// lines that each copy it: 24 copies stay within 2 MiB, 40 do not.
std::string manyCopies(int copies) {
  // A0 holds 32 bytes and each later line doubles it, so A11 holds 32 * 2^11 = 65,536. The twelve
  // values add up to 131,040 bytes; 24 copies bring that to about 1.7 million, 40 copies to about
  // 2.75 million, against a room of 2,097,152.
  std::string content = "A0=" + std::string(32, 'x') + "\n";
  for (int i = 1; i < 12; ++i) {
    const std::string before = "${A" + std::to_string(i - 1) + "}";
    content += "A" + std::to_string(i) + "=" + before + before + "\n";
  }
  for (int i = 0; i < copies; ++i) content += "C" + std::to_string(i) + "=${A11}\n";
  return content;
}

TEST(DotenvParse, MalformedFileFailsWhole) {
  // "A=" takes the 2 bytes subtracted, so the line is exactly 65,536 bytes long and longLine is
  // one over.
  const std::string lineAtLimit = "A=" + std::string(platform::dotenv::kMaxLineLength - 2, 'x');
  const std::string longLine = lineAtLimit + "x";
  // "B=value" with its NUL is 1 byte short of the longest variable, C's exactly that long,
  // D's one byte over.
  const std::string valueOverLimit = lineAtLimit + "\nB=${A}${A}\nC=\"${B}x\"\nD=${B}xx\n";
  // The doubling file must hit the limit for one variable, not the room: when a value first passes
  // 128 KiB, all those before it together stay under 256 KiB, far below 2 MiB. The copies do the
  // reverse, each well within its own limit while their sum is not.
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"neither = nor :", "A=1\nJUST_A_WORD\nB=2\n", "Can't separate key from value"},
      {"separator only inside a comment", "A #=1\n", "Can't separate key from value"},
      {"empty key", "=value\n", "Can't separate key from value"},
      {"line over 64 KiB", "B=1\n" + longLine + "\n", "line too long"},
      {"variable expanding past 128 KiB", valueOverLimit, "value too long"},
      {"values doubling line after line", doublingFile(), "value too long"},
      {"many long values", manyCopies(40), "variables too long"},
  };
  for (const auto& c : cases) {
    const auto got = platform::dotenv::parse(c.content);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // The CR must not count towards the length: with it the line would be 65,537 bytes and be
  // rejected.
  const auto atLimit = platform::dotenv::parse(lineAtLimit + "\r\n");
  ASSERT_TRUE(atLimit.ok()) << "a line of exactly 64 KiB is allowed";
  EXPECT_EQ(atLimit->front().second.size(), platform::dotenv::kMaxLineLength - 2);
  const auto copiesWithinLimit = platform::dotenv::parse(manyCopies(24));
  ASSERT_TRUE(copiesWithinLimit.ok()) << copiesWithinLimit.error().message();
  EXPECT_EQ(copiesWithinLimit->back().second.size(), 64u * 1024);
  // Cutting before "D=" keeps A, B and C, so C, the variable of exactly the greatest length, is
  // the last one returned.
  const auto valueAtLimit =
      platform::dotenv::parse(valueOverLimit.substr(0, valueOverLimit.find("D=")));
  ASSERT_TRUE(valueAtLimit.ok()) << "a variable of exactly 128 KiB with its NUL is allowed";
  // The 3 bytes are "C=" and the NUL. A's value is 65,534 bytes, B's twice that, and C's one more:
  // 131,069.
  EXPECT_EQ(valueAtLimit->back().second.size(), platform::dotenv::kMaxVariableLength - 3);
}

// Each variable takes what exec copies for it: "KEY=value", a NUL and a pointer.
TEST(DotenvParse, VariablesFillTheRoomAsLinuxCountsThem) {
  const std::string content = "A=1\nBB=22\n";
  // "A=1" with its NUL is 4 bytes and "BB=22" with its NUL is 6, each plus a pointer; with 8-byte
  // pointers that is 12 + 14 = 26. A room of exactly 26 is enough, 25 is not.
  const std::size_t space = 2 * (4 + sizeof(char*)) + 2;
  EXPECT_TRUE(platform::dotenv::parse(content, space).ok());
  const auto over = platform::dotenv::parse(content, space - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "variables too long");
}

// The environment belongs to the whole process, so both variables are put into a known state
// before each test and removed after it.
class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("dotenv_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::setenv("DOTENV_TEST_OLD", "before", 1);
    ::unsetenv("DOTENV_TEST_NEW");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("DOTENV_TEST_OLD");
    ::unsetenv("DOTENV_TEST_NEW");
  }
  // Each call overwrites the same ".env", so a test that loads twice must load the first content
  // before it writes the second.
  std::string write(const std::string& content) {
    const std::string path = (dir_ / ".env").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() can open it. Binary mode keeps the line endings as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Turns a null result into a visible text, since a std::string cannot be made from a null
  // pointer; an empty value stays distinct from an unset one.
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
  }

  std::filesystem::path dir_;
};

TEST_F(DotenvLoad, SetsEveryVariableReplacingExistingOnes) {
  platform::dotenv::load(write("DOTENV_TEST_OLD=after\nDOTENV_TEST_NEW=\"a b\"\n"));
  EXPECT_EQ(env("DOTENV_TEST_OLD"), "after");
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "a b");
}

TEST_F(DotenvLoad, MalformedFileSetsNothing) {
  // The broken line comes last on purpose: a loader that set variables as it went would already
  // have changed both.
  platform::dotenv::load(write("DOTENV_TEST_NEW=1\nDOTENV_TEST_OLD=2\nbroken line\n"));
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "(unset)");
  EXPECT_EQ(env("DOTENV_TEST_OLD"), "before");
}

TEST_F(DotenvLoad, MissingOrUnreadableFileIsSilent) {
  // load() returns nothing, so the unchanged environment is the only thing to check.
  platform::dotenv::load((dir_ / "no-such-file").string());
  platform::dotenv::load(dir_.string());  // a directory
  EXPECT_EQ(env("DOTENV_TEST_OLD"), "before");
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "(unset)");
}

// None of these may block, nor be read to its end: each counts as no file at all.
TEST_F(DotenvLoad, OnlyARegularFileCounts) {
  // Nobody ever opens this FIFO for writing, so an ordinary blocking open for reading would hang
  // the test here.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zeroes = (dir_ / "zeroes").string();
  // Going through a link shows that what counts is the file it leads to: a device whose bytes
  // never end.
  std::filesystem::create_symlink("/dev/zero", zeroes);
  for (const std::string& path : {fifo, zeroes}) {
    platform::dotenv::load(path);
    EXPECT_EQ(env("DOTENV_TEST_OLD"), "before") << path;
  }
}

// The reading stops at the first line that is too long: a file of a gigabyte without a
// line feed after its first line (sparse, so it takes no room) is rejected after 64 KiB.
TEST_F(DotenvLoad, OverlongLineRejectsTheFileWhole) {
  const std::string path = write("DOTENV_TEST_NEW=1\n");
  // The added part reads as NUL bytes, so the second line runs on to the end of the gigabyte. The
  // first line is valid and would show in the environment if it were set.
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
  platform::dotenv::load(path);
  // Here the overlong line does end: "DOTENV_TEST_OLD=" adds 16 bytes to a value that already has
  // the full line length.
  platform::dotenv::load(write("DOTENV_TEST_NEW=1\nDOTENV_TEST_OLD=" +
                               std::string(platform::dotenv::kMaxLineLength, 'x') + "\n"));
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "(unset)");
  EXPECT_EQ(env("DOTENV_TEST_OLD"), "before");
}

// Whatever file the loader takes, a child process started afterwards gets its environment:
// the longest variable taken, and a file that fills what is left of the room to the byte.
TEST_F(DotenvLoad, AFileTakenNeverKeepsAChildFromStarting) {
  // X0 of 60,000 bytes, `copies` lines copying it, then DOTENV_TEST_NEW=`last`.
  auto file = [](int copies, const std::string& last) {
    std::string content = "X0=" + std::string(60000, 'x') + "\n";
    for (int i = 1; i <= copies; ++i) content += "X" + std::to_string(i) + "=${X0}\n";
    return content + "DOTENV_TEST_NEW=" + last + "\n";
  };
  // Loads one generated file, starts a child if it was taken, and returns whether it was. The room
  // depends on the environment already present, so everything set is removed again; otherwise each
  // probe would leave less room for the next.
  auto taken = [&](int copies, const std::string& last) {
    platform::dotenv::load(write(file(copies, last)));
    // This variable is on the last line, so its presence means the whole file was taken. An empty
    // value counts as present too.
    const bool set = std::getenv("DOTENV_TEST_NEW") != nullptr;
    if (set) {
      EXPECT_TRUE(platform::process::output({"true"}).ok()) << copies << " copies";
    }
    for (int i = 0; i <= copies; ++i) ::unsetenv(("X" + std::to_string(i)).c_str());
    ::unsetenv("DOTENV_TEST_NEW");
    return set;
  };
  // "DOTENV_TEST_NEW=" and its NUL leave 131,055 bytes of value.
  EXPECT_TRUE(taken(0, "${X0}${X0}" + std::string(11055, 'y')));
  // Two copies of 60,000 bytes and 11,056 more make 131,056, one byte too many. The references
  // keep the line itself short, so it is the variable's limit that refuses the file, not the
  // line's.
  EXPECT_FALSE(taken(0, "${X0}${X0}" + std::string(11056, 'y')));
  // Finds the greatest number of copies that still fits beside an empty last value; the search
  // below then fills the remaining gap byte by byte.
  int copies = 0;
  while (taken(copies + 1, "")) ++copies;
  ASSERT_GT(copies, 0);
  std::size_t fits = 0;
  // One more copy, about 60,000 bytes, was just refused, so 65,000 cannot fit either. With its
  // 16-byte prefix the line stays below 65,536, so the refusal comes from the room and not from
  // the line length.
  std::size_t tooLong = 65000;  // longer than one more copy
  ASSERT_FALSE(taken(copies, std::string(tooLong, 'y')));
  // A last value of `fits` bytes is always taken and one of `tooLong` bytes always refused.
  // Halving starts at 32,500 and ends with the two one apart, so a child has been started with the
  // fullest environment the loader allows.
  while (tooLong - fits > 1) {
    const std::size_t middle = (fits + tooLong) / 2;
    (taken(copies, std::string(middle, 'y')) ? fits : tooLong) = middle;
  }
}

TEST_F(DotenvLoad, ValueExpandingPastItsLimitSetsNothing) {
  // The valid first line would be set if the loader did not wait for the rest of the file to
  // parse.
  platform::dotenv::load(write("DOTENV_TEST_NEW=1\n" + doublingFile()));
  EXPECT_EQ(env("DOTENV_TEST_NEW"), "(unset)");
}

}  // namespace
