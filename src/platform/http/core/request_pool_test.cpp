// How a loop's request states follow its load: a busy loop makes none anew turn after turn,
// and once its load has fallen it frees what the load no longer needs, keeping an idle loop's
// few for the next requests.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "platform/http/core/connection.h"

namespace http {
namespace {

// Takes n states at once, as a turn that reads from n connections does, and gives them back.
// Returns where they live.
std::set<RequestState*> busyTurn(RequestPool& pool, std::size_t n) {
  std::vector<std::unique_ptr<RequestState>> taken;
  std::set<RequestState*> addresses;
  for (std::size_t i = 0; i < n; ++i) {
    taken.push_back(pool.take());
    addresses.insert(taken.back().get());
  }
  for (auto& state : taken) pool.give(std::move(state));
  return addresses;
}

bool allAmong(const std::set<RequestState*>& states, const std::set<RequestState*>& made) {
  for (RequestState* state : states) {
    if (!made.contains(state)) return false;
  }
  return true;
}

TEST(RequestPool, ABusyLoopReusesItsStatesTurnAfterTurnAcrossItsTrims) {
  RequestPool pool;
  const std::set<RequestState*> made = busyTurn(pool, 200);
  for (int turn = 0; turn < 3; ++turn) {
    pool.trim();
    EXPECT_EQ(busyTurn(pool, 200), made) << "turn " << turn;
  }
}

TEST(RequestPool, ALighterLoadKeepsOnlyWhatItNeedsAndMakesNoneAnew) {
  RequestPool pool;
  const std::set<RequestState*> made = busyTurn(pool, 200);
  pool.trim();
  busyTurn(pool, 150);
  pool.trim();  // what the lighter turns did not take since the last trim is freed
  EXPECT_LT(pool.kept(), made.size());
  EXPECT_TRUE(allAmong(busyTurn(pool, 150), made));
}

TEST(RequestPool, ALoopWhoseLoadHasEndedKeepsAnIdleLoopsFewAfterItsSecondTrim) {
  RequestPool pool;
  const std::set<RequestState*> made = busyTurn(pool, 200);
  pool.trim();  // the states were taken since the trim before: all stay
  EXPECT_TRUE(pool.holdsSpare());
  pool.trim();  // none was taken since
  EXPECT_FALSE(pool.holdsSpare());
  ASSERT_GT(pool.kept(), 0u);
  const std::size_t few = pool.kept();
  pool.trim();
  EXPECT_EQ(pool.kept(), few) << "an idle loop's few stay";
  EXPECT_TRUE(made.contains(pool.take().get())) << "the next request reuses one of them";
}

}  // namespace
}  // namespace http
