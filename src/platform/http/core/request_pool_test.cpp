// How many request states a loop keeps between turns: all that a busy turn gave back while
// later turns need them, and an idle loop's few once they have stayed unused for a trim.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/http/core/connection.h"

namespace http {
namespace {

// Takes n states at once, as a turn that reads from n connections does, and gives them back.
void busyTurn(RequestPool& pool, std::size_t n) {
  std::vector<std::unique_ptr<RequestState>> taken;
  for (std::size_t i = 0; i < n; ++i) taken.push_back(pool.take());
  for (auto& state : taken) pool.give(std::move(state));
}

TEST(RequestPool, KeepsWhatBusyTurnsNeedAndFreesItAfterATrimWithoutThem) {
  RequestPool pool;
  busyTurn(pool, 200);
  EXPECT_EQ(pool.kept(), 200u);
  pool.trim();  // the states were needed since the trim before
  busyTurn(pool, 150);
  pool.trim();  // 150 were needed, 50 were not
  EXPECT_EQ(pool.kept(), 150u);
  EXPECT_TRUE(pool.holdsSpare());
  pool.trim();  // none was needed
  EXPECT_EQ(pool.kept(), 16u);
  EXPECT_FALSE(pool.holdsSpare());
  pool.trim();
  EXPECT_EQ(pool.kept(), 16u);
}

TEST(RequestPool, AStateTakenFromTheKeptOnesIsReused) {
  RequestPool pool;
  std::unique_ptr<RequestState> first = pool.take();
  RequestState* address = first.get();
  pool.give(std::move(first));
  EXPECT_EQ(pool.take().get(), address);
}

}  // namespace
}  // namespace http
