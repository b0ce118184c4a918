// The event hub: numbers every published event, keeps the newest ones in a
// replay ring and hands them to every open event stream.
//
// Numbers grow by one per event from the run's first number (reserved in
// `hub-seq`). Each event is rendered once, when it is published, into the
// exact bytes a stream sends (`Render`); that rendering is immutable and
// reference-counted, and the ring and the streams share it: nothing is copied
// per stream.
//
// The ring holds consecutive numbers, oldest first: at most
// `replay_capacity` events and at most `replay_bytes` bytes of renderings
// (the newest event is always kept, however large). A stream subscribes with
// the last number its client saw: it is given what it missed from the ring,
// or one `Resync` notice when its client is ahead of the server
// ("client_ahead_of_server") or further behind than the ring reaches
// ("replay_overflow"); then it follows live events. A subscription is only a
// position in the ring: a stream that falls behind loses nothing the ring
// still holds and holds nothing itself, and when the ring has moved past it
// (by count or by bytes alike), it gets one "replay_overflow" notice and
// continues after the newest event. (The configured broadcast depth is thus a
// lower bound: every stream may lag by the whole ring.)
//
// `close` ends the streams at shutdown: it sets the closed flag, and every
// subscription, those made after the close too, ends once it has been given
// the events published before the close. The close is remembered whether or
// not a stream was open then, so a stream that opens while the daemon stops
// ends at once rather than holding the stop. Publishing goes on after a
// close.
// A stream's writer that waits for its client learns of the close through
// `Subscription::on_hub_close`, not by its next wait.
//
// Thread-safety: the Hub is shared (std::shared_ptr) and every member may be
// called from any thread; one mutex guards the ring, the numbers, the closed
// flag, the list of waiting subscriptions and the cursors of the parked
// ones, and it is never held across a wait or a rendering. Publication must come from one task (the event
// forwarder) so that numbers are handed out in the order events arrive. A
// Subscription belongs to one task.
//
// Waking: a publication wakes the waiting streams at once, but no more than
// `writers_at_once` of them may be woken and still writing at a time (a
// turn). A turn is a token (rt::Turn, rt/fair_turns.h): the wake-up hands it
// to the stream, the stream's writer takes it (`take_turn`) and holds it
// while it writes what it took, and it goes back the moment its holder lets
// go of it: a token when its writer drops it (before its write waits for a
// slow client; when its write fails, its task is cancelled or destroyed), a
// token its writer hands back (`hand_back_turn`, as it asks for more) and a
// turn not taken when the stream comes back for more (its next wait) or the
// subscription goes. Nothing can keep a turn that its holder no longer
// holds. Each turn given back goes to
// the stream that has waited longest for an event published since it began
// to wait. So the batching engages only when the writers fall behind: a lone
// event after a quiet spell wakes every waiting stream's writer in turn with
// no timer and no added wait, while during a burst no writer is woken per
// event: a writer still busy with its last write is not woken at all, and a
// waiting one is woken once for everything published until its turn comes,
// which it takes in one gathered write. The runtime's queue thus holds at
// most `writers_at_once` wake-ups whatever the event rate, so the
// coordinator's and the connections' work is not queued behind one per
// stream and event; a turn is handed on with one lock, and never by a timer,
// so nothing can be left waiting for a wake-up that nobody makes.
//
// The queue of turns is the hub's own, under its one lock, rather than an
// rt::FairTurns: a stream waits for an event and for a turn in one wait, and
// the queue of those waiting for a turn is the front of the parked list (the
// streams parked before the newest event, oldest first), so a publication
// with every turn out costs one look, and a turn given back wakes its next
// holder in the same critical section that updates the count. The token is
// rt's, with the hub as its home (rt::TurnHome).
//
// Cost per event and stream: one critical section. A waiting stream is
// woken by one completion posted to its own executor, its look at the ring
// already taken by its waker in the waker's critical section (the frames
// are in its list when it resumes); when its write is done, its writer hands
// the turn back (`hand_back_turn`) and the stream's next wait gives it on,
// looks for more and parks in one critical section. The stream the turn goes
// to is completed as that critical section's continuation: it runs next on
// the same thread, which the parking stream leaves free, and no idle thread
// is woken for it. A look that finds nothing new and has no turn to give
// takes no lock. No timer is touched per event (a wait's deadline is armed
// only when it changes), and nothing is allocated per stream beyond the
// parked wait's recycled operation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/cross_bot_command.h"
#include "rt/fair_turns.h"
#include "server/hub/hub_config.h"

namespace jov::rt::detail {
class WaitOp;
}

