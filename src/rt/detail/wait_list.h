// WaitList: the one place in rt where a coroutine parks.
//
// Concurrency model (every primitive in rt follows it):
// - Data (channel buffers, flags) lives behind the primitive's own mutex, and
//   so do its WaitLists. A waiter checks its condition and parks in one
//   critical section, so a wake-up can never fall between the two.
// - A waiter never receives data through its wake-up: it is only told "look
//   again", re-checks under the lock and takes the data itself, on its own
//   executor. A value therefore stays in its buffer until the consumer really
//   holds it; a cancelled or destroyed waiter never loses one.
// - Waking pops the oldest waiter under the mutex; its completion is posted
//   after the mutex is released (never run inside the waking call). A waker
//   that is itself about to park may post it as its own continuation
//   (`complete_as_continuation`): on a thread of the context it then waits
//   in that thread's own queue until the current handler returns, and no
//   idle thread of the pool is woken for it; then it joins the shared queue,
//   where that thread, looking for work next, usually takes it (a thread
//   already awake may take it first: Asio does not promise which). A
//   completion bound to a strand that is still running on another thread
//   joins that strand's queue and runs there, continuation or not.
// - Cancellation: a wait puts a small handler into the awaiting operation's
//   cancellation slot. It finds its waiter by ticket under the mutex; a waiter
//   already woken is gone, so a late cancellation is a no-op, and a stale slot
//   handler holds the owner alive, so emitting it later is harmless. Asio's
//   rule applies: a slot is emitted on the executor of the operation that owns
//   it (rt::spawn gives every task its own strand for this).
// - A parked waiter does not count as outstanding work: a bare io_context
//   whose coroutines all wait on one another returns from run(). rt::Runtime
//   keeps its context running on its own.
// - Shutdown: a parked coroutine owns its frame and the frame may own the very
//   channel that holds the waiter, a cycle nothing would break. Every WaitList
//   registers with a service of its execution context; when the context shuts
//   down, the service destroys every parked wait (as Asio does with queued
//   handlers) and a wait that starts later completes with operation_aborted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace jov::rt::detail {

// How many completions this thread has posted as its own continuation, ever
// (WaitOp::complete_as_continuation). Read through rt::WakeMark
// (rt/step_aside.h); each thread has its own, so nothing is shared.
inline thread_local std::uint64_t continuations_posted = 0;

// A parked wait with its completion handler erased. Allocated with the
// handler's associated allocator (Asio's recycling allocator by default).
class WaitOp {
 public:
  // Frees this op, then posts its completion with `ec` to the handler's
  // associated executor (never inline).
  void complete(const boost::system::error_code& ec) { fn_(this, &ec, false); }
  // The same, posted as the caller's continuation (Asio's `defer`): called on
  // a thread running the handler's execution context, the completion waits
  // in that thread's own queue until its current handler returns, and no
  // other thread is woken for it. For a caller about to park or return.
  void complete_as_continuation(const boost::system::error_code& ec) {
    ++continuations_posted;
    fn_(this, &ec, true);
  }
  // Frees this op and its handler without running it.
  void destroy() { fn_(this, nullptr, false); }

 protected:
  using Fn = void (*)(WaitOp*, const boost::system::error_code*, bool continuation);
  explicit WaitOp(Fn fn) : fn_(fn) {}
  ~WaitOp() = default;

 private:
  Fn fn_;
};

template <class Handler>
class WaitOpImpl final : public WaitOp {
 public:
  using Alloc = typename std::allocator_traits<boost::asio::associated_allocator_t<
      Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<WaitOpImpl>;

