// The asset box's file-system calls other than opening and reading files (platform/fd does
// those), each checked, retried on EINTR, and failing with the text "<call> <path>: <operating
// system's text>" and the failed call's errno value.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace asset_box::fs {

// Returns true iff the errno value says the process ran short of descriptors or memory
// (EMFILE, ENFILE, ENOMEM): a passing state, which tells nothing about the file.
bool isShortage(int code);

// Returns the process's working directory.
platform::Result<std::string> workingDirectory();

// Returns `path` itself when it begins with "/", otherwise the working directory joined with
// it; cleaned either way.
platform::Result<std::string> absolute(std::string_view path);

// Returns the status of the entry at `path`, following symbolic links.
platform::Result<struct stat> statFollowing(const std::string& path);
// Returns the status of the entry at `path` itself, not following a final symbolic link.
platform::Result<struct stat> statLink(const std::string& path);

// Returns the names in the directory at `path`, without "." and "..", in ascending byte order.
platform::Result<std::vector<std::string>> directoryEntries(const std::string& path);

}  // namespace asset_box::fs
