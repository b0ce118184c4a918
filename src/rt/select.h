// Select: wait on several sources at once and take from one of them.
//
//   rt::Select sel(commands, events, tick);           // Receivers and Intervals
//   auto picked = co_await sel.next();
//   auto ready = sel.try_next();                       // nullopt: nothing ready now
//   auto until = co_await sel.next_until(deadline);    // nullopt: deadline passed
//   switch (picked.index()) {                          // index = source position
//     case 0: if (auto& cmd = std::get<0>(picked)) ... else /* closed */ ...
//     case 2: /* tick due at std::get<2>(picked) */
//   }
//
// A Receiver<T> yields std::optional<T> (nullopt: that channel is closed and
// drained; reported on every pick from then on); an Interval yields the
// TimePoint its tick was due.
//
// How it waits, and why nothing is lost: each pick polls the sources with
// try-receive, starting at a random one, and takes the first value found.
// Only when all are empty does it arm every source to notify one shared
// WakeState, poll once more, and park on that wake-up. No receive is ever
// left pending on a source, so a value is either taken by this pick or stays
// in its channel for the next one; cancelling a parked pick loses nothing.
// Spurious wake-ups just cost another poll. A pick allocates nothing itself;
// a pick that parks reuses Asio's per-thread recycled handler memory.
//
// A deadline is a timer branch of the same pick (next_until): the timer only
// notifies the shared wake-up, and the pick then decides with one poll what
// it returns. It either takes a value or reports the deadline with nothing
// taken; it is never cut off after the fact, so there is no moment at which
// a value has left its channel and is not yet returned. A wait for input
// with a time limit uses it rather than rt::timeout around next().
//
// Ownership: the Select borrows its sources, which must outlive it; while it
// exists, take from them only through it. One task owns a Select (not
// thread-safe); its sources may be fed from any thread.
#pragma once

#include "rt/channel.h"
#include "rt/detail/wake.h"
#include "rt/time.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

namespace jov::rt {

namespace detail {

struct ReceiverAccess {
  template <class T>
  static Take take(Receiver<T>& rx, std::optional<T>& out, const std::shared_ptr<WakeState>* arm) {
    return rx.state_->take(out, arm);
  }
};

struct IntervalAccess {
  static void arm(Interval& iv, const std::shared_ptr<WakeState>& wake) { iv.arm(wake); }
  static void disarm(Interval& iv) { iv.disarm(); }
};

// How Select talks to one kind of source.
template <class Source>
struct SelectSource;

template <class T>
struct SelectSource<Receiver<T>> {
  using Item = std::optional<T>;
  static bool poll(Receiver<T>& rx, std::optional<Item>& out, const std::shared_ptr<WakeState>* arm) {
    std::optional<T> value;
    switch (ReceiverAccess::take(rx, value, arm)) {
      case Take::value:
        out.emplace(std::move(value));
        return true;
      case Take::closed:
        out.emplace(std::nullopt);
        return true;
      case Take::empty:
        break;
    }
    return false;
  }
  static void disarm(Receiver<T>&) {}
};

template <>
struct SelectSource<Interval> {
  using Item = TimePoint;
  static bool poll(Interval& iv, std::optional<Item>& out, const std::shared_ptr<WakeState>* arm) {
    if (auto due = iv.poll()) {
      out.emplace(*due);
      return true;
    }
    if (arm != nullptr) IntervalAccess::arm(iv, *arm);
    return false;
  }
  static void disarm(Interval& iv) { IntervalAccess::disarm(iv); }
};

// A seed for a Select's start positions, from a generator of the calling
// thread's own (splitmix64), seeded once per thread from std::random_device:
// the device may be a slow instruction (one a virtual machine traps) or a
// system call, too dear for every Select.
inline std::uint64_t next_select_seed() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace detail

// Seeds the random start positions of a Select (for repeatable tests).
struct SelectSeed {
  std::uint64_t value;
};

template <class... Sources>
class Select {
  static_assert(sizeof...(Sources) > 0, "Select needs at least one source");

 public:
  // Alternative I is what source I yielded.
  using Picked = std::variant<typename detail::SelectSource<Sources>::Item...>;

