// Listing the files below a root: a depth-first walk that reads every regular file.
#include "asset_box/walk.h"

#include "asset_box/file_system.h"

namespace asset_box {
namespace {

using platform::MaybeError;

// Reads the whole file and drops its content.
MaybeError readThrough(const std::string& path) {
  platform::Result<fs::FileDescriptor> file = fs::openRegularFile(path);
  if (!file) return file.error();
  return fs::readToEnd(*file, path, nullptr);
}

// Visits the directory at `dirPath`, whose names below the root begin with `prefix`.
MaybeError walkDirectory(const std::string& dirPath, const std::string& prefix,
                         std::vector<std::string>& names) {
  platform::Result<std::vector<std::string>> entries = fs::directoryEntries(dirPath);
  if (!entries) return entries.error();
  for (const std::string& entry : *entries) {
    const std::string path = dirPath + "/" + entry;
    const std::string name = prefix.empty() ? entry : prefix + "/" + entry;
    platform::Result<struct stat> status = fs::statLink(path);
    if (!status) return status.error();
    if (S_ISLNK(status->st_mode)) {
      status = fs::statFollowing(path);
      if (!status) return status.error();
      if (!S_ISDIR(status->st_mode)) continue;
    }
    if (S_ISDIR(status->st_mode)) {
      if (MaybeError error = walkDirectory(path, name, names)) return error;
    } else if (S_ISREG(status->st_mode)) {
      if (MaybeError error = readThrough(path)) return error;
      names.push_back(name);
    }
  }
  return std::nullopt;
}

}  // namespace

Walk walkFiles(const std::string& root) {
  Walk walk;
  platform::Result<struct stat> status = fs::statFollowing(root);
  if (!status) return walk;
  if (!S_ISDIR(status->st_mode)) {
    walk.error = platform::Error("cannot Walk non-directory: " + root);
    return walk;
  }
  walk.error = walkDirectory(root, "", walk.names);
  return walk;
}

}  // namespace asset_box
