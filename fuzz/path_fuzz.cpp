// Fuzzes lexical path cleaning. Cleaning is idempotent and leaves no empty, "." or climbing
// ".." element behind; a rooted path stays rooted; the router's form always begins with "/"
// and keeps a trailing "/" exactly when its input had one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/path/path.h"

namespace {

using fuzz::require;
namespace path = platform::path;

// Returns true iff no element of p (between slashes) is empty, ".", or a ".." that could
// still remove something: in a rooted path no ".." stays; in a relative one only leading.
bool fullyCleaned(std::string_view p) {
  if (p == "/" || p == ".") return true;
  bool rooted = p.starts_with("/");
  std::string_view rest = rooted ? p.substr(1) : p;
  bool leadingDots = !rooted;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (!leadingDots) return false;
    } else {
      leadingDots = false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

void checkClean(std::string_view p) {
  std::string c = path::clean(p);
  require(!c.empty(), "clean gave an empty path");
  require(fullyCleaned(c), "clean left an element to clean");
  require(path::clean(c) == c, "clean is not idempotent");
  require(p.starts_with("/") == c.starts_with("/"), "clean changed whether the path is rooted");
}

void checkCleanRooted(std::string_view p) {
  std::string c = path::cleanRooted(p);
  require(c.starts_with("/"), "cleanRooted gave a path without a leading '/'");
  require(path::cleanRooted(c) == c, "cleanRooted is not idempotent");
  bool trailing = c.size() > 1 && c.ends_with("/");
  require(fullyCleaned(trailing ? std::string_view(c).substr(0, c.size() - 1) : c),
          "cleanRooted left an element to clean");
  if (c != "/") require(trailing == p.ends_with("/"), "cleanRooted changed the trailing '/'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  std::string_view first = input.text();
  std::string_view second = input.rest();
  checkClean(first);
  checkCleanRooted(first);
  require(path::join(first, second) == path::clean(std::string(first) + "/" + std::string(second)),
          "join differs from cleaning the joined text");
  return 0;
}