  explicit Select(Sources&... sources) : Select(SelectSeed{detail::next_select_seed()}, sources...) {}
  Select(SelectSeed seed, Sources&... sources)
      : sources_(sources...), rng_(static_cast<std::uint_fast32_t>(seed.value)) {}

  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // The next item when a source has one now; nullopt otherwise. Never
  // waits: a caller that batches work (say, gathers output to hand over in
  // one go) uses it to learn that it would otherwise park.
  std::optional<Picked> try_next() {
    std::optional<Picked> out;
    if (scan(rng_() % sizeof...(Sources), nullptr, out)) return out;
    return std::nullopt;
  }

  boost::asio::awaitable<Picked> next() {
    std::optional<Picked> out;
    for (;;) {
      const std::size_t start = rng_() % sizeof...(Sources);
      if (scan(start, nullptr, out)) co_return std::move(*out);
      if (!wake_) {
        wake_ = std::make_shared<detail::WakeState>(co_await boost::asio::this_coro::executor);
      }
      Disarm disarm{this};
      if (scan(start, &wake_, out)) co_return std::move(*out);
      co_await wake_->async_wait(boost::asio::use_awaitable);
    }
  }

  // Like next(), but gives up once `deadline` has passed with nothing taken
  // (nullopt). A source that has an item when the pick looks wins over the
  // deadline, even a passed one, so a caller that loops until its deadline
  // still drains what is ready.
  boost::asio::awaitable<std::optional<Picked>> next_until(TimePoint deadline) {
    std::optional<Picked> out;
    for (;;) {
      const std::size_t start = rng_() % sizeof...(Sources);
      if (scan(start, nullptr, out)) co_return out;
      if (Clock::now() >= deadline) co_return std::nullopt;
      if (!wake_) {
        wake_ = std::make_shared<detail::WakeState>(co_await boost::asio::this_coro::executor);
      }
      if (!deadline_timer_) deadline_timer_.emplace(co_await boost::asio::this_coro::executor);
      Disarm disarm{this};
      if (scan(start, &wake_, out)) co_return out;
      deadline_timer_->expires_at(deadline);
      deadline_timer_->async_wait([wake = wake_](const boost::system::error_code& ec) {
        if (!ec) wake->notify_one();
      });
      co_await wake_->async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  struct Disarm {
    Select* self;
    ~Disarm() {
      // A timer that fired already may still leave a permit on the wake-up:
      // a spurious wake-up for the next pick, nothing worse.
      if (self->deadline_timer_) self->deadline_timer_->cancel();
      std::apply([](auto&... s) { (detail::SelectSource<std::remove_reference_t<decltype(s)>>::disarm(s), ...); },
                 self->sources_);
    }
  };

  template <std::size_t I>
  bool poll_at(std::optional<Picked>& out, const std::shared_ptr<detail::WakeState>* arm) {
    using Source = std::tuple_element_t<I, std::tuple<Sources...>>;
    std::optional<typename detail::SelectSource<Source>::Item> item;
    if (!detail::SelectSource<Source>::poll(std::get<I>(sources_), item, arm)) return false;
    out.emplace(std::in_place_index<I>, std::move(*item));
    return true;
  }

  bool poll_index(std::size_t i, std::optional<Picked>& out, const std::shared_ptr<detail::WakeState>* arm) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool hit = false;
      (void)((i == I && ((hit = poll_at<I>(out, arm)), true)) || ...);
      return hit;
    }
    (std::index_sequence_for<Sources...>{});
  }

  bool scan(std::size_t start, const std::shared_ptr<detail::WakeState>* arm, std::optional<Picked>& out) {
    for (std::size_t k = 0; k < sizeof...(Sources); ++k) {
      if (poll_index((start + k) % sizeof...(Sources), out, arm)) return true;
    }
    return false;
  }

  std::tuple<Sources&...> sources_;
  std::minstd_rand rng_;
  std::shared_ptr<detail::WakeState> wake_;                  // made on the first wait
  std::optional<boost::asio::steady_timer> deadline_timer_;  // made on the first next_until wait
};

template <class... Sources>
Select(Sources&...) -> Select<Sources...>;
template <class... Sources>
Select(SelectSeed, Sources&...) -> Select<Sources...>;

}  // namespace jov::rt