namespace jov::server::hub {

using HubEvent = std::variant<core::CoreEvent, core::CrossBotEvent>;

// The bytes a stream sends for an event with this number; empty when the
// event cannot be sent (it is numbered all the same, and streams skip it).
// Called by the publishing task, outside the hub's lock.
using Render = std::function<std::string(const HubEvent& event, std::uint64_t seq)>;

// One published event: its number and its rendering. Immutable; shared,
// never copied, by the ring and every stream that sends it.
class Publish {
 public:
  Publish(std::uint64_t seq, std::string wire) : seq_(seq), wire_(std::move(wire)) {}
  Publish(const Publish&) = delete;
  Publish& operator=(const Publish&) = delete;

  std::uint64_t seq() const { return seq_; }
  // What a stream sends; empty for an event that cannot be sent.
  const std::string& wire() const { return wire_; }

 private:
  std::uint64_t seq_;
  std::string wire_;
};

using SharedPublish = std::shared_ptr<const Publish>;

inline constexpr std::string_view kClientAhead = "client_ahead_of_server";
inline constexpr std::string_view kReplayOverflow = "replay_overflow";

// The client must fetch a new snapshot.
struct Resync {
  std::string_view reason;                        // kClientAhead or kReplayOverflow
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

  // Why a wait returned without a frame: the hub was closed, the deadline
  // came, or the wait was cancelled (its task's cancellation: the stream's
  // end decided elsewhere).
  enum class NoFrame { ended, deadline, cancelled };

  // Appends to `out` the frames ready now, oldest first, at most
  // `max_frames` of them and, past the first, at most `max_bytes` of
  // renderings; waits for one when none is. A frame that is ready wins over
  // a deadline that has passed. Fails when the hub was closed (after the
  // events published before the close) or at `deadline`. Cancellable: a
  // cancelled wait fails with `cancelled` (it throws nothing) and loses no
  // frame.
  boost::asio::awaitable<std::expected<void, NoFrame>> next_batch_until(std::vector<HubFrame>& out,
                                                                        std::chrono::steady_clock::time_point deadline,
                                                                        std::size_t max_frames, std::size_t max_bytes);

  // The turn this subscription's last wake-up brought (hub.h, "Waking"), as
  // a token for the writer to hold while it writes what it took; empty when
  // it brought none (no limit on turns, a deadline, a frame ready without a
  // wait) or the turn was taken already. Until taken, the subscription holds
  // it, up to its next wait. The owning task only.
  rt::Turn take_turn() { return std::move(turn_); }

  // Gives back the turn the subscription holds, if any (one not taken).
  // The owning task only.
  void give_back_turn() { turn_.release(); }

  // Calls `watcher` once when the hub closes (see Hub::on_close): from the
  // closing thread, or from this call when it is closed already. Nothing is
  // called once the returned token is gone. Any thread.
  [[nodiscard]] std::shared_ptr<void> on_hub_close(std::function<void()> watcher);

  // Takes back a turn taken with take_turn, so that the next wait gives it
  // on in the critical section of its look (one lock for both). For a
  // writer about to come back for more at once; a subscription that goes
  // gives back the turn it holds. The owning task only.
  void hand_back_turn(rt::Turn turn) { turn_ = std::move(turn); }

  // One frame at a time, as above.
  boost::asio::awaitable<std::optional<HubFrame>> next_frame();
  boost::asio::awaitable<std::expected<HubFrame, NoFrame>> next_frame_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  friend class Hub;
  Subscription(std::shared_ptr<Hub> hub, std::optional<Resync> notice, std::uint64_t last_delivered);

  // Appends what is ready, or reports the end; unset: nothing ready. With
  // `returning`, gives back the turn the caller took back from `turn_` when
  // it takes the lock (then clears it); a look that finds nothing new takes
  // no lock and leaves it set. The `_locked` form runs under the hub's lock
  // (and gives no resync notice); the hub calls it for a parked wait it
  // wakes for an event (its bell's list and limits).
  std::optional<std::expected<void, NoFrame>> poll(std::vector<HubFrame>& out, std::size_t max_frames,
                                                   std::size_t max_bytes, bool& returning);
  std::optional<std::expected<void, NoFrame>> poll_locked(std::vector<HubFrame>& out, std::size_t max_frames,
                                                          std::size_t max_bytes);
  // Under the hub's lock: takes the bell out of the hub's list of parked
  // ones.
  void unpark_locked();
  // Under the hub's lock: gives back the turn a wake-up handed to its bell
  // that it has not taken as a token yet (it goes before it resumed),
  // adding the waits that take it on to `woken` (completed after the lock is
  // released).
  void give_back_woken_turn_locked(std::vector<rt::detail::WaitOp*>& woken);
  // The owner, once woken: takes the turn its wake-up handed to its bell, if
  // any, as a token.
  void adopt_woken_turn();

