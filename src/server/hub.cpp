/*
 * A bounded replay ring of published events with consecutive sequence numbers, plus subscriptions
 * that read it under the hub's mutex. Publishing appends an event, evicts from the front past the
 * count or byte limit, and wakes every parked subscription. A subscription keeps the number of the
 * last event it delivered. Polling returns the next events, a resync when it has fallen out of the
 * ring, the end after a close, or parks a Doorbell. The Doorbell is woken by cancelling its timer
 * from a handler posted to the waiter's executor. close records the last sequence number, so
 * subscribers drain up to it and then end.
 */
#include "server/hub.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace jov::server::hub {

namespace asio = boost::asio;

// How a parked subscription is woken: its timer, used only on the executor
// of the task that waits (a strand), is cancelled there by a posted handler.
// A wake-up that arrives when nobody waits is lost on purpose: the waiter
// always looks at the hub's state, under its lock, before it parks.
struct Doorbell {
  // The timer only ever carries the waiter's executor. Its cancellation is the wake-up.
  explicit Doorbell(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool parked = false;  // in the hub's list; guarded by the hub's mutex
};

// --- Hub --------------------------------------------------------------------

Hub::Hub(HubConfig config, std::uint64_t first_seq, Render render)
    : config_(config), render_(std::move(render)), next_seq_(std::max<std::uint64_t>(first_seq, 1)) {}

// The configuration is validated before a hub exists. A first_seq of 0 is raised to 1 by the
// constructor.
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

// Reads the number, renders outside the lock, then appends under the lock. This works because
// publishes are not concurrent with each other.
std::uint64_t Hub::publish_event(const HubEvent& event) {
  // Publication comes from one task, so the number read here is the one the
  // event gets below; rendering happens outside the lock.
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_;
  }
  // Without a render function the wire text is empty, and the event weighs nothing in the byte
  // budget.
  auto entry = std::make_shared<const Publish>(seq, render_ ? render_(event, seq) : std::string());
  std::vector<SharedPublish> evicted;  // released outside the lock
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(mu_);
    ++next_seq_;
    // Invariant: ring_bytes_ is the sum of the wire sizes of the ring's entries.
    ring_bytes_ += entry->wire().size();
    ring_.push_back(std::move(entry));
    // At least one entry always stays, even one that alone exceeds replay_bytes. Example: capacity
    // 3 with 1..3 held, publishing 4 evicts 1.
    while (ring_.size() > 1 && (ring_.size() > config_.replay_capacity || ring_bytes_ > config_.replay_bytes)) {
      ring_bytes_ -= ring_.front()->wire().size();
      evicted.push_back(std::move(ring_.front()));
      ring_.pop_front();
    }
    // Every parked bell is taken out and cleared under the lock, then rung after it, so a waiter
    // parks again only through a new poll.
    bells.swap(parked_);
    for (auto& b : bells) b->parked = false;
  }
  ring(bells);
  return seq;
}

std::uint64_t Hub::current_seq() const {
  std::lock_guard lock(mu_);
  // Zero when nothing has been published and the first number was 1.
  return next_seq_ - 1;
}

// With an empty ring, oldest-1 equals the newest published number, so there is nothing to replay.
std::uint64_t Hub::oldest_locked() const { return ring_.empty() ? next_seq_ : ring_.front()->seq(); }

// Example: the ring holds 5..9 and next_seq_ is 10. With no `last`, delivery starts after 4 and
// the whole ring is replayed. `last` 4 continues at 5. `last` 3 gets a replay-overflow resync, and
// `last` 12 a client-ahead one.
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
    // After a resync the subscriber starts at the live edge. The client refetches the snapshot
    // rather than replaying.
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
  ++subscriptions_;
  return Subscription(shared_from_this(), std::move(notice), last_delivered);
}

void Hub::close() {
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(mu_);
    // Without a live subscription there is nobody to tell.
    if (subscriptions_ == 0 || closed_after_) return;
    // Events published after this are not delivered to anyone who polls.
    closed_after_ = next_seq_ - 1;
    bells.swap(parked_);
    for (auto& b : bells) b->parked = false;
  }
  ring(bells);
}

Hub::RingUse Hub::ring_use() const {
  std::lock_guard lock(mu_);
  return RingUse{ring_.size(), ring_bytes_};
}

// The ring holds consecutive numbers from `oldest`, so a number maps to an index by subtraction.
// Null outside the ring.
SharedPublish Hub::find(std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const std::uint64_t oldest = oldest_locked();
  if (seq < oldest || seq >= next_seq_) return nullptr;
  return ring_[seq - oldest];
}

// Each cancel is posted to the executor of the task that waits, because the timer is only touched
// there.
void Hub::ring(std::vector<std::shared_ptr<Doorbell>>& bells) {
  for (auto& bell : bells) {
    asio::post(bell->timer.get_executor(), [bell] { bell->timer.cancel(); });
  }
}

// --- Subscription -------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Hub> hub, std::optional<Resync> notice, std::uint64_t last_delivered)
    : hub_(std::move(hub)), notice_(std::move(notice)), last_delivered_(last_delivered) {}

