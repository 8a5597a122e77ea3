// Turn: one turn of a loop as the handlers of its requests see it: its number, and what
// their owners (an asset box) keep for the turn's requests, each owner in its own TurnSlot.
// The loop ends the turn once its requests are answered, and the end drops all it keeps. A
// Turn belongs to its loop's thread; one TurnSlot serves the turns of many threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace http {

template <typename State>
class TurnSlot;

class Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Every request of one number on one loop was received before any handler of that turn
  // ran there, so whatever a handler finds in the turn is as of an instant after each of
  // them arrived.
  std::uint64_t number() const { return number_; }
  // Drops every state kept in the turn (a file held only by it closes) and makes it the
  // loop's next turn.
  void end() {
    states_.clear();
    ++number_;
  }

 private:
  template <typename State>
  friend class TurnSlot;
  struct Kept {
    std::size_t slot;
    std::shared_ptr<void> state;
  };
  // A number no other slot of the process has.
  static std::size_t newSlot() {
    static std::atomic<std::size_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  std::uint64_t number_ = 1;  // from 1, so that 0 is no turn's
  std::vector<Kept> states_;  // few: one for each owner that used the turn
};

// One owner's place on every turn for a State: each owner (a box) makes its own, so that two
// owners never see each other's state, whatever they are.
template <typename State>
class TurnSlot {
 public:
  TurnSlot() = default;
  TurnSlot(const TurnSlot&) = delete;
  TurnSlot& operator=(const TurnSlot&) = delete;

  // This slot's state in `turn`, made (value-initialised) at its first use in the turn.
  State& in(Turn& turn) const {
    for (const Turn::Kept& kept : turn.states_) {
      if (kept.slot == id_) return *static_cast<State*>(kept.state.get());
    }
    auto state = std::make_shared<State>();
    State& made = *state;
    turn.states_.push_back({id_, std::move(state)});
    return made;
  }

 private:
  const std::size_t id_ = Turn::newSlot();
};

}  // namespace http
