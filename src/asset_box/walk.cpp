// Listing the files below a root: a depth-first walk that reads every regular file.
//
// The walk keeps its own stack of the directories it is inside, so its depth costs heap
// memory rather than the stack of whichever thread runs it. Each directory's entries are
// read whole and the directory closed before the first of them is visited, so the walk holds
// one descriptor at a time (a directory or a file being read), however deep the tree.
#include "asset_box/walk.h"

#include <cerrno>

#include "asset_box/file_system.h"
#include "platform/fd/regular_file.h"

namespace asset_box {
namespace {

using platform::MaybeError;

// A directory the walk is inside: its entries and the next one to visit.
struct OpenDirectory {
  std::string path;    // on disk
  std::string prefix;  // its name below the root; empty for the root
  std::vector<std::string> entries;
  std::size_t next = 0;
};

// Reads the whole file and drops its content.
MaybeError readThrough(const std::string& path) {
  platform::Result<platform::RegularFile> file = platform::openRegularFile(path);
  if (!file.ok()) return file.error();
  MaybeError error = platform::readPieces(file->get(), [](std::string_view) { return true; });
  if (!error.ok()) return platform::pathError("read", path, error->systemCode());
  return std::nullopt;
}

// Walks depth first from the root, recording regular files into `walk`.
void walkTree(const std::string& root, Walk& walk) {
  const auto fail = [&walk](const platform::Error& error) {
    walk.shortOfResources = fs::isShortage(error.systemCode());
    walk.error = error;
  };
  std::vector<OpenDirectory> stack;
  const auto enter = [&stack, &fail](std::string path, std::string prefix) {
    platform::Result<std::vector<std::string>> entries = fs::directoryEntries(path);
    if (!entries.ok()) {
      fail(entries.error());
      return false;
    }
    stack.push_back({std::move(path), std::move(prefix), std::move(*entries)});
    return true;
  };
  if (!enter(root, "")) return;
  while (!stack.empty()) {
    OpenDirectory& current = stack.back();
    if (current.next == current.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& entry = current.entries[current.next++];
    std::string path = current.path + "/" + entry;
    std::string name = current.prefix.empty() ? entry : current.prefix + "/" + entry;
    platform::Result<struct stat> status = fs::statLink(path);
    if (status.ok() && S_ISLNK(status->st_mode)) {
      status = fs::statFollowing(path);
      if (status.ok() && !S_ISDIR(status->st_mode)) continue;
    }
    if (!status.ok()) return fail(status.error());
    if (S_ISDIR(status->st_mode)) {
      if (!enter(std::move(path), std::move(name))) return;  // leaves `current` stale
    } else if (S_ISREG(status->st_mode)) {
      if (MaybeError error = readThrough(path); !error.ok()) return fail(*error);
      walk.names.push_back(std::move(name));
    }
  }
}

}  // namespace

Walk walkFiles(const std::string& root) {
  Walk walk;
  platform::Result<struct stat> status = fs::statFollowing(root);
  if (!status.ok()) return walk;
  if (!S_ISDIR(status->st_mode)) {
    walk.error = platform::Error("cannot Walk non-directory: " + root);
    return walk;
  }
  walkTree(root, walk);
  return walk;
}

}  // namespace asset_box
