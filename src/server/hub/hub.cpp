#include "server/hub/hub.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "rt/detail/wait_list.h"

namespace jov::server::hub {

namespace asio = boost::asio;

// How a parked subscription is woken. A subscription waits in its own wait
// list (at most one waiter: the task that owns it), guarded by the hub's
// mutex; a publication takes every parked waiter out under that mutex and
// completes them after releasing it, each completion posted once to its
// waiter's executor. The deadline of a wait is a timer, used only on the
// waiter's executor (a strand) and armed only when the deadline changes
// (once per heartbeat period), never per event. The bell keeps the hub alive
// for the cancellation handler it leaves in the waiting operation's slot.
//
// While parked, the bell is linked into the hub's parked list (oldest
// first); whoever takes its waiter out (a publication or a turn handed on,
// the timer, the close) unlinks it in the same critical section. A bell whose
// wait was cancelled stays linked until its next wait re-links it at the end,
// or its subscription goes.
//
// A waiter taken out for a new event (by a publication or a turn handed on)
// has its look taken for it in that same critical section: the waker appends
// the frames to the waiting call's list and leaves the outcome in `handed`,
// and the woken stream returns them without taking the lock. The waiter is
// parked, and its completion is posted after the lock is released, so the
// waker's writes happen before the owner reads them. A wait cancelled before
// a waker took it out has no op left in the list, and no waker touches it.
struct Doorbell {
  Doorbell(std::shared_ptr<Hub> h, const asio::any_io_executor& ex)
      : hub(std::move(h)), waiters(hub->mu_, ex), timer(ex) {}
  std::shared_ptr<Hub> hub;
  rt::detail::WaitList waiters;  // guarded by the hub's mutex
  // Guarded by the hub's mutex:
  bool parked = false;          // in the hub's parked list
  Doorbell* prev = nullptr;     // the list's links
  Doorbell* next = nullptr;
  std::uint64_t parked_at = 0;  // the newest number when it parked: woken for a newer one
  // A turn handed by a wake-up, not taken as a token yet. Set under the
  // hub's mutex while the owner is parked; once woken, the owner alone reads
  // and clears it (taking the turn as a token), or the subscription's end,
  // under the mutex.
  bool has_turn = false;
  // The parked call's look (set when it parks, under the hub's mutex): whose
  // cursor, into which list, within which limits; and what the waker's look
  // took, for the owner to read once woken.
  Subscription* owner = nullptr;
  std::vector<HubFrame>* out = nullptr;
  std::size_t max_frames = 1;
  std::size_t max_bytes = 0;
  std::optional<std::expected<void, Subscription::NoFrame>> handed;
  asio::steady_timer timer;      // on the waiter's executor only
  std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::max();

  // On the waiter's executor: makes sure the timer wakes the waiter at
  // `deadline` (none for the far future).
  void arm(std::chrono::steady_clock::time_point deadline, const std::shared_ptr<Doorbell>& self) {
    if (deadline == armed) return;
    armed = deadline;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      timer.cancel();
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr<Doorbell>(self)](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed, cancelled or destroyed
      if (auto bell = weak.lock()) bell->wake();
    });
  }

  // Wakes the waiter, if one is parked (its deadline has come).
  void wake() {
    rt::detail::WaitOp* op = nullptr;
    {
      std::lock_guard lock(hub->mu_);
      op = waiters.pop();
      if (op != nullptr && parked) hub->unlink_parked_locked(this);
    }
    if (op != nullptr) op->complete({});
  }
};

// --- Hub --------------------------------------------------------------------

Hub::Hub(HubConfig config, std::uint64_t first_seq, Render render)
    : config_(config),
      render_(std::move(render)),
      next_seq_(std::max<std::uint64_t>(first_seq, 1)),
      published_(next_seq_ - 1) {}

std::expected<std::shared_ptr<Hub>, std::string> Hub::with_start_seq(HubConfig config, std::uint64_t first_seq,
                                                                     Render render) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  return std::make_shared<Hub>(config, first_seq, std::move(render));
}

std::uint64_t Hub::publish(core::CoreEvent event) {
  return publish_event(HubEvent(std::in_place_index<0>, std::move(event)));
}

std::uint64_t Hub::publish_cross_bot(core::CrossBotEvent event) {
  return publish_event(HubEvent(std::in_place_index<1>, std::move(event)));
}

