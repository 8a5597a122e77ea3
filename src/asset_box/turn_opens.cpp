// A box's opens of one turn: found by a walk of their short list.
#include "asset_box/turn_opens.h"

#include <algorithm>

namespace asset_box {

SharedFile TurnOpens::find(std::string_view name) const {
  const auto found = std::find_if(opens_.begin(), opens_.end(),
                                  [&](const Open& open) { return open.name == name; });
  return found == opens_.end() ? nullptr : found->file;
}

void TurnOpens::keep(std::string_view name, SharedFile file) {
  opens_.push_back({std::string(name), std::move(file), nullptr});
}

SharedContent* TurnOpens::contentOf(const SharedFile& file) {
  const auto found = std::find_if(opens_.begin(), opens_.end(),
                                  [&](const Open& open) { return open.file == file; });
  return found == opens_.end() ? nullptr : &found->content;
}

}  // namespace asset_box
