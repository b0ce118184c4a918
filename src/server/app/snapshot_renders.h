// SnapshotRenders: GET /api/snapshot's renderings, shared by the requests
// that wait for them.
//
// A snapshot is the whole workspace: at 100,000 messages most of a second of
// CPU and tens of MiB of text. A request that comes while a rendering for the
// same user is under way waits for the next one, which starts as soon as the
// one under way ends and answers every request that came meanwhile. So each
// request gets a snapshot read after it arrived (it holds everything its
// client saw happen before asking), yet however many clients poll, one user
// costs at most one rendering at a time, and the answers of one rendering
// share its text (sent from it, never copied).
//
// Renderings run on the blocking pool the request names (inline on the
// caller's thread when there is none: the tests' app states), one pool job
// for a rendering and those queued behind it; no request occupies a pool
// thread while it waits. A rendering runs the function of the request that
// queued it; a failure is its answer (an error response), given to every
// request of that rendering.
//
// Thread-safety: `get` may be called from any thread, concurrently. A
// request cancelled while it waits leaves; the rendering goes on for the
// others and its text is freed with its last holder. The pool's jobs hold
// the object.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.h"
#include "rt/blocking.h"

namespace jov::server::app {

class SnapshotRenders : public std::enable_shared_from_this<SnapshotRenders> {
 public:
  // Renders one user's snapshot; blocking.
  using RenderFn = std::function<http::Response()>;

  // The answer of a rendering of `user`'s snapshot that starts after this
  // call: joins the rendering queued behind the one under way, or queues one
  // that runs `render`, on `pool` (inline when null; when set it must
  // outlive the rendering).
  boost::asio::awaitable<http::Response> get(std::string user, rt::BlockingPool* pool, RenderFn render);

  // How many requests wait for the rendering queued for `user` (tests).
  std::size_t queued(const std::string& user);

 private:
  struct Rendering;
  struct Slot {
    std::shared_ptr<Rendering> running;  // under way; its requests came before it started
    std::shared_ptr<Rendering> next;     // to start when `running` ends; requests join it
  };

  class Job;

  // Renders `first`, then whatever queued behind it for `user`, until none.
  void render_from(const std::string& user, std::shared_ptr<Rendering> first);
  // A job dropped unrun (the pool stopped): its renderings answer 503.
  void abandon(const std::string& user, const std::shared_ptr<Rendering>& first);

  std::mutex mutex_;
  std::unordered_map<std::string, Slot> users_;  // users with a rendering under way
};

}  // namespace jov::server::app
