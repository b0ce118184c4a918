/*
 * Coalesces snapshot renderings per user. get joins the user's queued Rendering or creates one,
 * and the request that moves it to running builds a Job, which runs render_from on the pool or
 * inline. render_from works through the renderings queued behind, setting each one's Event once
 * its answer is written. A Job destroyed unrun calls abandon, so its waiters get a 503 rather than
 * waiting forever.
 */
#include "server/app/snapshot_renders.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "base/error.h"
#include "rt/notify.h"
#include "server/api_error.h"

namespace jov::server::app {

namespace asio = boost::asio;

struct SnapshotRenders::Rendering {
  Rendering(const asio::any_io_executor& ex, RenderFn fn) : done(ex), render(std::move(fn)) {}
  rt::Event done;       // set once `answer` is
  const RenderFn render;
  std::size_t requests = 0;  // under the owner's lock
  http::Response answer;
};

// The pool job of one user's renderings. Dropped unrun, it answers them.
class SnapshotRenders::Job {
 public:
  Job(std::shared_ptr<SnapshotRenders> owner, std::string user, std::shared_ptr<Rendering> first)
      : owner_(std::move(owner)), user_(std::move(user)), first_(std::move(first)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) = delete;
  // first_ is null once operator() has run, because it was exchanged away, so only a job dropped
  // unrun reaches abandon.
  ~Job() {
    if (first_) owner_->abandon(user_, first_);
  }
  void operator()() { owner_->render_from(user_, std::exchange(first_, nullptr)); }

 private:
  std::shared_ptr<SnapshotRenders> owner_;
  std::string user_;
  std::shared_ptr<Rendering> first_;
};

asio::awaitable<http::Response> SnapshotRenders::get(std::string user, rt::BlockingPool* pool, RenderFn render) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Rendering> mine;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = users_[user];
    // A request that comes while a rendering runs joins `next`, the one that will run after it.
    // Only the first of these supplies `render`; later requests' functions are dropped.
    if (!slot.next) slot.next = std::make_shared<Rendering>(ex, std::move(render));
    mine = slot.next;
    ++mine->requests;
    if (!slot.running) {
      slot.running = std::exchange(slot.next, nullptr);
      start = true;
    }
  }
  if (start) {
    Job job(shared_from_this(), user, mine);
    if (pool == nullptr) {
      job();
    } else {
      pool->post(std::move(job));
    }
  }
  co_await mine->done.wait();
  // A copy: the headers, and the shared text by reference.
  co_return mine->answer;
}

std::size_t SnapshotRenders::queued(const std::string& user) {
  std::lock_guard lock(mutex_);
  auto found = users_.find(user);
  return found != users_.end() && found->second.next ? found->second.next->requests : 0;
}

void SnapshotRenders::render_from(const std::string& user, std::shared_ptr<Rendering> rendering) {
  while (rendering) {
    try {
      rendering->answer = rendering->render();
    } catch (...) {
      rendering->answer = ApiErrorResponse::internal(base::exception_text(std::current_exception())).to_response();
    }
    rendering->done.set();
    std::lock_guard lock(mutex_);
    Slot& slot = users_[user];
    // done.set() happens before the lock is taken, so waiters may resume while this thread locks.
    // The queued rendering becomes running, and the slot is erased when none is queued, so the
    // next get starts a fresh job.
    rendering = slot.running = std::exchange(slot.next, nullptr);
    if (!rendering) users_.erase(user);
  }
}

void SnapshotRenders::abandon(const std::string& user, const std::shared_ptr<Rendering>& first) {
  std::shared_ptr<Rendering> next;
  {
    std::lock_guard lock(mutex_);
    if (auto found = users_.find(user); found != users_.end()) {
      next = std::move(found->second.next);
      users_.erase(found);
    }
  }
  for (const auto& r : {first, next}) {
    if (!r) continue;
    r->answer = ApiErrorResponse::make(http::Status::service_unavailable, "unavailable", "the server is stopping")
                    .to_response();
    r->done.set();
  }
}

}  // namespace jov::server::app
