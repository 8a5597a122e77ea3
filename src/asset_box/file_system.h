// The asset box's file-system calls other than opening and reading whole files (platform/fd
// does those), each checked, retried on EINTR, and failing with the text "<call> <path>: <operating
// system's text>" and the failed call's errno value.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fd/regular_file.h"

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

// Returns the file's content when a read of one byte more than its size at opening gives
// exactly that size, so that it has neither grown nor shrunk; nothing when it has, or when
// the read fails.
std::optional<std::string> readAtItsSize(const platform::RegularFile& file);

}  // namespace asset_box::fs
