/*
 * Runs chooseRootDir against real directory trees, one table row at a time. Each row builds a
 * fresh temporary directory with just the entries it lists, moves the process into its "cwd"
 * subdirectory, makes the choice and moves back before comparing. Paths in the table carry the
 * placeholder "{tmp}", expanded per row because the directory's name is known only at run time.
 * The working directory is shared by the whole process, so the order of switching and restoring
 * matters.
 */
#include "asset_box/root_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace asset_box {
namespace {

namespace stdfs = std::filesystem;

// Replaces every "{tmp}" in `text` by the temporary directory.
std::string expand(std::string text, const std::string& tmp) {
  // The search starts again from the front after each replacement, so the loop ends only if `tmp`
  // does not itself contain "{tmp}".
  for (std::size_t at; (at = text.find("{tmp}")) != std::string::npos;) text.replace(at, 5, tmp);
  return text;
}

TEST(ChooseRootDir, TakesTheFirstCandidateThatExists) {
  struct Case {
    const char* what;
    std::vector<std::string> directories;  // made before the choice
    std::vector<std::string> files;        // made before the choice
    std::string relPath;
    std::string workspace;
    std::string expected;
  };
  const std::vector<std::string> sourceDirs = {"{tmp}/one", "{tmp}/two"};
  // With "/tmp/x" for "{tmp}", the workspace row expects "/tmp/x/ws/src/tmp/x/one/front/dist": the
  // whole absolute candidate is joined below "src". In the marker row the marker comes in through
  // relPath, and still goes because it is erased after the join.
  const std::vector<Case> cases = {
      {"the working directory comes first",
       {"{tmp}/cwd/front/dist", "{tmp}/one/front/dist"},
       {},
       "front/dist",
       "",
       "{tmp}/cwd/front/dist"},
      {"then the first source directory",
       {"{tmp}/one/front/dist", "{tmp}/two/front/dist"},
       {},
       "front/dist",
       "",
       "{tmp}/one/front/dist"},
      {"then the second", {"{tmp}/two/front/dist"}, {}, "front/dist", "", "{tmp}/two/front/dist"},
      {"the first one's workspace path before the second source directory",
       {"{tmp}/ws/src{tmp}/one/front/dist", "{tmp}/two/front/dist"},
       {},
       "front/dist",
       "{tmp}/ws",
       "{tmp}/ws/src{tmp}/one/front/dist"},
      {"without a workspace, src of the working directory",
       {"{tmp}/cwd/src{tmp}/two/front/dist"},
       {},
       "front/dist",
       "",
       "src{tmp}/two/front/dist"},
      {"a test build's marker is dropped from the source directory",
       {"{tmp}/one/front/dist"},
       {},
       "_test/_obj_test/front/dist",
       "",
       "{tmp}/one/front/dist"},
      {"any kind of entry counts",
       {},
       {"{tmp}/one/front/dist"},
       "front/dist",
       "",
       "{tmp}/one/front/dist"},
      {"an absolute path is only cleaned",
       {"{tmp}/abs/dist"},
       {},
       "{tmp}//abs/./dist/",
       "",
       "{tmp}/abs/dist"},
      {"nothing exists: the path as given", {}, {}, "front/dist/", "{tmp}/ws", "front/dist/"},
  };

  const stdfs::path saved = stdfs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir tmpDir;
    const std::string tmp = tmpDir.path().string();
    stdfs::create_directories(tmp + "/cwd");
    for (const std::string& directory : c.directories) {
      stdfs::create_directories(expand(directory, tmp));
    }
    for (const std::string& file : c.files) {
      tmpDir.write(stdfs::relative(expand(file, tmp), tmp).string(), "");
    }
    std::vector<std::string> dirs;
    for (const std::string& dir : sourceDirs) dirs.push_back(expand(dir, tmp));

    // Must hold during the call: relPath and, without a workspace, "src" are looked up from here.
    stdfs::current_path(tmp + "/cwd");
    const std::string chosen =
        chooseRootDir(expand(c.relPath, tmp), dirs, expand(c.workspace, tmp));
    stdfs::current_path(saved);
    EXPECT_EQ(chosen, expand(c.expected, tmp));
  }
}

}  // namespace
}  // namespace asset_box
