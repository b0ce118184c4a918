// Runtime micro-benchmarks: channel throughput and the cost of a select pick.
//
// Heap allocations are counted by replacing malloc and friends for this
// program, so every allocation counts (operator new, Asio's aligned blocks);
// the count is reported as allocs_per_pick (release builds only).
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>

namespace {
std::atomic<std::uint64_t> heap_allocations{0};
thread_local bool harness_running = false;  // the benchmark's own work is not counted
[[maybe_unused]] void count_allocation() {
  if (!harness_running) heap_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// AddressSanitizer owns malloc in sanitized builds: count only without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool counting_allocations = false;
#else
constexpr bool counting_allocations = true;
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) noexcept {
  count_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  count_allocation();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  count_allocation();
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  count_allocation();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  count_allocation();
  *out = __libc_memalign(align, n);
  return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

namespace jov::rt {
namespace {

namespace asio = boost::asio;

void report_allocations(benchmark::State& state, std::uint64_t before) {
  if (!counting_allocations) return;
  state.counters["allocs_per_pick"] = benchmark::Counter(static_cast<double>(heap_allocations.load() - before) /
                                                         static_cast<double>(state.iterations()));
}

// One producer task sends `batch` values, one consumer task takes them.
void BM_ChannelOneToOne(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  Runtime rt(static_cast<std::size_t>(state.range(1)), 1);
  constexpr int batch = 100'000;
  for (auto _ : state) {
    auto [tx, rx] = channel<std::uint64_t>(rt.executor(), capacity);
    spawn(rt.executor(), [](Sender<std::uint64_t> tx) -> asio::awaitable<void> {
      for (std::uint64_t i = 0; i < batch; ++i) co_await tx.send(i);
    }(std::move(tx)));
    auto sum = spawn(rt.executor(),
                     [](Receiver<std::uint64_t> rx) -> asio::awaitable<std::uint64_t> {
                       std::uint64_t total = 0;
                       while (auto v = co_await rx.recv()) total += *v;
                       co_return total;
                     }(std::move(rx)))
                   .wait_blocking();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ChannelOneToOne)
    ->ArgNames({"capacity", "threads"})
    ->Args({64, 1})
    ->Args({64, 2})
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->UseRealTime();

struct FiveSources {
  explicit FiveSources(const asio::any_io_executor& ex) {
    for (int i = 0; i < 5; ++i) {
      auto [tx, rx] = channel<std::uint64_t>(ex, 1024);
      txs.push_back(std::move(tx));
      rxs.push_back(std::move(rx));
    }
  }
  std::vector<Sender<std::uint64_t>> txs;
  std::vector<Receiver<std::uint64_t>> rxs;
};

// Every source always has a value: each pick polls and takes.
void BM_SelectFiveReady(benchmark::State& state) {
  asio::io_context ctx(1);
  FiveSources src(ctx.get_executor());
  for (auto& tx : src.txs) {
    for (std::uint64_t i = 0; i < 8; ++i) (void)tx.try_send(i);
  }
  spawn(ctx.get_executor(), [](benchmark::State& state, FiveSources& src) -> asio::awaitable<void> {
    Select sel(src.rxs[0], src.rxs[1], src.rxs[2], src.rxs[3], src.rxs[4]);
    auto pick = [&]() -> asio::awaitable<void> {
      auto picked = co_await sel.next();
      const std::size_t s = picked.index();
      std::visit([&](auto& v) { (void)src.txs[s].try_send(*v); }, picked);  // keep it full
    };
    for (int i = 0; i < 1000; ++i) co_await pick();  // warm Asio's recycling caches
    const std::uint64_t before = heap_allocations.load();
    for (auto _ : state) co_await pick();
    report_allocations(state, before);
  }(state, src));
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectFiveReady);

// Every pick finds nothing, parks on the shared wake-up and is woken by a
// value from a producer (a plain handler chain on the same thread, so that
// its own cost stays out of the count).
struct Producer {
  asio::io_context& ctx;
  FiveSources& src;
  const bool& done;
  std::uint64_t i = 0;
  void operator()() {
    if (done) return;
    (void)src.txs[i % 5].try_send(i);  // counted: waking the parked pick
    ++i;
    harness_running = true;
    asio::post(ctx, *this);
    harness_running = false;
  }
};

void BM_SelectFiveParked(benchmark::State& state) {
  asio::io_context ctx(1);
  FiveSources src(ctx.get_executor());
  bool done = false;
  asio::post(ctx, Producer{ctx, src, done});
  spawn(ctx.get_executor(), [](benchmark::State& state, FiveSources& src, bool& done) -> asio::awaitable<void> {
    Select sel(src.rxs[0], src.rxs[1], src.rxs[2], src.rxs[3], src.rxs[4]);
    for (int i = 0; i < 1000; ++i) co_await sel.next();
    const std::uint64_t before = heap_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(co_await sel.next());
    report_allocations(state, before);
    done = true;
  }(state, src, done));
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectFiveParked);

}  // namespace
}  // namespace jov::rt
