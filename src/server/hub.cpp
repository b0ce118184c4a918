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
  explicit Doorbell(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool parked = false;  // in the hub's list; guarded by the hub's mutex
};

// --- Hub --------------------------------------------------------------------

Hub::Hub(HubConfig config, std::uint64_t first_seq)
    : config_(config), next_seq_(std::max<std::uint64_t>(first_seq, 1)) {}

std::expected<std::shared_ptr<Hub>, std::string> Hub::with_start_seq(HubConfig config, std::uint64_t first_seq) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  return std::make_shared<Hub>(config, first_seq);
}

std::uint64_t Hub::publish(core::CoreEvent event) {
  return publish_event(HubEvent(std::in_place_index<0>, std::move(event)));
}

std::uint64_t Hub::publish_cross_bot(core::CrossBotEvent event) {
  return publish_event(HubEvent(std::in_place_index<1>, std::move(event)));
}

std::uint64_t Hub::publish_event(HubEvent event) {
  std::vector<std::shared_ptr<Doorbell>> bells;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_++;
    ring_.push_back(std::make_shared<const Publish>(std::move(event), seq));
    while (ring_.size() > config_.replay_capacity) ring_.pop_front();
    bells.swap(parked_);
    for (auto& b : bells) b->parked = false;
  }
  ring(bells);
  return seq;
}

std::uint64_t Hub::current_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_ - 1;
}

Subscription Hub::subscribe(std::optional<std::uint64_t> last) {
  std::deque<HubFrame> pending;
  std::uint64_t last_delivered = 0;
  std::lock_guard lock(mu_);
  const std::uint64_t newest = next_seq_ - 1;
  auto resync = [&](std::string_view reason) {
    std::optional<std::uint64_t> oldest;
    if (!ring_.empty()) oldest = ring_.front()->seq();
    pending.emplace_back(Resync{reason, last, oldest, next_seq_});
    last_delivered = newest;
  };
  if (!last) {
    // A new client gets the whole ring, then live events.
    pending.assign(ring_.begin(), ring_.end());
    last_delivered = ring_.empty() ? newest : ring_.front()->seq() - 1;
  } else if (*last > newest) {
    resync(kClientAhead);
  } else if (ring_.empty() ? *last < newest : ring_.front()->seq() > *last + 1) {
    resync(kReplayOverflow);
  } else {
    for (const SharedPublish& p : ring_) {
      if (p->seq() > *last) pending.emplace_back(p);
    }
    last_delivered = *last;
  }
  ++subscriptions_;
  return Subscription(shared_from_this(), std::move(pending), last_delivered);
}

void Hub::close() {
  std::vector<std::shared_ptr<Doorbell>> bells;
  {
    std::lock_guard lock(mu_);
    // Without a live subscription there is nobody to tell.
    if (subscriptions_ == 0) return;
    closed_ = true;
    bells.swap(parked_);
    for (auto& b : bells) b->parked = false;
  }
  ring(bells);
}

void Hub::ring(std::vector<std::shared_ptr<Doorbell>>& bells) {
  for (auto& bell : bells) {
    asio::post(bell->timer.get_executor(), [bell] { bell->timer.cancel(); });
  }
}

// --- Subscription -------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<Hub> hub, std::deque<HubFrame> pending, std::uint64_t last_delivered)
    : hub_(std::move(hub)), pending_(std::move(pending)), last_delivered_(last_delivered) {}

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::move(other.hub_)),
      pending_(std::move(other.pending_)),
      last_delivered_(other.last_delivered_),
      bell_(std::move(other.bell_)) {}

Subscription::~Subscription() {
  if (!hub_) return;
  std::lock_guard lock(hub_->mu_);
  --hub_->subscriptions_;
  if (bell_ && bell_->parked) {
    auto& parked = hub_->parked_;
    parked.erase(std::find(parked.begin(), parked.end(), bell_));
  }
}

std::optional<std::expected<HubFrame, Subscription::NoFrame>> Subscription::poll(
    const std::shared_ptr<Doorbell>& bell) {
  if (!pending_.empty()) {
    HubFrame frame = std::move(pending_.front());
    pending_.pop_front();
    if (const auto* p = std::get_if<SharedPublish>(&frame)) last_delivered_ = (*p)->seq();
    return frame;
  }
  Hub& hub = *hub_;
  std::lock_guard lock(hub.mu_);
  if (hub.closed_) return std::unexpected(NoFrame::ended);
  const std::uint64_t newest = hub.next_seq_ - 1;
  if (newest > last_delivered_) {
    const auto& ring = hub.ring_;
    if (ring.empty() || ring.front()->seq() > last_delivered_ + 1) {
      // Fell behind further than the ring reaches.
      std::optional<std::uint64_t> oldest;
      if (!ring.empty()) oldest = ring.front()->seq();
      Resync notice{kReplayOverflow, last_delivered_, oldest, hub.next_seq_};
      last_delivered_ = newest;
      return HubFrame(notice);
    }
    SharedPublish next = ring[last_delivered_ + 1 - ring.front()->seq()];
    last_delivered_ = next->seq();
    return HubFrame(std::move(next));
  }
  if (bell && !bell->parked) {
    bell->parked = true;
    hub.parked_.push_back(bell);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<HubFrame, Subscription::NoFrame>> Subscription::next_frame_until(
    std::chrono::steady_clock::time_point deadline) {
  if (auto ready = poll(nullptr)) co_return std::move(*ready);
  auto ex = co_await asio::this_coro::executor;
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
    if (auto ready = poll(bell_)) co_return std::move(*ready);
    if (deadline_passed || std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(NoFrame::deadline);
    }
    bell_->timer.expires_at(deadline);
    auto [ec] = co_await bell_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      deadline_passed = true;  // look once more: a ready frame wins
    } else if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<std::optional<HubFrame>> Subscription::next_frame() {
  auto r = co_await next_frame_until(std::chrono::steady_clock::time_point::max());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace jov::server::hub
