/*
 * Checks the path functions against literal inputs and results. The tables for clean and
 * cleanRooted run through one shared helper, which can take either because their signatures are
 * the same; join takes two arguments and is checked directly. No file system is involved, so the
 * paths need not exist.
 */
#include "platform/path/path.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

struct Case {
  std::string in;
  std::string want;
};

// Uses EXPECT, so one wrong case does not hide the ones after it. The input is printed in quotes
// to make an empty one visible.
void expectEach(std::string (*cleaner)(std::string_view), std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(cleaner(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

// In "/a/b/../../c" the first ".." cuts "/a/b" to "/a", the second cuts it to the root, and "c"
// gives "/c". In "a/../../b" the first ".." takes back "a"; the second finds nothing left, stays
// in the result and can no longer be removed, which gives "../b". Only an element that is exactly
// "." or ".." is special, so "..." and "..b" are plain names, and "\\" does not separate elements.
TEST(PathClean, Table) {
  expectEach(platform::path::clean, {
                                        {"", "."},
                                        {".", "."},
                                        {"/", "/"},
                                        {"//", "/"},
                                        {"abc", "abc"},
                                        {"abc/", "abc"},
                                        {"a//b///c", "a/b/c"},
                                        {"/a/./b/.", "/a/b"},
                                        {"./a", "a"},
                                        {"a/..", "."},
                                        {"a/../b", "b"},
                                        {"/a/b/../../c", "/c"},
                                        {"/..", "/"},
                                        {"/../../x", "/x"},
                                        {"/a/../../app.js", "/app.js"},
                                        {"..", ".."},
                                        {"../../a", "../../a"},
                                        {"a/../../b", "../b"},
                                        {"../a/..", ".."},
                                        {"../a/../..", "../.."},
                                        {"a/b/../../..", ".."},
                                        {"/a/.../b", "/a/.../b"},
                                        {"/a/..b/.c", "/a/..b/.c"},
                                        {"/css\\site.css", "/css\\site.css"},
                                        {"/a\\..\\b", "/a\\..\\b"},
                                    });
}

// The last byte of the input alone decides about the trailing slash: "/docs/." ends in a dot and
// becomes "/docs", while "/docs/./" keeps its slash. When everything cancels out, as in "/a/../",
// the result is the root and gets no second slash.
TEST(PathCleanRooted, KeepsTrailingSlashAndRoots) {
  expectEach(platform::path::cleanRooted, {
                                              {"", "/"},
                                              {"/", "/"},
                                              {"a", "/a"},
                                              {"a/", "/a/"},
                                              {"../x", "/x"},
                                              {"/docs/", "/docs/"},
                                              {"/docs/.", "/docs"},
                                              {"/docs/./", "/docs/"},
                                              {"/a//", "/a/"},
                                              {"/assets//app.js", "/assets/app.js"},
                                              {"/..", "/"},
                                              {"/../", "/"},
                                              {"/a/..", "/"},
                                              {"/a/../", "/"},
                                              {"/a/../index.html", "/index.html"},
                                              {"///", "/"},
                                              {"*", "/*"},
                                          });
}

TEST(PathJoin, PutsOneSlashBetweenAndCleans) {
  EXPECT_EQ(platform::path::join("/", "index.html"), "/index.html");
  EXPECT_EQ(platform::path::join("/docs", "index.html"), "/docs/index.html");
  EXPECT_EQ(platform::path::join("/docs/", "index.html"), "/docs/index.html");
  EXPECT_EQ(platform::path::join("docs", "index.html"), "docs/index.html");
  // The name is cleaned together with the directory, "/a/../b", so a ".." in it climbs out of dir.
  EXPECT_EQ(platform::path::join("/a", "../b"), "/b");
  // The slash is added even after an empty dir, so the result is rooted and not the relative
  // "index.html".
  EXPECT_EQ(platform::path::join("", "index.html"), "/index.html");
}

}  // namespace