std::uint64_t Hub::publish_event(const HubEvent& event) {
  // Publication comes from one task, so the number read here is the one the
  // event gets below; rendering happens outside the lock.
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_;
  }
  auto entry = std::make_shared<const Publish>(seq, render_ ? render_(event, seq) : std::string());
  std::vector<SharedPublish> evicted;  // released outside the lock
  std::vector<rt::detail::WaitOp*> woken;
  {
    std::lock_guard lock(mu_);
    ++next_seq_;
    published_.store(seq, std::memory_order_release);
    ring_bytes_ += entry->wire().size();
    ring_.push_back(std::move(entry));
    while (ring_.size() > 1 && (ring_.size() > config_.replay_capacity || ring_bytes_ > config_.replay_bytes)) {
      ring_bytes_ -= ring_.front()->wire().size();
      evicted.push_back(std::move(ring_.front()));
      ring_.pop_front();
    }
    wake_waiting_locked(woken);
  }
  // All but one go out to idle threads at once; the last runs on this one,
  // once the publishing task parks, returns or steps aside (a lone stream
  // woken thus costs no other thread a wake-up).
  if (!woken.empty()) {
    rt::detail::WaitOp* last = woken.back();
    woken.pop_back();
    rt::detail::complete_all(woken);
    last->complete_as_continuation({});
  }
  return seq;
}

std::uint64_t Hub::current_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_ - 1;
}

std::uint64_t Hub::oldest_locked() const { return ring_.empty() ? next_seq_ : ring_.front()->seq(); }

Subscription Hub::subscribe(std::optional<std::uint64_t> last) {
  std::optional<Resync> notice;
  std::uint64_t last_delivered = 0;
  std::lock_guard lock(mu_);
  const std::uint64_t newest = next_seq_ - 1;
  const std::uint64_t oldest = oldest_locked();
  auto resync = [&](std::string_view reason) {
    std::optional<std::uint64_t> available;
    if (!ring_.empty()) available = oldest;
    notice = Resync{reason, last, available, next_seq_};
    last_delivered = newest;
  };
  if (!last) {
    // A new client gets the whole ring, then live events.
    last_delivered = oldest - 1;
  } else if (*last > newest) {
    resync(kClientAhead);
  } else if (*last + 1 < oldest) {
    resync(kReplayOverflow);
  } else {
    last_delivered = *last;
  }
  return Subscription(shared_from_this(), std::move(notice), last_delivered);
}

void Hub::close() {
  std::vector<rt::detail::WaitOp*> woken;
  std::vector<std::shared_ptr<std::function<void()>>> watchers;
  {
    std::lock_guard lock(mu_);
    // Remembered whether or not a stream is open: one that opens later
    // ends too.
    if (closed_after_) return;
    closed_after_ = next_seq_ - 1;
    closed_.store(true, std::memory_order_release);
    take_parked_locked(woken);
    for (auto& w : close_watchers_) {
      if (auto f = w.lock()) watchers.push_back(std::move(f));
    }
    close_watchers_.clear();
  }
  rt::detail::complete_all(woken);
  for (auto& f : watchers) (*f)();
}

std::shared_ptr<void> Hub::on_close(std::function<void()> watcher) {
  auto f = std::make_shared<std::function<void()>>(std::move(watcher));
  {
    std::lock_guard lock(mu_);
    if (!closed_after_) {
      if (close_watchers_.size() >= 2 * close_watchers_pruned_ + 16) {
        std::erase_if(close_watchers_, [](const auto& w) { return w.expired(); });
        close_watchers_pruned_ = close_watchers_.size();
      }
      close_watchers_.push_back(f);
      return f;
    }
  }
  (*f)();
  return f;
}

Hub::RingUse Hub::ring_use() const {
  std::lock_guard lock(mu_);
  return RingUse{ring_.size(), ring_bytes_};
}

void Hub::return_turn() noexcept {
  std::vector<rt::detail::WaitOp*> woken;
  {
    std::lock_guard lock(mu_);
    turn_back_locked(woken);
  }
  rt::detail::complete_all(woken);
}

void Hub::turn_back_locked(std::vector<rt::detail::WaitOp*>& woken) {
  --turns_out_;
  wake_waiting_locked(woken);
}

SharedPublish Hub::find(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const std::uint64_t oldest = oldest_locked();
  if (seq < oldest || seq >= next_seq_) return nullptr;
  return ring_[seq - oldest];
}

void Hub::link_parked_locked(Doorbell* bell) {
  bell->parked = true;
  bell->prev = parked_tail_;
  bell->next = nullptr;
  (parked_tail_ != nullptr ? parked_tail_->next : parked_head_) = bell;
  parked_tail_ = bell;
}

void Hub::unlink_parked_locked(Doorbell* bell) {
  (bell->prev != nullptr ? bell->prev->next : parked_head_) = bell->next;
  (bell->next != nullptr ? bell->next->prev : parked_tail_) = bell->prev;
  bell->prev = bell->next = nullptr;
  bell->parked = false;
}

