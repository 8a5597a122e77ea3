// Lexical cleaning of slash-separated paths: one pass over the elements, writing the result
// in place so that ".." can take back the element written before it.
#include "platform/path/path.h"

namespace platform::path {
namespace {

// Whether a cleaned path starts at the root.
enum class Root { unrooted, rooted };

// Cleans the "/"-separated elements of p. A rooted result starts with "/" whatever p starts
// with; an unrooted one keeps the ".." elements it cannot resolve. Never ends in "/" unless
// the whole result is "/"; may be empty when unrooted.
std::string cleanElements(std::string_view p, Root root) {
  const bool rooted = root == Root::rooted;
  std::string out;
  out.reserve(p.size() + 1);
  if (rooted) out.push_back('/');
  // out[0, floor) is never taken back by "..": the root, or leading ".." elements.
  std::size_t floor = out.size();
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view element = p.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        const std::size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
        continue;
      }
      if (rooted) continue;
      if (!out.empty()) out.push_back('/');
      out.append("..");
      floor = out.size();
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(element);
  }
  return out;
}

}  // namespace

std::string clean(std::string_view p) {
  std::string out = cleanElements(p, p.starts_with('/') ? Root::rooted : Root::unrooted);
  if (out.empty()) out.push_back('.');
  return out;
}

std::string cleanRooted(std::string_view p) {
  std::string out = cleanElements(p, Root::rooted);
  if (!p.empty() && p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return clean(joined);
}

}  // namespace platform::path
