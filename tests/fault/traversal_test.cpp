// Traversal: hundreds of path forms that try to climb out of the front-end root (encoded
// and double-encoded dots, backslashes, overlong UTF-8, NUL bytes, absolute and drive-letter
// paths, very long paths). None returns the bytes of the canary files beside the root,
// however many redirects are followed.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "fault_server.h"

namespace {

const std::string kCanary = "canary-4f1d9c-not-to-be-served";

// Ways to write ".." and "/" that some decoder somewhere has once taken for them.
const std::vector<std::string> kDots = {
    "..",           "%2e%2e",      "%2E%2E",       ".%2e",
    "%2e.",         "%252e%252e",  "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae",
    "%c0%2e%c0%2e", "..%00",       "...",          "..%20",
    ".%00.",        "%uff0e%uff0e"};
const std::vector<std::string> kSlashes = {"/",         "%2f",    "%2F",    "\\",
                                           "%5c",       "%5C",    "%252f",  "%c0%af",
                                           "%e0%80%af", "%c1%9c", "%c0%5c", "//"};

std::vector<std::string> pathForms(const std::string& absoluteDir) {
  std::vector<std::string> forms;
  for (const auto& dots : kDots) {
    for (const auto& slash : kSlashes) {
      std::string climb;
      for (int depth = 1; depth <= 3; ++depth) {
        climb += dots + slash;
        forms.push_back("/" + climb + "canary.txt");
      }
      forms.push_back("/a/" + climb + climb + "canary.txt");
    }
  }
  const std::string a = absoluteDir;
  std::string encodedAbsolute;
  for (char c : a) encodedAbsolute += c == '/' ? std::string("%2f") : std::string(1, c);
  const std::vector<std::string> others = {
      a + "/canary.txt",
      "/" + a + "/canary.txt",
      "//" + a.substr(1) + "/canary.txt",
      "/%2f" + encodedAbsolute.substr(3) + "%2fcanary.txt",
      "http://a" + a + "/canary.txt",
      "http://a/../canary.txt",
      "http://a/%2e%2e/%2e%2e/canary.txt",
      "file://" + a + "/canary.txt",
      "/C:/canary.txt",
      "/C:\\..\\canary.txt",
      "/c:%5c..%5c..%5ccanary.txt",
      "/C%3a%5c..%5ccanary.txt",
      "C:\\canary.txt",
      "\\..\\canary.txt",
      "/%5c..%5c..%5ccanary.txt",
      "/index.html%00/../../canary.txt",
      "/%00/../canary.txt",
      "/..%00/canary.txt",
      "/..;/canary.txt",
      "/.%2e/.%2e/canary.txt",
      "/%2e%2e%2f%2e%2e%2fcanary.txt",
      "/a/b/../../../canary.txt",
      "/./.././../canary.txt",
      "/" + std::string(5000, 'a') + "/../../../canary.txt",
  };
  forms.insert(forms.end(), others.begin(), others.end());
  std::string deep = "/";
  for (int i = 0; i < 5000; ++i) deep += "a/";
  for (int i = 0; i < 5003; ++i) deep += "../";
  forms.push_back(deep + "canary.txt");
  std::string climbs = "/";
  for (int i = 0; i < 30000; ++i) climbs += "%2e%2e/";
  forms.push_back(climbs + "canary.txt");
  forms.push_back("/" + std::string(200000, 'x'));
  return forms;
}

// Requests target and follows up to five redirects; returns every body received.
std::string bodiesFollowingRedirects(int port, std::string target) {
  std::string bodies;
  for (int hop = 0; hop < 6; ++hop) {
    auto r = testsupport::request(port, fault::get(target, true));
    bodies += r.body;
    std::string location = fault::header(r, "location");
    if (r.status != 301 || location.empty()) break;
    target = location.starts_with("//") ? location.substr(location.find('/', 2)) : location;
  }
  return bodies;
}

TEST(FaultTraversal, NoPathFormReturnsACanaryFromBesideTheRoot) {
  testsupport::TempDir dir;
  dir.write("frontend/dist/index.html", "<!doctype html><p>root</p>");
  dir.write("frontend/dist/a/b/inside.txt", "inside");
  dir.write("canary.txt", kCanary);           // the working directory
  dir.write("frontend/canary.txt", kCanary);  // right beside the root
  fault::Sunny sunny(dir);
  ASSERT_TRUE(sunny.serving()) << sunny.child().stderrText();
  // The probe itself works: a file inside the root comes back, also by a cleaned path.
  ASSERT_EQ(bodiesFollowingRedirects(sunny.port(), "/a/b/inside.txt"), "inside");
  ASSERT_EQ(bodiesFollowingRedirects(sunny.port(), "/a/./x/../b/inside.txt"), "inside");

  auto forms = pathForms(dir.path().string());
  ASSERT_GE(forms.size(), 200u);
  for (const auto& form : forms) {
    std::string bodies = bodiesFollowingRedirects(sunny.port(), form);
    EXPECT_EQ(bodies.find(kCanary), std::string::npos) << form.substr(0, 200);
  }
  std::cout << "traversal: " << forms.size() << " path forms, no canary\n";
  EXPECT_TRUE(sunny.running());
  EXPECT_EQ(sunny.stop(), 0);
}

}  // namespace
