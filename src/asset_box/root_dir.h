// The choice of an asset box's backing directory among its candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace asset_box {

// Returns the first candidate whose status query (following links) succeeds, whatever kind
// of entry it finds, or relPath unchanged when none does. The candidates, in order:
//   1. relPath made absolute against the working directory, cleaned;
//   2. for each of sourceDirs in turn: the directory joined with relPath, less the first
//      "/_test/_obj_test" in it; then that path joined below "src" of `workspace` ("src"
//      relative to the working directory when workspace is empty).
std::string chooseRootDir(std::string_view relPath, const std::vector<std::string>& sourceDirs,
                          std::string_view workspace);

}  // namespace asset_box
