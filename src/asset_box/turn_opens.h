// The files one box opened for the requests of one loop turn, and the bytes read of them,
// kept in the box's slot on that turn and shared by those requests: every one of them was
// received before the open, so each is answered as of an instant after it arrived. The
// turn's end lets go of them all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd/regular_file.h"

namespace asset_box {

using SharedFile = std::shared_ptr<const platform::RegularFile>;
using SharedContent = std::shared_ptr<const std::string>;

class TurnOpens {
 public:
  // Returns the open of `name`, or null when there is none.
  SharedFile find(std::string_view name) const;
  // Keeps `file` as the open of `name`.
  void keep(std::string_view name, SharedFile file);
  // Returns the place for the bytes read of `file`, one of the opens kept, or null when it
  // is none of them.
  SharedContent* contentOf(const SharedFile& file);

 private:
  struct Open {
    std::string name;
    SharedFile file;
    SharedContent content;  // null until a request of the turn reads the file whole
  };
  std::vector<Open> opens_;  // a short list, as a turn asks for few files
};

}  // namespace asset_box