// Leaves `other.hub_` null, so the moved-from destructor neither decrements the count nor touches
// the parked list.
Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::move(other.hub_)),
      notice_(std::move(other.notice_)),
      last_delivered_(other.last_delivered_),
      bell_(std::move(other.bell_)) {}

// The parked flag and the list change together under the mutex, so a parked bell is always found
// and removed.
Subscription::~Subscription() {
  if (!hub_) return;
  std::lock_guard lock(hub_->mu_);
  --hub_->subscriptions_;
  if (bell_ && bell_->parked) {
    auto& parked = hub_->parked_;
    parked.erase(std::find(parked.begin(), parked.end(), bell_));
  }
}

std::optional<std::expected<void, Subscription::NoFrame>> Subscription::poll(std::vector<HubFrame>& out,
                                                                             std::size_t max_frames,
                                                                             std::size_t max_bytes,
                                                                             const std::shared_ptr<Doorbell>& bell) {
  // A pending resync notice goes out first, alone, before the ring is consulted.
  if (notice_) {
    out.emplace_back(*notice_);
    notice_.reset();
    return std::expected<void, NoFrame>();
  }
  Hub& hub = *hub_;
  std::lock_guard lock(hub.mu_);
  // After a close, only what was published before it still goes out.
  const std::uint64_t newest = hub.closed_after_ ? *hub.closed_after_ : hub.next_seq_ - 1;
  if (newest > last_delivered_) {
    const std::uint64_t oldest = hub.oldest_locked();
    // Those events are already evicted, so a resync is sent in their place.
    if (last_delivered_ + 1 < oldest) {
      // Fell behind further than the ring reaches.
      std::optional<std::uint64_t> available;
      if (!hub.ring_.empty()) available = oldest;
      out.emplace_back(Resync{kReplayOverflow, last_delivered_, available, hub.next_seq_});
      // Skips to the newest event, so the next poll waits for live events.
      last_delivered_ = newest;
      return std::expected<void, NoFrame>();
    }
    std::size_t bytes = 0;
    // The first frame is always taken, even over max_bytes. With max_bytes 0 exactly one frame is
    // returned.
    for (std::size_t taken = 0; taken < max_frames && last_delivered_ < newest; ++taken) {
      const SharedPublish& next = hub.ring_[last_delivered_ + 1 - oldest];
      if (taken > 0 && bytes + next->wire().size() > max_bytes) break;
      bytes += next->wire().size();
      out.emplace_back(next);
      ++last_delivered_;
    }
    return std::expected<void, NoFrame>();
  }
  // The end is reported only once everything up to the close has been delivered.
  if (hub.closed_after_) return std::unexpected(NoFrame::ended);
  // A bell is parked under the same lock as the emptiness check. So a publish that follows this
  // poll always sees it and rings it.
  if (bell && !bell->parked) {
    bell->parked = true;
    hub.parked_.push_back(bell);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, Subscription::NoFrame>> Subscription::next_batch_until(
    std::vector<HubFrame>& out, std::chrono::steady_clock::time_point deadline, std::size_t max_frames,
    std::size_t max_bytes) {
  // A max_frames of 0 is treated as 1.
  max_frames = std::max<std::size_t>(max_frames, 1);
  // Fast path without a bell: nothing is parked unless a wait is really needed.
  if (auto ready = poll(out, max_frames, max_bytes, nullptr)) co_return *ready;
  auto ex = co_await asio::this_coro::executor;
  // The bell must carry the current executor. A subscription moved to another task gets a new
  // bell, and the old one is first taken off the parked list.
  if (!bell_ || bell_->timer.get_executor() != ex) {
    if (bell_) {
      // Moved to another task: the old bell must not stay parked.
      std::lock_guard lock(hub_->mu_);
      if (bell_->parked) {
        auto& parked = hub_->parked_;
        parked.erase(std::find(parked.begin(), parked.end(), bell_));
      }
    }
    bell_ = std::make_shared<Doorbell>(ex);
  }
  bool deadline_passed = false;
  for (;;) {
    // A publish between this poll and the wait below posts its cancel to this same executor. That
    // cancel runs only once this coroutine has suspended in the wait.
    if (auto ready = poll(out, max_frames, max_bytes, bell_)) co_return *ready;
    if (deadline_passed || std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(NoFrame::deadline);
    }
    // The timer is re-armed on every pass, because a ring's cancel ended the previous wait early.
    bell_->timer.expires_at(deadline);
    auto [ec] = co_await bell_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A normal expiry allows one last poll, so a frame that is already ready is returned before
    // the deadline error.
    if (!ec) {
      deadline_passed = true;  // look once more: a ready frame wins
    } else if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<std::expected<HubFrame, Subscription::NoFrame>> Subscription::next_frame_until(
    std::chrono::steady_clock::time_point deadline) {
  std::vector<HubFrame> one;
  // One frame with a 0-byte budget gives exactly one frame on success.
  auto r = co_await next_batch_until(one, deadline, 1, 0);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(one.front());
}

asio::awaitable<std::optional<HubFrame>> Subscription::next_frame() {
  // With no deadline the only error left is the end, which becomes an empty result.
  auto r = co_await next_frame_until(std::chrono::steady_clock::time_point::max());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace jov::server::hub
