// GET /api/snapshot's shared renderings: requests that come during a
// rendering share the next one (never the one under way, which was read
// before they asked), one rendering at a time per user, users apart.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/task.h"
#include "server/app/snapshot_renders.h"

namespace jov::server::app {
namespace {

using namespace std::chrono_literals;

// Renderings that each wait at a gate until the test opens it; the text of
// the n-th rendering started is "n".
class GatedRenders {
 public:
  SnapshotRenders::RenderFn fn() {
    return [this] {
      std::unique_lock lock(mutex_);
      const int n = ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return http::Response::json(http::Status::ok, std::make_shared<const std::string>(std::to_string(n)));
    };
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return started_ >= n; })) << "rendering " << n << " never started";
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
};

class SnapshotRendersTest : public ::testing::Test {
 protected:
  // Starts a request for `user`; its answer lands in the returned slot.
  std::shared_ptr<std::optional<http::Response>> request(const std::string& user) {
    auto answer = std::make_shared<std::optional<http::Response>>();
    tasks_.push_back(rt::spawn(rt_.executor(), [](std::shared_ptr<SnapshotRenders> renders, std::string user,
                                                  rt::BlockingPool* pool, SnapshotRenders::RenderFn fn,
                                                  std::shared_ptr<std::optional<http::Response>> out)
                                                   -> boost::asio::awaitable<void> {
      out->emplace(co_await renders->get(std::move(user), pool, std::move(fn)));
    }(renders_, user, &rt_.blocking(), gate_.fn(), answer)));
    return answer;
  }
  void wait_queued(const std::string& user, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (renders_->queued(user) < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "requests never queued";
      std::this_thread::sleep_for(1ms);
    }
  }
  void finish() {
    for (auto& t : tasks_) {
      auto joined = rt::block_on(rt_.executor(), t.join());
      ASSERT_TRUE(joined && *joined) << "a request's task failed";
    }
  }

  rt::Runtime rt_{2, 4};
  std::shared_ptr<SnapshotRenders> renders_ = std::make_shared<SnapshotRenders>();
  GatedRenders gate_;
  std::vector<rt::Task<void>> tasks_;
};

TEST_F(SnapshotRendersTest, RequestsDuringARenderingShareTheNextOne) {
  auto first = request("u");
  gate_.wait_started(1);
  std::vector<std::shared_ptr<std::optional<http::Response>>> later;
  for (int i = 0; i < 3; ++i) later.push_back(request("u"));
  wait_queued("u", 3);
  EXPECT_EQ(gate_.started(), 1) << "a second rendering of one user began while the first was under way";
  gate_.open();
  finish();

  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->body(), "1");
  for (const auto& answer : later) {
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->body(), "2") << "a request was answered with a rendering read before it came";
    EXPECT_EQ((*answer)->shared_body(), (*later[0])->shared_body()) << "the answers do not share one text";
  }
  EXPECT_EQ(gate_.started(), 2);
  EXPECT_EQ(renders_->queued("u"), 0u);
}

TEST_F(SnapshotRendersTest, OneUsersRenderingDoesNotHoldAnothersBack) {
  auto mine = request("u");
  gate_.wait_started(1);
  auto theirs = request("v");
  gate_.wait_started(2);  // under way beside the first, not queued behind it
  gate_.open();
  finish();
  ASSERT_TRUE(mine->has_value());
  ASSERT_TRUE(theirs->has_value());
  EXPECT_NE((*mine)->body(), (*theirs)->body());
}

}  // namespace
}  // namespace jov::server::app