void Hub::take_parked_locked(std::vector<rt::detail::WaitOp*>& woken) {
  while (Doorbell* bell = parked_head_) {
    unlink_parked_locked(bell);
    if (rt::detail::WaitOp* op = bell->waiters.pop()) woken.push_back(op);
  }
}

void Hub::wake_waiting_locked(std::vector<rt::detail::WaitOp*>& woken) {
  const std::uint64_t limit = config_.writers_at_once;
  const std::uint64_t newest = next_seq_ - 1;
  while (Doorbell* bell = parked_head_) {
    if (limit != 0 && turns_out_ >= limit) return;
    // The list is in the order the bells parked, each having taken every
    // event there was: once one parked after the newest event, so did the
    // rest.
    if (bell->parked_at >= newest) return;
    unlink_parked_locked(bell);
    rt::detail::WaitOp* op = bell->waiters.pop();
    if (op == nullptr) continue;  // its wait was cancelled
    if (limit != 0) {
      bell->has_turn = true;
      ++turns_out_;
    }
    // Its look, taken for it (see Doorbell).
    bell->handed = bell->owner->poll_locked(*bell->out, bell->max_frames, bell->max_bytes);
    woken.push_back(op);
  }
}

// --- Subscription -------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Hub> hub, std::optional<Resync> notice, std::uint64_t last_delivered)
    : hub_(std::move(hub)), notice_(std::move(notice)), last_delivered_(last_delivered) {}

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::move(other.hub_)),
      notice_(std::move(other.notice_)),
      last_delivered_(other.last_delivered_),
      bell_(std::move(other.bell_)),
      turn_(std::move(other.turn_)),
      handed_on_(std::move(other.handed_on_)) {}

Subscription::~Subscription() {
  if (!hub_) return;
  const bool holding = turn_.take_back(static_cast<rt::TurnHome*>(hub_.get()));
  std::vector<rt::detail::WaitOp*> woken;
  {
    std::lock_guard lock(hub_->mu_);
    unpark_locked();
    give_back_woken_turn_locked(woken);
    if (holding) hub_->turn_back_locked(woken);
  }
  rt::detail::complete_all(woken);
}

std::shared_ptr<void> Subscription::on_hub_close(std::function<void()> watcher) {
  return hub_->on_close(std::move(watcher));
}

void Subscription::unpark_locked() {
  if (bell_ && bell_->parked) hub_->unlink_parked_locked(bell_.get());
}

void Subscription::give_back_woken_turn_locked(std::vector<rt::detail::WaitOp*>& woken) {
  if (!bell_ || !bell_->has_turn) return;
  bell_->has_turn = false;
  --hub_->turns_out_;
  hub_->wake_waiting_locked(woken);
}

void Subscription::adopt_woken_turn() {
  // The hub sets the flag only while the owner is parked, before waking it;
  // once woken, only the owner touches it: no lock.
  if (!bell_->has_turn) return;
  bell_->has_turn = false;
  // The token shares the subscription's hold on the hub (one count more).
  turn_ = rt::Turn(std::shared_ptr<rt::TurnHome>(hub_, static_cast<rt::TurnHome*>(hub_.get())));
}

