// Turns: a fair queue of N turns, each handed out as a token.
//
//   rt::FairTurns turns(ex, 4);                // at most 4 held at once
//   rt::Turn turn = co_await turns.acquire();   // waits its turn, oldest first
//   ...                                         // the work the turn bounds
//   turn.release();                             // or just drop it
//
// A `Turn` is a move-only token that gives its turn back when it is
// released, assigned over or destroyed, whoever holds it and however that
// holder ends (returned, cancelled, failed, destroyed): a turn cannot be
// kept by a holder that no longer exists. A turn given back while tasks
// wait goes straight to the one that has waited longest (a task that comes
// later never takes it first), with one wake-up posted to that task's
// executor; it is handed on under the queue's lock, never by a timer.
//
// `TurnHome` is where a token goes back: `FairTurns` is one, and an owner
// that queues its waiters its own way under its own lock (the event hub:
// its parked streams) is another, with the same token.
//
// Cancellation: a task cancelled while it waits leaves the queue and takes
// nothing (acquire throws operation_aborted). A turn handed to a task at the
// moment it is cancelled is not lost: the task is given it (acquire returns
// it, and the task's next wait throws, dropping it).
//
// A turn is counted out to a task before the task resumes: when a free one
// is taken at once (its resumption is posted) and when a turn given back is
// handed to it. When the task's frame is destroyed before it resumes (its
// execution context shut down, say), that turn goes back as a token's does:
// to the oldest waiter, or free.
//
// Thread-safety: a FairTurns is a cheap handle to one shared state; copies
// share it and every member may be called from any thread. A Turn belongs to
// its holder (it is not shared); its release may run on any thread. With a
// limit of 0 there is no limit: every acquire succeeds at once (the tokens
// are still counted).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace jov::rt {

// Where a turn goes back to. `return_turn` is called once per token, with
// no lock of the caller's held, from any thread; it never throws.
class TurnHome {
 public:
  virtual void return_turn() noexcept = 0;

 protected:
  ~TurnHome() = default;
};

// One turn held; empty when default-made, moved from or released.
class Turn {
 public:
  Turn() = default;
  // Adopts one turn that `home` has counted out.
  explicit Turn(std::shared_ptr<TurnHome> home) noexcept : home_(std::move(home)) {}
  Turn(Turn&& other) noexcept = default;
  Turn& operator=(Turn&& other) noexcept {
    if (this != &other) {
      release();
      home_ = std::move(other.home_);
    }
    return *this;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { release(); }

  bool held() const noexcept { return home_ != nullptr; }
  explicit operator bool() const noexcept { return held(); }

  // Gives the turn back now; nothing when none is held.
  void release() noexcept {
    if (std::shared_ptr<TurnHome> home = std::move(home_)) home->return_turn();
  }

  // For the home itself: empties the token without calling `return_turn`
  // when it holds a turn of `home`, which then counts that turn back on its
  // own, under its own lock, in one step with other work. True when it did;
  // false (the token unchanged) when it holds none, or another home's.
  bool take_back(const TurnHome* home) noexcept {
    if (home_ == nullptr || home_.get() != home) return false;
    home_.reset();
    return true;
  }

 private:
  std::shared_ptr<TurnHome> home_;
};

namespace detail {
struct FairTurnsState;
}

class FairTurns {
 public:
  // At most `limit` turns held at once (0: no limit). `ex` names the
  // execution context whose shutdown destroys the waits still queued.
  FairTurns(const boost::asio::any_io_executor& ex, std::size_t limit);

  // A turn now, when one is free and nobody waits for one; else nothing.
  std::optional<Turn> try_acquire() const;
  // A turn, once every task that waited before has had its own. Cancellable
  // (throws boost::system::system_error(operation_aborted); nothing taken).
  boost::asio::awaitable<Turn> acquire() const;

  std::size_t limit() const;
  std::size_t held() const;     // turns out now, including ones being handed on
  std::size_t waiting() const;  // tasks queued for one

 private:
  std::shared_ptr<detail::FairTurnsState> state_;
};

}  // namespace jov::rt
