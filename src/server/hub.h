// The event hub: numbers every published event, keeps the newest ones in a
// replay ring and hands them to every open event stream.
//
// Numbers grow by one per event from the run's first number (reserved in
// `hub-seq`). The ring holds consecutive numbers, oldest first, at most
// `replay_capacity` of them. A stream subscribes with the last number its
// client saw: it is first given what it missed from the ring, or one
// `Resync` notice when its client is ahead of the server
// ("client_ahead_of_server") or further behind than the ring reaches
// ("replay_overflow"); then it follows live events. Streams read the ring
// itself as their fan-out, so a stream that falls behind loses nothing the
// ring still holds, and when the ring has moved past it, it gets one
// "replay_overflow" notice and continues after the newest event. (The
// configured broadcast depth is thus a lower bound: every stream may lag by
// the whole ring.)
//
// `close` ends the streams at shutdown: when at least one subscription is
// alive it sets the closed flag, and every subscription, later ones too,
// ends at its next read after the frames already queued for it; with no
// subscription alive it changes nothing. Publishing goes on after a close.
//
// Thread-safety: the Hub is shared (std::shared_ptr) and every member may be
// called from any thread; one mutex guards the ring, the numbers, the closed
// flag and the list of waiting subscriptions, and it is never held across a
// wait. Publication must come from one task (the event forwarder) so that
// numbers are handed out in the order events arrive. A Subscription belongs
// to one task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/cross_bot_command.h"
#include "server/hub_config.h"

namespace jov::server::hub {

using HubEvent = std::variant<core::CoreEvent, core::CrossBotEvent>;

// One published event and its number; shared, never copied, by the ring and
// every subscription that holds it.
class Publish {
 public:
  Publish(HubEvent event, std::uint64_t seq) : event_(std::move(event)), seq_(seq) {}
  Publish(const Publish&) = delete;
  Publish& operator=(const Publish&) = delete;

  const HubEvent& event() const { return event_; }
  std::uint64_t seq() const { return seq_; }

  // The event as a stream sends it, made once by the first caller's `render`
  // (every caller must render the same text) and shared by all streams.
  template <class F>
  const std::string& rendered(F&& render) const {
    std::call_once(rendered_once_, [&] { rendered_ = render(*this); });
    return rendered_;
  }

 private:
  HubEvent event_;
  std::uint64_t seq_;
  mutable std::once_flag rendered_once_;
  mutable std::string rendered_;
};

using SharedPublish = std::shared_ptr<const Publish>;

inline constexpr std::string_view kClientAhead = "client_ahead_of_server";
inline constexpr std::string_view kReplayOverflow = "replay_overflow";

// The client must fetch a new snapshot.
struct Resync {
  std::string_view reason;  // kClientAhead or kReplayOverflow
  std::optional<std::uint64_t> requested_after;   // the last number the client had
  std::optional<std::uint64_t> oldest_available;  // the ring's oldest number; unset when it is empty
  std::uint64_t next_seq = 0;                     // the number the next event gets
  friend bool operator==(const Resync&, const Resync&) = default;
};

using HubFrame = std::variant<SharedPublish, Resync>;

class Hub;
struct Doorbell;

class Subscription {
 public:
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&&) = delete;
  Subscription(const Subscription&) = delete;
  ~Subscription();

  // Why next_frame_until() returned without a frame.
  enum class NoFrame { ended, deadline };

  // The next frame, waiting for it; unset when the hub was closed (after the
  // frames already queued for this subscription). Cancellable: a cancelled
  // wait throws operation_aborted and loses no frame.
  boost::asio::awaitable<std::optional<HubFrame>> next_frame();
  // The same, giving up at `deadline`. A frame that is ready wins over a
  // deadline that has passed.
  boost::asio::awaitable<std::expected<HubFrame, NoFrame>> next_frame_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  friend class Hub;
  Subscription(std::shared_ptr<Hub> hub, std::deque<HubFrame> pending, std::uint64_t last_delivered);

  // Under the hub lock: the next frame, the end, or (with `bell`) parks the
  // subscription to be woken by the next publication or the close.
  std::optional<std::expected<HubFrame, NoFrame>> poll(const std::shared_ptr<Doorbell>& bell);

  std::shared_ptr<Hub> hub_;
  std::deque<HubFrame> pending_;  // delivered before anything from the ring
  std::uint64_t last_delivered_;  // the client has (or is taken to have) every event up to this number
  std::shared_ptr<Doorbell> bell_;  // made on the first wait
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Fails with the configuration's validation text. A first number of 0
  // counts as 1.
  static std::expected<std::shared_ptr<Hub>, std::string> with_start_seq(HubConfig config, std::uint64_t first_seq);

  // Numbers the event, keeps it in the ring, wakes the waiting streams;
  // returns its number.
  std::uint64_t publish(core::CoreEvent event);
  std::uint64_t publish_cross_bot(core::CrossBotEvent event);
  std::uint64_t publish_event(HubEvent event);

  // The newest number given out (one less than the first while nothing was
  // published).
  std::uint64_t current_seq() const;

  // A subscription for a client whose last seen number is `last` (none: a
  // new client, which is given the whole ring). Never fails.
  Subscription subscribe(std::optional<std::uint64_t> last);

  void close();

  const HubConfig& config() const { return config_; }

  Hub(HubConfig config, std::uint64_t first_seq);

 private:
  friend class Subscription;
  // Wakes the parked subscriptions taken out of `parked_`.
  static void ring(std::vector<std::shared_ptr<Doorbell>>& bells);

  const HubConfig config_;
  mutable std::mutex mu_;
  std::deque<SharedPublish> ring_;
  std::uint64_t next_seq_;
  bool closed_ = false;
  std::size_t subscriptions_ = 0;
  std::vector<std::shared_ptr<Doorbell>> parked_;
};

}  // namespace jov::server::hub
