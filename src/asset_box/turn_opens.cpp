// The calling thread's opens of the current turn: a short list, as a turn asks for few files.
#include "asset_box/turn_opens.h"

#include <algorithm>
#include <vector>

namespace asset_box {
namespace {

struct TurnOpen {
  const void* box;
  std::string name;
  std::uint64_t turn;
  SharedFile file;
  SharedContent content;  // null until a request of the turn reads the file whole
};

// Only the loop thread that owns it uses it.
thread_local std::vector<TurnOpen> opens;

}  // namespace

SharedFile findTurnOpen(const void* box, std::string_view name, std::uint64_t turn) {
  const auto found = std::find_if(opens.begin(), opens.end(), [&](const TurnOpen& open) {
    return open.turn == turn && open.box == box && open.name == name;
  });
  return found == opens.end() ? nullptr : found->file;
}

void keepTurnOpen(const void* box, std::string_view name, std::uint64_t turn, SharedFile file) {
  opens.push_back({box, std::string(name), turn, std::move(file), nullptr});
}

SharedContent* turnContentOf(const SharedFile& file) {
  const auto found = std::find_if(opens.begin(), opens.end(),
                                  [&](const TurnOpen& open) { return open.file == file; });
  return found == opens.end() ? nullptr : &found->content;
}

void endTurnOpens() { opens.clear(); }

}  // namespace asset_box
