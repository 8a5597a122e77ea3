// The asset box: lookups by name inside the root, the listing, the directory set and the
// process-wide registry of boxes.
#include "asset_box/asset_box.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "asset_box/box_log.h"
#include "asset_box/file_system.h"
#include "asset_box/root_dir.h"
#include "asset_box/walk.h"
#include "platform/path/path.h"

namespace asset_box {
namespace {

using platform::Error;
using platform::Result;

std::string slashesForBackslashes(std::string_view text) {
  std::string result(text);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

// The root made absolute now when it is absolute already, so lookups need no working directory.
std::optional<std::string> absoluteIfRooted(const std::string& rootDir) {
  if (!rootDir.starts_with('/')) return std::nullopt;
  return platform::path::clean(rootDir);
}

}  // namespace

AssetBox::AssetBox(std::string boxName, std::string relPath, std::string rootDir)
    : boxName_(std::move(boxName)),
      relPath_(std::move(relPath)),
      rootDir_(std::move(rootDir)),
      fixedAbsoluteRoot_(absoluteIfRooted(rootDir_)) {}

Walk AssetBox::listing() const {
  const std::string root = slashesForBackslashes(rootDir_);
  Walk walk = walkFiles(root);
  if (!walk.error.ok()) writeBoxError("[" + root + "] error walking " + walk.error->message());
  std::sort(walk.names.begin(), walk.names.end());
  return walk;
}

std::vector<std::string> AssetBox::ListFiles() const { return std::move(listing().names); }

Result<std::string> AssetBox::pathOf(std::string_view name) const {
  // The operating system would read a NUL as the end of the name and look up its start.
  if (name.find('\0') != std::string_view::npos) return NotFound();
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string rooted = "/";
  rooted += slashesForBackslashes(name);
  const std::string cleaned = platform::path::clean(rooted);
  if (cleaned == "/") return NotFound();
  Result<std::string> root = fixedAbsoluteRoot_ ? *fixedAbsoluteRoot_ : fs::absolute(rootDir_);
  if (!root.ok()) return NotFound();
  // The cleaned name begins with "/" and holds no "..", so the result lies below the root.
  return std::move(*root) + cleaned;
}

namespace {

// Opens the file at a path that a lookup produced: the status query's own error when the
// entry cannot be queried, the not-found error for a directory or anything not readable.
Result<platform::RegularFile> openForLookup(const std::string& path) {
  Result<struct stat> status = fs::statFollowing(path);
  if (!status.ok()) return status.error();
  if (S_ISDIR(status->st_mode)) return NotFound();
  Result<platform::RegularFile> file = platform::openRegularFile(path);
  if (!file.ok()) return NotFound();
  return file;
}

}  // namespace

Result<std::string> AssetBox::ReadFile(std::string_view name) const {
  Result<std::string> path = pathOf(name);
  if (!path.ok()) return path.error();
  Result<platform::RegularFile> file = openForLookup(*path);
  if (!file.ok()) return file.error();
  std::string content;
  if (!platform::readWhole(file->get(), file->size(), content).ok()) return NotFound();
  return content;
}

Result<platform::RegularFile> AssetBox::OpenFile(std::string_view name) const {
  Result<std::string> path = pathOf(name);
  if (!path.ok()) return path.error();
  Result<platform::RegularFile> file = platform::openRegularFile(*path);
  if (file.ok() || fs::isShortage(file.error().systemCode())) return file;
  // A regular file that is there but cannot be opened was found: its open's error says why.
  Result<struct stat> status = fs::statFollowing(*path);
  if (status.ok() && S_ISREG(status->st_mode)) return file.error();
  return NotFound();
}

Result<SharedFile> AssetBox::OpenFileOfTurn(std::string_view name, http::Turn* turn) const {
  TurnOpens* opens = turn ? &turnOpens_.in(*turn) : nullptr;
  if (opens) {
    if (SharedFile kept = opens->find(name)) return kept;
  }
  Result<platform::RegularFile> file = OpenFile(name);
  if (!file.ok()) return file.error();
  auto shared = std::make_shared<const platform::RegularFile>(std::move(*file));
  if (opens) opens->keep(name, shared);
  return shared;
}

SharedContent AssetBox::ContentOfTurn(const SharedFile& file, http::Turn* turn) const {
  SharedContent* kept = turn ? turnOpens_.in(*turn).contentOf(file) : nullptr;
  if (kept && *kept) return *kept;
  std::optional<std::string> read = fs::readAtItsSize(*file);
  if (!read) return nullptr;
  auto content = std::make_shared<const std::string>(std::move(*read));
  if (kept) *kept = content;
  return content;
}

bool AssetBox::HasFile(std::string_view name) const {
  Result<std::string> path = pathOf(name);
  return path.ok() && openForLookup(*path).ok();
}

bool AssetBox::buildDirSet() const {
  beforeDirSetBuild();
  platform::MutexLock lock(dirSetMutex_);
  if (dirSetBuilt_.load(std::memory_order_relaxed)) return true;
  const Walk walk = listing();
  // A lack of descriptors or memory passes; the next directory test lists again.
  if (walk.shortOfResources) return false;
  for (const std::string& file : walk.names) {
    for (std::size_t slash = file.rfind('/'); slash != std::string::npos && slash > 0;
         slash = file.rfind('/', slash - 1)) {
      dirSet_.insert(file.substr(0, slash));
    }
  }
  dirSetBuilt_.store(true, std::memory_order_release);
  return true;
}

bool AssetBox::HasDirectory(std::string_view name) const {
  const bool built = dirSetBuilt_.load(std::memory_order_acquire) || buildDirSet();
  if (name == "/") return HasFile("index.html");
  if (!built) return false;
  if (name.starts_with('/')) name.remove_prefix(1);
  return builtDirSet().contains(slashesForBackslashes(name));
}

namespace {

// Every box made by NewAssetBox, by name with "\" read as "/". Entries are only ever added.
platform::Mutex registryMutex;
std::map<std::string, std::shared_ptr<AssetBox>> boxRegistry SUNNY_GUARDED_BY(registryMutex);

std::shared_ptr<AssetBox> registered(const std::string& key) {
  platform::MutexLock lock(registryMutex);
  const auto found = boxRegistry.find(key);
  return found == boxRegistry.end() ? nullptr : found->second;
}

}  // namespace

Error NotFound() { return Error("file does not exist"); }

std::shared_ptr<AssetBox> NewAssetBox(std::string_view name, std::string_view relPath) {
  const std::string key = slashesForBackslashes(name);
  if (std::shared_ptr<AssetBox> box = registered(key)) return box;
  const char* workspace = std::getenv("SUNNY_WORKSPACE");
  std::string rootDir = chooseRootDir(relPath, {SUNNY_ENTRY_SOURCE_DIR, SUNNY_REPOSITORY_DIR},
                                      workspace == nullptr ? "" : workspace);
  auto box =
      std::make_shared<AssetBox>(std::string(name), std::string(relPath), std::move(rootDir));
  platform::MutexLock lock(registryMutex);
  return boxRegistry.try_emplace(key, std::move(box)).first->second;
}

}  // namespace asset_box