  std::shared_ptr<Hub> hub_;
  std::optional<Resync> notice_;    // given before anything from the ring
  std::uint64_t last_delivered_;    // the client has (or is taken to have) every event up to this number
  std::shared_ptr<Doorbell> bell_;  // made on the first wait, on the waiting task's executor
  rt::Turn turn_;                   // the turn of the last wake-up, until taken or the next wait
  // The waits a turn given back woke, completed once the lock is released
  // (kept for its room).
  std::vector<rt::detail::WaitOp*> handed_on_;
};

class Hub : public std::enable_shared_from_this<Hub>, private rt::TurnHome {
 public:
  // Fails with the configuration's validation text. A first number of 0
  // counts as 1.
  static std::expected<std::shared_ptr<Hub>, std::string> with_start_seq(HubConfig config, std::uint64_t first_seq,
                                                                         Render render);

  // Numbers the event, renders it, keeps it in the ring, wakes the waiting
  // streams; returns its number.
  std::uint64_t publish(core::CoreEvent event);
  std::uint64_t publish_cross_bot(core::CrossBotEvent event);
  std::uint64_t publish_event(const HubEvent& event);

  // The newest number given out (one less than the first while nothing was
  // published).
  std::uint64_t current_seq() const;

  // A subscription for a client whose last seen number is `last` (none: a
  // new client, which is given the whole ring). Never fails; after the
  // close, the subscription ends once it has what was published before it.
  Subscription subscribe(std::optional<std::uint64_t> last);

  void close();
  // Calls `watcher` once when close() sets the closed flag, from the thread
  // that closes, outside the lock; from this call when the flag is set
  // already. Kept while the returned token lives.
  [[nodiscard]] std::shared_ptr<void> on_close(std::function<void()> watcher);

  // What the ring holds now: events and bytes of renderings.
  struct RingUse {
    std::size_t events = 0;
    std::size_t bytes = 0;
  };
  RingUse ring_use() const;
  // The ring's entry for number `seq`, when it still holds it (for tests
  // and diagnostics: its use count tells who else holds the rendering).
  SharedPublish find(std::uint64_t seq) const;

  const HubConfig& config() const { return config_; }

  Hub(HubConfig config, std::uint64_t first_seq, Render render);

 private:
  friend class Subscription;
  friend struct Doorbell;
  // Under the lock: takes out of the parked list the waits to complete
  // (after the lock is released): every one (at the close), or the ones
  // waiting for an event published since they parked, oldest first, while
  // turns are free.
  void take_parked_locked(std::vector<rt::detail::WaitOp*>& woken);
  void wake_waiting_locked(std::vector<rt::detail::WaitOp*>& woken);
  void link_parked_locked(Doorbell* bell);
  void unlink_parked_locked(Doorbell* bell);
  // A token's turn comes back: it goes to the next stream waiting for one.
  void return_turn() noexcept override;
  // The same under the lock, adding the waits to complete to `woken`.
  void turn_back_locked(std::vector<rt::detail::WaitOp*>& woken);
  // Under the lock: the oldest number in the ring; next_seq_ when empty.
  std::uint64_t oldest_locked() const;

  const HubConfig config_;
  const Render render_;
  mutable std::mutex mu_;
  std::deque<SharedPublish> ring_;
  std::size_t ring_bytes_ = 0;
  std::uint64_t next_seq_;
  std::optional<std::uint64_t> closed_after_;  // set by close(): the newest number then
  // Copies of next_seq_ - 1 and of whether closed_after_ is set, written
  // under the lock, read without it by a stream that looks for news.
  std::atomic<std::uint64_t> published_;
  std::atomic<bool> closed_{false};
  // on_close's watchers, until the close calls them (tokens gone are pruned
  // whenever the list has doubled since the last look).
  std::vector<std::weak_ptr<std::function<void()>>> close_watchers_;
  std::size_t close_watchers_pruned_ = 0;
  // Subscriptions with a parked wait, in the order they parked (so those
  // waiting for an event come first): an intrusive list through the bells.
  // A subscription takes its bell out before it goes.
  Doorbell* parked_head_ = nullptr;
  Doorbell* parked_tail_ = nullptr;
  // Turns held now (streams woken and not yet back), at most
  // config_.writers_at_once when it is set.
  std::size_t turns_out_ = 0;
};

}  // namespace jov::server::hub
