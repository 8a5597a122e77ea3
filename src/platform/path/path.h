// Lexical cleaning of slash-separated paths. "/" is the only separator; "\" is an ordinary
// character. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace platform::path {

// Returns the shortest lexically equal path: runs of "/" become one, "." elements are
// removed, ".." removes the non-".." element before it, ".." at the start of a rooted path
// is dropped ("/.." is "/"); a trailing "/" is removed unless the result is "/"; an empty
// result is ".".
std::string clean(std::string_view p);

// The router's form: "/" for an empty path; "/" put in front when missing; cleaned as
// above; a trailing "/" of the input is kept when the result is not "/" ("/a//" is "/a/").
std::string cleanRooted(std::string_view p);

// Returns clean(dir + "/" + name): join("/", "index.html") is "/index.html".
std::string join(std::string_view dir, std::string_view name);

}  // namespace platform::path