std::optional<std::expected<void, Subscription::NoFrame>> Subscription::poll(std::vector<HubFrame>& out,
                                                                             std::size_t max_frames,
                                                                             std::size_t max_bytes,
                                                                             bool& returning) {
  if (notice_) {
    if (std::exchange(returning, false)) hub_->return_turn();
    out.emplace_back(*notice_);
    notice_.reset();
    return std::expected<void, NoFrame>();
  }
  // Nothing new: no need for the lock (a wait looks again under it, and
  // gives back the turn there).
  if (hub_->published_.load(std::memory_order_acquire) <= last_delivered_ &&
      !hub_->closed_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  std::optional<std::expected<void, NoFrame>> ready;
  {
    std::lock_guard lock(hub_->mu_);
    if (std::exchange(returning, false)) hub_->turn_back_locked(handed_on_);
    ready = poll_locked(out, max_frames, max_bytes);
  }
  // This stream writes next: the one given the turn is woken elsewhere.
  rt::detail::complete_all(handed_on_);
  return ready;
}

std::optional<std::expected<void, Subscription::NoFrame>> Subscription::poll_locked(std::vector<HubFrame>& out,
                                                                                    std::size_t max_frames,
                                                                                    std::size_t max_bytes) {
  Hub& hub = *hub_;
  // After a close, only what was published before it still goes out.
  const std::uint64_t newest = hub.closed_after_ ? *hub.closed_after_ : hub.next_seq_ - 1;
  if (newest > last_delivered_) {
    const std::uint64_t oldest = hub.oldest_locked();
    if (last_delivered_ + 1 < oldest) {
      // Fell behind further than the ring reaches.
      std::optional<std::uint64_t> available;
      if (!hub.ring_.empty()) available = oldest;
      out.emplace_back(Resync{kReplayOverflow, last_delivered_, available, hub.next_seq_});
      last_delivered_ = newest;
      return std::expected<void, NoFrame>();
    }
    std::size_t bytes = 0;
    for (std::size_t taken = 0; taken < max_frames && last_delivered_ < newest; ++taken) {
      const SharedPublish& next = hub.ring_[last_delivered_ + 1 - oldest];
      if (taken > 0 && bytes + next->wire().size() > max_bytes) break;
      bytes += next->wire().size();
      out.emplace_back(next);
      ++last_delivered_;
    }
    return std::expected<void, NoFrame>();
  }
  if (hub.closed_after_) return std::unexpected(NoFrame::ended);
  return std::nullopt;
}

asio::awaitable<std::expected<void, Subscription::NoFrame>> Subscription::next_batch_until(
    std::vector<HubFrame>& out, std::chrono::steady_clock::time_point deadline, std::size_t max_frames,
    std::size_t max_bytes) {
  max_frames = std::max<std::size_t>(max_frames, 1);
  // Back for more: the turn its writer handed back, or one the last wake-up
  // brought and nobody took, goes to the next stream in the critical section
  // of this call's look (or its look and park).
  bool returning = turn_.take_back(static_cast<rt::TurnHome*>(hub_.get()));
  if (auto ready = poll(out, max_frames, max_bytes, returning)) co_return *ready;
  auto ex = co_await asio::this_coro::executor;
  if (!bell_ || bell_->timer.get_executor() != ex) {
    if (bell_) {
      // Moved to another task: the old bell must not stay parked.
      std::lock_guard lock(hub_->mu_);
      unpark_locked();
    }
    bell_ = std::make_shared<Doorbell>(hub_, ex);
  }
  for (;;) {
    // Nothing was ready at the last look; a ready frame wins over a deadline
    // that has passed since.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (std::exchange(returning, false)) hub_->return_turn();
      co_return std::unexpected(NoFrame::deadline);
    }
    bell_->arm(deadline, bell_);
    std::optional<std::expected<void, NoFrame>> ready;
    // Gives back the turn, looks once more and parks in one critical
    // section, so that no publication can fall between the look and the
    // park. Parked, it goes to the end of the list, having taken everything
    // there was.
    auto look = [this, &ready, &out, max_frames, max_bytes, &returning] {
      if (std::exchange(returning, false)) hub_->turn_back_locked(handed_on_);
      ready = poll_locked(out, max_frames, max_bytes);
      if (!ready) {
        unpark_locked();
        Doorbell& bell = *bell_;
        bell.parked_at = last_delivered_;
        bell.owner = this;
        bell.out = &out;
        bell.max_frames = max_frames;
        bell.max_bytes = max_bytes;
        bell.handed.reset();
        hub_->link_parked_locked(&bell);
      }
      return ready.has_value();
    };
    // The stream the turn went to runs next on this thread, which this one
    // leaves free by parking: no idle thread is woken to run it.
    auto after = [this] { rt::detail::complete_all_as_continuation(handed_on_); };
    auto wait = bell_->waiters.async_wait_then(bell_, look, after, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    if (ready) co_return *ready;
    // A turn the wake-up brought is a token from here on, whatever follows.
    adopt_woken_turn();
    if (ec) {
      give_back_turn();
      co_return std::unexpected(NoFrame::cancelled);
    }
    // The turn is kept while the frames are written (by the subscription,
    // or the writer that takes it), until this stream comes back for more.
    // The waker took this stream's look for it; else (woken by the deadline
    // or the close) it looks itself.
    if (auto handed = std::exchange(bell_->handed, std::nullopt)) co_return *handed;
    if (auto again = poll(out, max_frames, max_bytes, returning)) co_return *again;
    give_back_turn();
  }
}

asio::awaitable<std::expected<HubFrame, Subscription::NoFrame>> Subscription::next_frame_until(
    std::chrono::steady_clock::time_point deadline) {
  std::vector<HubFrame> one;
  auto r = co_await next_batch_until(one, deadline, 1, 0);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(one.front());
}

asio::awaitable<std::optional<HubFrame>> Subscription::next_frame() {
  auto r = co_await next_frame_until(std::chrono::steady_clock::time_point::max());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace jov::server::hub
