// A person's message to a direct thread, from the coordinator taking the
// command to its publishing "turn_started", against the store writes that
// road makes (append_message, save_message_attribution, save_turn) on their
// own. Both run over a real store in a scratch directory already holding 0,
// 1,000 or 100,000 messages; the session is a stand-in that takes every
// command, so no provider work is measured.
//
// Each iteration is timed with the wall clock up to "turn_started" (or the
// last write); then, untimed, the turn is ended so the thread is free for the
// next one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "coordinator/coordinator.h"
#include "bench_support.h"
#include "core/store.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "store/sqlite_store.h"

namespace {

using namespace jov;
using namespace jov::core;
using jov::coordinator::Coordinator;
using jov::store::SqliteStore;

using jov::bench::check;
using jov::bench::die;
using jov::bench::ScratchDir;

const ThreadId kThread("00000000-0000-4000-8000-000000000001");
const AgentId kAgent("00000000-0000-4000-8000-0000000000a1");
constexpr const char* kBody = "Could you look at the failing test in the parser and tell me what changed?";

// A session that takes every command and reports nothing by itself.
class QuietSession : public Provider {
 public:
  const AgentId& agent_id() const override { return kAgent; }
  boost::asio::awaitable<std::expected<void, ProviderError>> send(ProviderCommand) override {
    co_return std::expected<void, ProviderError>{};
  }
};

// Keeps the event sender of the one session it makes, so the bench can end
// turns.
class QuietFactory : public ProviderFactory {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<Provider>, ProviderError>> spawn(
      const AgentRecord&, rt::Sender<ProviderEvent> events) override {
    std::lock_guard lock(mu);
    this->events.emplace(std::move(events));
    co_return std::unique_ptr<Provider>(std::make_unique<QuietSession>());
  }
  std::mutex mu;
  std::optional<rt::Sender<ProviderEvent>> events;
};

std::shared_ptr<SqliteStore> seeded_store(const ScratchDir& dir, std::size_t held) {
  auto opened = SqliteStore::open(dir.file("jov.sqlite"));
  if (!opened) die(opened.error().to_string());
  std::shared_ptr<SqliteStore> store = std::move(*opened);
  AgentRecord agent;
  agent.id = kAgent;
  agent.name = "Ada";
  agent.kind = AgentKind::fake;
  agent.config.value = AgentConfig::Fake{"echo"};
  check(store->save_agent(agent));
  ThreadRecord thread;
  thread.id = kThread;
  thread.title = "Bench";
  thread.direct_agent = kAgent;
  check(store->save_thread(thread));
  for (std::size_t n = 0; n < held; ++n) {
    check(store->append_message(MessageRecord{MessageId(fmt::format("held-{:08}", n)), kThread, std::nullopt,
                                              Author::user(UserId("local")), kBody, 1'700'000'000'000 + n,
                                              std::nullopt, {}}));
  }
  return store;
}

// The store writes of one message's road, made directly and timed the same
// way; like the coordinator's iterations, each then ends its turn untimed.
void BM_StoreWritesOfOneMessage(benchmark::State& state) {
  ScratchDir dir("vize-coord-bench");
  auto store = seeded_store(dir, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    MessageRecord message{MessageId(), kThread, std::nullopt, Author::user(std::nullopt), kBody, 1, std::nullopt, {}};
    check(store->append_message(message));
    MessageAttribution attribution = MessageAttribution::user(message.id, kThread);
    attribution.recipients = {AgentRef::local(kAgent)};
    attribution.origin = Origin::person_message(kThread, kBody);
    check(store->save_message_attribution(attribution));
    TurnRecord turn{TurnId(), kThread, kAgent, TurnState::running, 1, std::nullopt};
    check(store->save_turn(turn));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    turn.state = TurnState::completed;
    turn.ended_at_ms = 2;
    check(store->save_turn(turn));
  }
}
BENCHMARK(BM_StoreWritesOfOneMessage)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A running coordinator over a seeded store. The runtime has one thread: the
// hand-over of the command and of the event is then a handler post, not a
// thread wake-up (which alone costs tens of microseconds on a quiet
// machine), so what is compared is the handling itself.
struct Rig {
  Rig(const ScratchDir& dir, std::size_t held)
      : store(seeded_store(dir, held)), runtime(1), factory(std::make_shared<QuietFactory>()) {
    auto [events_tx, events_rx] = rt::channel<CoreEvent>(runtime.executor(), 256);
    events.emplace(std::move(events_rx));
    auto built = Coordinator::create(runtime.executor(), store, factory, std::move(events_tx));
    if (!built) die(built.error().to_string());
    cross_events.emplace((*built)->take_cross_bot_events());
    started.emplace(Coordinator::spawn_with_cross_bot(std::move(*built)));
  }
  ~Rig() {
    rt::Task<void> task = started->task;
    started.reset();  // drops the last command sender: the task ends
    (void)task.wait_blocking();
  }

  // Waits for the next event of the kind; dies on an error event.
  template <class Event>
  boost::asio::awaitable<Event> next() {
    for (;;) {
      auto event = co_await events->recv();
      if (!event) die("event queue closed");
      if (auto* e = std::get_if<core_event::Error>(&*event)) die(e->message);
      if (auto* wanted = std::get_if<Event>(&*event)) co_return std::move(*wanted);
    }
  }

  // Ends the turns through any live session (the turn id alone names them).
  boost::asio::awaitable<void> finish(const std::vector<TurnId>& turns) {
    std::optional<rt::Sender<ProviderEvent>> sender;
    while (!sender) {
      {
        std::lock_guard lock(factory->mu);
        sender = factory->events;
      }
      if (!sender) co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    for (const TurnId& turn : turns) {
      ProviderEvent finished = provider_event::TurnFinished{turn, TurnState::completed};
      (void)co_await sender->send(std::move(finished));
    }
    for (std::size_t i = 0; i < turns.size(); ++i) (void)co_await next<core_event::TurnTerminal>();
  }

  std::shared_ptr<SqliteStore> store;
  rt::Runtime runtime;
  std::shared_ptr<QuietFactory> factory;
  std::optional<rt::Receiver<CoreEvent>> events;
  std::optional<rt::Receiver<CrossBotEvent>> cross_events;
  std::optional<Coordinator::Started> started;
};

// One message's road, to "turn_started": the handling of the command plus
// the two hand-overs between tasks (the command queue and the event queue).
void BM_CoordinatorMessageToTurnStarted(benchmark::State& state) {
  ScratchDir dir("vize-coord-bench");
  Rig rig(dir, static_cast<std::size_t>(state.range(0)));
  auto body = [&]() -> boost::asio::awaitable<void> {
    (void)co_await rig.next<core_event::Snapshot>();
    for (auto _ : state) {
      CoreCommand command = client_command::SendUserMessage{kThread, kBody, {}, false, std::nullopt, {}};
      const auto begin = std::chrono::steady_clock::now();
      (void)co_await rig.started->commands.send(std::move(command));
      const core_event::TurnStarted started = co_await rig.next<core_event::TurnStarted>();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      std::vector<TurnId> turns(1, started.turn.id);
      co_await rig.finish(turns);  // untimed
    }
  };
  auto ran = rt::block_on(rig.runtime.executor(), body());
  if (!ran) die(ran.error().message());
}
BENCHMARK(BM_CoordinatorMessageToTurnStarted)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
