// AssetBox: the named set of front-end files, a read-only view of one directory on disk.
//
// Every lookup goes to the disk again, so files that change, appear or disappear are seen
// at the next call; the box keeps no file content. Only the set of the box's directories is
// remembered, built by the first HasDirectory call whose listing is not cut short by a lack
// of descriptors or memory. All operations may be called from many threads at once.
//
// Names inside a box are paths relative to the root with "/" between segments (index.html,
// css/site.css); every operation also takes a name with one leading "/" and reads each "\"
// as "/". No name ever reaches a file outside the root by its spelling.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "asset_box/turn_opens.h"
#include "asset_box/walk.h"
#include "platform/error/error.h"
#include "platform/fd/regular_file.h"
#include "platform/http/api/turn.h"
#include "platform/sync/thread_annotations.h"

namespace asset_box {

class AssetBox {
 public:
  // Makes a box over rootDir that no registry knows of; NewAssetBox is the usual way to get
  // a box. A relative rootDir is taken against the working directory at each use.
  AssetBox(std::string boxName, std::string relPath, std::string rootDir);
  // The lookups are virtual so that tests of the box's users can stand a double in for it.
  virtual ~AssetBox() = default;
  AssetBox(const AssetBox&) = delete;
  AssetBox& operator=(const AssetBox&) = delete;

  const std::string& boxName() const { return boxName_; }
  const std::string& relPath() const { return relPath_; }
  const std::string& rootDir() const { return rootDir_; }

  // Returns the names of all regular files under the root in ascending byte order,
  // dotfiles included. Reads every file in full on the way. Never fails: a missing root
  // gives an empty list; any other failure writes the box error line on standard output and
  // returns the names found before it.
  virtual std::vector<std::string> ListFiles() const;

  // Returns the whole content of the named regular file, or an error: "file does not exist"
  // for names that denote no readable regular file inside the root, or the operating
  // system's text when the status query fails.
  virtual platform::Result<std::string> ReadFile(std::string_view name) const;

  // Returns true iff ReadFile of the same name would succeed now. Opens the file but reads
  // none of it, so a file that opens and then fails to read counts as found.
  virtual bool HasFile(std::string_view name) const;

  // Opens the named regular file for a test and a read on one descriptor: returns it open,
  // with its size at opening, or the not-found error for names that denote no regular file
  // inside the root. An open that fails for lack of descriptors or memory (EMFILE, ENFILE,
  // ENOMEM) returns its own error instead, whose systemCode tells (see fs::isShortage): it
  // says nothing of the file. So does the open of a regular file that is there but cannot be
  // opened (no permission, an I/O error): found, and unreadable. The open file reads as it
  // was when opened, even once it is removed.
  virtual platform::Result<platform::RegularFile> OpenFile(std::string_view name) const;

  // OpenFile for a request of loop turn `turn` (null: of no turn): the requests of one turn
  // share one open of a name in this box, made by the first of them and kept in the box's
  // slot on the turn until the turn ends. Every such request was received before that open,
  // so none can tell. A failed open is not kept.
  platform::Result<SharedFile> OpenFileOfTurn(std::string_view name, http::Turn* turn) const;
  // Returns the bytes of `file`, which OpenFileOfTurn gave for `turn`, when a read of one byte
  // more than its size at opening gives exactly that size; null when the file has changed
  // size since or the read fails. The requests of the turn that share the open share this
  // read too.
  SharedContent ContentOfTurn(const SharedFile& file, http::Turn* turn) const;

  // For "/": returns HasFile("index.html"). Otherwise returns true iff the name, with one
  // leading "/" dropped and "\" read as "/", is exactly one of the box's directories as the
  // first call found them: the set is built once, from the listing, and never changes
  // afterwards; callers arriving during the build wait for it. A listing that the process's
  // lack of descriptors or memory (EMFILE, ENFILE, ENOMEM) stops leaves the set unbuilt:
  // that call answers false and the next one lists again. Any other listing failure keeps
  // the set as the listing left it.
  virtual bool HasDirectory(std::string_view name) const;

 protected:
  // Called by each directory test that found the set unbuilt, before it waits for the lock
  // of the build: a seam where a test lines such callers up, so that all of them reach the
  // lock while the set is still unbuilt.
  virtual void beforeDirSetBuild() const {}

 private:
  // Returns the absolute path that the name denotes inside the root, or the not-found
  // error for names that denote the root itself or hold a NUL byte, and when a relative
  // root cannot be made absolute.
  platform::Result<std::string> pathOf(std::string_view name) const;
  // Walks the root, writing the box error line when the walk stops early; names sorted.
  Walk listing() const;
  // Builds dirSet_ unless another call has; returns false when a lack of descriptors or
  // memory stopped the listing, leaving the set unbuilt.
  bool buildDirSet() const SUNNY_EXCLUDES(dirSetMutex_);
  // The set once dirSetBuilt_ is true: it never changes again, so it is read without the
  // lock, which the analysis cannot see.
  const std::unordered_set<std::string>& builtDirSet() const SUNNY_NO_THREAD_SAFETY_ANALYSIS {
    return dirSet_;
  }

  const std::string boxName_;
  const std::string relPath_;  // kept as given; not used after creation
  const std::string rootDir_;
  const std::optional<std::string> fixedAbsoluteRoot_;  // set when rootDir_ is absolute
  const http::TurnSlot<TurnOpens> turnOpens_;           // this box's opens on each turn

  mutable platform::Mutex dirSetMutex_;  // held while the set is built
  mutable std::atomic<bool> dirSetBuilt_{false};
  // Written under dirSetMutex_ before dirSetBuilt_ is set, read without a lock afterwards.
  mutable std::unordered_set<std::string> dirSet_ SUNNY_GUARDED_BY(dirSetMutex_);
};

// Returns the box registered under `name` ("\" read as "/"), creating and registering it over
// the first existing candidate directory for relPath when there is none. Concurrent calls
// with one name yield one box; relPath is ignored once the name is registered. Never fails.
//
// The candidates, in order: relPath against the working directory; then, for the source
// directory of the program's entry and the repository root (both fixed by the build),
// relPath below it and that path below "src" of $SUNNY_WORKSPACE; finally relPath as given.
std::shared_ptr<AssetBox> NewAssetBox(std::string_view name, std::string_view relPath);

// Returns the error of a name that is not a readable regular file of the box.
platform::Error NotFound();

}  // namespace asset_box