  static WaitOp* make(Handler&& handler) {
    Alloc alloc(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    WaitOpImpl* raw = std::allocator_traits<Alloc>::allocate(alloc, 1);
    return ::new (static_cast<void*>(raw)) WaitOpImpl(std::move(handler));
  }

 private:
  explicit WaitOpImpl(Handler&& h) : WaitOp(&run), handler_(std::move(h)) {}

  static void run(WaitOp* base, const boost::system::error_code* ec, bool continuation) {
    auto* self = static_cast<WaitOpImpl*>(base);
    Handler handler(std::move(self->handler_));
    Alloc alloc(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    self->~WaitOpImpl();
    std::allocator_traits<Alloc>::deallocate(alloc, self, 1);
    if (ec == nullptr) return;
    if (continuation) {
      boost::asio::defer(boost::asio::append(std::move(handler), *ec));
    } else {
      boost::asio::post(boost::asio::append(std::move(handler), *ec));
    }
  }

  Handler handler_;
};

struct WaitRegistry;

// FIFO of parked waits, guarded by its owner's mutex. Not copyable or movable:
// cancellation handlers point at it. Members marked "locked" need the owner's
// mutex held by the caller.
class WaitList {
 public:
  // `mu` is the owner's mutex; `ex` names the execution context whose
  // shutdown destroys the parked waits.
  WaitList(std::mutex& mu, const boost::asio::any_io_executor& ex);
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  bool empty() const { return ops_.empty(); }  // locked
  std::size_t size() const { return ops_.size(); }  // locked
  // Removes the oldest waiter (locked); complete() it after unlocking.
  WaitOp* pop() {
    if (ops_.empty()) return nullptr;
    WaitOp* op = ops_.front().op;
    ops_.erase(ops_.begin());
    return op;
  }
  // Like pop(), with the tag the waiter parked with (locked).
  std::pair<WaitOp*, void*> pop_tagged() {
    if (ops_.empty()) return {nullptr, nullptr};
    const Parked front = ops_.front();
    ops_.erase(ops_.begin());
    return {front.op, front.tag};
  }
  // The tag the oldest waiter parked with; null when none waits (locked).
  void* front_tag() const { return ops_.empty() ? nullptr : ops_.front().tag; }
  // Removes every waiter (locked); complete() them after unlocking.
  void pop_all(std::vector<WaitOp*>& out) {
    for (auto& w : ops_) out.push_back(w.op);
    ops_.clear();
  }

  // Waits until woken through this list. `ready` is evaluated under the
  // owner's mutex first: when true the wait completes at once (posted) and
  // nothing parks. `owner` is kept alive by the cancellation handler.
  // Completes with success when woken, operation_aborted when cancelled or
  // when the context has shut down.
  template <class Token, class Ready>
  auto async_wait(std::shared_ptr<void> owner, Ready ready, Token&& token) {
    return async_wait_tagged(std::move(owner), std::move(ready), nullptr, std::forward<Token>(token));
  }
  // The same, parked with `tag` (the waiter's own record, which must live
  // until the wait completes), given back by pop_tagged().
  template <class Token, class Ready>
  auto async_wait_tagged(std::shared_ptr<void> owner, Ready ready, void* tag, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, owner = std::move(owner), ready = std::move(ready), tag](auto handler) mutable {
          start(std::move(handler), std::move(owner), ready, tag, [] {});
        },
        token);
  }
  // Like async_wait, and then `after()` runs once the owner's mutex is
  // released, whether the wait parked or not (still inside the initiation,
  // on the waiter's executor): where the waiter completes the waits its
  // `ready` took out of other lists, in one critical section with its own
  // check and park.
  template <class Token, class Ready, class After>
  auto async_wait_then(std::shared_ptr<void> owner, Ready ready, After after, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, owner = std::move(owner), ready = std::move(ready), after = std::move(after)](auto handler) mutable {
          start(std::move(handler), std::move(owner), ready, nullptr, std::move(after));
        },
        token);
  }

 private:
  friend struct WaitRegistry;

  struct Parked {
    std::uint64_t ticket;
    WaitOp* op;
    void* tag = nullptr;
  };

  struct Cancel {
    std::shared_ptr<void> owner;
    WaitList* list;
    std::uint64_t ticket;
    void operator()(boost::asio::cancellation_type_t) const { list->cancel(ticket); }
  };

  template <class Handler, class Ready, class After>
  void start(Handler handler, std::shared_ptr<void> owner, Ready& ready, void* tag, After after) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    if (dead_ || ready()) {
      const bool dead = dead_;
      lock.unlock();
      after();
      // Posted even when the context is gone: its scheduler then destroys it.
      boost::asio::post(boost::asio::append(
          std::move(handler),
          dead ? boost::system::error_code(boost::asio::error::operation_aborted) : boost::system::error_code()));
      return;
    }
    const std::uint64_t ticket = next_ticket_++;
    ops_.push_back(Parked{ticket, WaitOpImpl<Handler>::make(std::move(handler)), tag});
    lock.unlock();
    // This runs on the waiter's own executor, the only place its slot may be
    // emitted from, so no cancellation can come before the handler is in.
    if (slot.is_connected()) {
      slot.template emplace<Cancel>(std::move(owner), this, ticket);
    }
    after();
  }

  void cancel(std::uint64_t ticket);

  std::mutex& mu_;
  std::vector<Parked> ops_;
  std::uint64_t next_ticket_ = 0;
  bool dead_ = false;  // the context has shut down

  std::shared_ptr<WaitRegistry> registry_;
  WaitList* prev_ = nullptr;  // registry list, guarded by the registry's mutex
  WaitList* next_ = nullptr;
};

// Completes a batch of popped waiters; call with no mutex held.
inline void complete_all(std::vector<WaitOp*>& ops) {
  for (WaitOp* op : ops) op->complete({});
  ops.clear();
}

// The same, each as the caller's continuation (WaitOp::complete_as_continuation).
inline void complete_all_as_continuation(std::vector<WaitOp*>& ops) {
  for (WaitOp* op : ops) op->complete_as_continuation({});
  ops.clear();
}

}  // namespace jov::rt::detail
