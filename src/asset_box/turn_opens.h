// The files opened for the requests of one loop turn, and the bytes read of them, kept on the
// thread that serves the turn and shared by those requests: every one of them was received
// before the open, so each is answered as of an instant after it arrived. Nothing outlives
// the turn's end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd/regular_file.h"

namespace asset_box {

using SharedFile = std::shared_ptr<const platform::RegularFile>;
using SharedContent = std::shared_ptr<const std::string>;

// Returns the calling thread's open of `name` in `box` for turn `turn`, or null when there
// is none.
SharedFile findTurnOpen(const void* box, std::string_view name, std::uint64_t turn);
// Keeps `file` as the calling thread's open of `name` in `box` for turn `turn`.
void keepTurnOpen(const void* box, std::string_view name, std::uint64_t turn, SharedFile file);
// Returns the place for the bytes read of `file`, one of the calling thread's opens, or null
// when the thread keeps no such open.
SharedContent* turnContentOf(const SharedFile& file);
// Lets go of every open the calling thread keeps; a file still being sent stays open until
// its send ends.
void endTurnOpens();

}  // namespace asset_box
