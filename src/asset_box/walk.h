// The depth-first walk that lists the regular files below a box's root.
#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace asset_box {

struct Walk {
  std::vector<std::string> names;  // relative to the root, in the order visited
  platform::MaybeError error;      // why the walk stopped early, if it did
  // The walk stopped because the process ran short of descriptors or memory (EMFILE, ENFILE,
  // ENOMEM): a passing state of the process that says nothing about the tree.
  bool shortOfResources = false;
};

// Walks the tree below `root`: the entries of each directory in ascending byte order, dotfiles
// included. Records each regular file, after reading it whole, by its path relative to the
// root. A symbolic link is never recorded itself: one to a directory is descended under the
// link's name, one to anything else is passed over, a dangling one stops the walk. Other
// kinds of entry are passed over. The walk stops at the first failure, keeping the names
// recorded so far. A root that does not exist gives no names and no error; one that is not a
// directory fails with "cannot Walk non-directory: " and the root. The walk's depth costs
// heap memory, not stack, and it holds one descriptor at a time.
Walk walkFiles(const std::string& root);

}  // namespace asset_box
