// The backing directory of a new asset box: the first candidate that exists.
#include "asset_box/root_dir.h"

#include "asset_box/file_system.h"
#include "platform/path/path.h"

namespace asset_box {
namespace {

// The directory joined with relPath, less the first "/_test/_obj_test" in the result (the
// marker that a test build leaves in the source directory it records).
std::string belowSourceDir(std::string_view sourceDir, std::string_view relPath) {
  std::string candidate = platform::path::join(sourceDir, relPath);
  constexpr std::string_view kTestMarker = "/_test/_obj_test";
  if (const std::size_t at = candidate.find(kTestMarker); at != std::string::npos) {
    candidate.erase(at, kTestMarker.size());
  }
  return candidate;
}

// The path joined below "src" of the workspace; relative to the working directory when the
// workspace is not set.
std::string belowWorkspace(std::string_view workspace, std::string_view path) {
  if (workspace.empty()) return platform::path::join("src", path);
  return platform::path::join(platform::path::join(workspace, "src"), path);
}

bool exists(const std::string& path) { return fs::statFollowing(path).ok(); }

}  // namespace

std::string chooseRootDir(std::string_view relPath, const std::vector<std::string>& sourceDirs,
                          std::string_view workspace) {
  if (platform::Result<std::string> fromWorkingDir = fs::absolute(relPath);
      fromWorkingDir.ok() && exists(*fromWorkingDir)) {
    return *fromWorkingDir;
  }
  for (const std::string& sourceDir : sourceDirs) {
    std::string candidate = belowSourceDir(sourceDir, relPath);
    if (exists(candidate)) return candidate;
    candidate = belowWorkspace(workspace, candidate);
    if (exists(candidate)) return candidate;
  }
  return std::string(relPath);
}

}  // namespace asset_box
