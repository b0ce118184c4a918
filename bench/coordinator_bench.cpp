// The coordinator's handling of client commands, over a real store in a
// scratch directory.
//
// A person's message to a direct thread, from the coordinator taking the
// command to its publishing "turn_started", against the store writes that
// road makes (append_message, save_message_attribution, save_turn) on their
// own. Both run over a real store in a scratch directory already holding 0,
// 1,000 or 100,000 messages spread over 100 direct threads; the session is a
// stand-in that takes every command, so no provider work is measured. The
// coordinator's messages are plain ones, replies to a stored message of their
// thread, or carry one stored attachment; each iteration goes to the next
// thread in turn.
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "coordinator/coordinator.h"
#include "bench_support.h"
#include "core/store.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "scripted_factory.h"
#include "store/sqlite_store.h"

namespace {

using namespace jov;
using namespace jov::core;
using jov::coordinator::Coordinator;
using jov::coordinator::testing::ScriptedFactory;
using jov::store::SqliteStore;

using jov::bench::check;
using jov::bench::die;
using jov::bench::ScratchDir;

const AgentId kAgent("00000000-0000-4000-8000-0000000000a1");
constexpr std::size_t kThreads = 100;

ThreadId thread_id(std::size_t n) { return ThreadId(fmt::format("00000000-0000-4000-8000-{:012}", n)); }
// The message every thread starts with (what replies reply to).
MessageId anchor_id(std::size_t n) { return MessageId(fmt::format("00000000-0000-4000-9000-{:012}", n)); }

enum class Kind : std::int64_t { plain = 0, reply = 1, attachment = 2 };
constexpr const char* kBody = "Could you look at the failing test in the parser and tell me what changed?";

// A store holding the agent and `threads` direct threads of it, no messages.
std::shared_ptr<SqliteStore> store_with_threads(const ScratchDir& dir, std::size_t threads) {
  auto opened = SqliteStore::open(dir.file("jov.sqlite"));
  if (!opened) die(opened.error().to_string());
  std::shared_ptr<SqliteStore> store = std::move(*opened);
  AgentRecord agent;
  agent.id = kAgent;
  agent.name = "Ada";
  agent.kind = AgentKind::fake;
  agent.config.value = AgentConfig::Fake{"echo"};
  check(store->save_agent(agent));
  for (std::size_t t = 0; t < threads; ++t) {
    ThreadRecord thread;
    thread.id = thread_id(t);
    thread.title = fmt::format("Bench {}", t);
    thread.direct_agent = kAgent;
    thread.created_at_ms = 1'699'999'999'000 + t;
    check(store->save_thread(thread));
  }
  return store;
}

std::shared_ptr<SqliteStore> seeded_store(const ScratchDir& dir, std::size_t held) {
  std::shared_ptr<SqliteStore> store = store_with_threads(dir, kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    check(store->append_message(MessageRecord{anchor_id(t),
                                              thread_id(t),
                                              std::nullopt,
                                              Author::user(UserId("local")),
                                              kBody,
                                              1'699'999'999'000 + t,
                                              std::nullopt,
                                              {}}));
  }
  for (std::size_t n = 0; n < held; ++n) {
    check(store->append_message(MessageRecord{MessageId(fmt::format("held-{:08}", n)),
                                              thread_id(n % kThreads),
                                              std::nullopt,
                                              Author::user(UserId("local")),
                                              kBody,
                                              1'700'000'000'000 + n,
                                              std::nullopt,
                                              {}}));
  }
  return store;
}

// The store writes of one message's road, made directly and timed the same
// way; like the coordinator's iterations, each then ends its turn untimed.
void BM_StoreWritesOfOneMessage(benchmark::State& state) {
  ScratchDir dir("vize-coord-bench");
  auto store = seeded_store(dir, static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    const ThreadId thread = thread_id(n++ % kThreads);
    const auto begin = std::chrono::steady_clock::now();
    MessageRecord message{MessageId(), thread, std::nullopt, Author::user(std::nullopt), kBody, 1, std::nullopt, {}};
    check(store->append_message(message));
    MessageAttribution attribution = MessageAttribution::user(message.id, thread);
    attribution.recipients = {AgentRef::local(kAgent)};
    attribution.origin = Origin::person_message(thread, kBody);
    check(store->save_message_attribution(attribution));
    TurnRecord turn{TurnId(), thread, kAgent, TurnState::running, 1, std::nullopt};
    check(store->save_turn(turn));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    turn.state = TurnState::completed;
    turn.ended_at_ms = 2;
    check(store->save_turn(turn));
  }
}
BENCHMARK(BM_StoreWritesOfOneMessage)->Arg(0)->Arg(1'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A small file standing for an uploaded attachment; removed at exit.
std::string write_attachment_file() {
  static ScratchDir dir("vize-coord-bench-files");
  const std::string path = dir.file("notes.txt");
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("notes", f);
    std::fclose(f);
  } else {
    die("cannot write " + path);
  }
  return path;
}

// A running coordinator over a seeded store, on the daemon's runtime (one
// thread per core, as the daemon runs it): the hand-overs of the command and
// of the event include the thread wake-ups a real daemon pays.
struct Rig {
  Rig(const ScratchDir& dir, std::size_t held) : Rig(seeded_store(dir, held)) {}
  explicit Rig(std::shared_ptr<SqliteStore> seeded)
      : store(std::move(seeded)),
        runtime(0),
        // Sessions take every command and keep none: no provider work is measured.
        factory(std::make_shared<ScriptedFactory>(
            runtime.executor(), [](const std::string& fault) { die(fault); },
            /*keep_commands=*/false)) {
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

  // Ends the turns through the agent's session (the turn id alone names them).
  boost::asio::awaitable<void> finish(const std::vector<TurnId>& turns) {
    jov::coordinator::testing::ScriptedSession* session = nullptr;
    while ((session = factory->session_of(kAgent)) == nullptr) co_await rt::sleep_for(std::chrono::milliseconds(1));
    for (const TurnId& turn : turns) {
      ProviderEvent finished = provider_event::TurnFinished{turn, TurnState::completed};
      session->push(std::move(finished));
    }
    for (std::size_t i = 0; i < turns.size(); ++i) (void)co_await next<core_event::TurnTerminal>();
  }

  std::shared_ptr<SqliteStore> store;
  std::string attachment_file = write_attachment_file();
  rt::Runtime runtime;
  std::shared_ptr<ScriptedFactory> factory;
  std::optional<rt::Receiver<CoreEvent>> events;
  std::optional<rt::Receiver<CrossBotEvent>> cross_events;
  std::optional<Coordinator::Started> started;
};

// One message's road, to "turn_started": the handling of the command plus
// the two hand-overs between tasks (the command queue and the event queue).
// Arguments: messages held, then the kind of message (plain, reply,
// attachment).
void BM_CoordinatorMessageToTurnStarted(benchmark::State& state) {
  ScratchDir dir("vize-coord-bench");
  Rig rig(dir, static_cast<std::size_t>(state.range(0)));
  const auto kind = static_cast<Kind>(state.range(1));
  auto body = [&]() -> boost::asio::awaitable<void> {
    (void)co_await rig.next<core_event::Snapshot>();
    std::size_t n = 0;
    for (auto _ : state) {
      const std::size_t t = n++ % kThreads;
      client_command::SendUserMessage send{thread_id(t), kBody, {}, false, std::nullopt, {}};
      if (kind == Kind::reply) send.reply_to_id = anchor_id(t);
      if (kind == Kind::attachment) {
        // Uploaded beforehand, as a client does, untimed.
        AttachmentRecord a{.id = AttachmentId(),
                           .thread_id = send.thread_id,
                           .message_id = std::nullopt,
                           .filename = "notes.txt",
                           .mime = "text/plain",
                           .size_bytes = 5,
                           .storage_path = rig.attachment_file,
                           .url = {},
                           .created_at_ms = 1};
        check(rig.store->save_attachment(a));
        send.attachment_ids.push_back(a.id);
      }
      CoreCommand command = std::move(send);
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
    ->ArgsProduct({{0, 1'000, 100'000}, {0, 1, 2}})
    ->ArgNames({"held", "kind"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The workspace sizes the thread benchmarks compare (100 and 10,000
// threads), with the fixed iteration count and repetitions both use.
void thread_counts(benchmark::internal::Benchmark* b) {
  b->Arg(100)
      ->Arg(10'000)
      ->ArgName("threads")
      ->Iterations(500)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

// The reference: the store write of a new direct thread, made directly, in
// a workspace of N threads.
void BM_StoreSaveOfOneThread(benchmark::State& state) {
  ScratchDir dir("vize-coord-bench");
  auto store = store_with_threads(dir, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ThreadRecord thread;
    thread.title = "Bench thread";
    thread.direct_agent = kAgent;
    thread.created_at_ms = 1'700'000'000'000;
    const auto begin = std::chrono::steady_clock::now();
    check(store->save_thread(thread));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(BM_StoreSaveOfOneThread)->Apply(thread_counts);

// A new direct thread, from the coordinator taking the command to its
// publishing "thread_created", in a workspace of N threads (the argument).
// The lookups of the handler go by key, so 10,000 threads should cost what
// 100 do; the store's insert is the part that grows (its index, slowly).
// A fixed number of iterations keeps the smaller workspace small.
void BM_CoordinatorCreateDirectThread(benchmark::State& state) {
  ScratchDir dir("vize-coord-bench");
  Rig rig(store_with_threads(dir, static_cast<std::size_t>(state.range(0))));
  auto body = [&]() -> boost::asio::awaitable<void> {
    (void)co_await rig.next<core_event::Snapshot>();
    for (auto _ : state) {
      CoreCommand command = client_command::CreateDirectThread{kAgent, "Bench thread"};
      const auto begin = std::chrono::steady_clock::now();
      (void)co_await rig.started->commands.send(std::move(command));
      (void)co_await rig.next<core_event::ThreadCreated>();
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
  };
  auto ran = rt::block_on(rig.runtime.executor(), body());
  if (!ran) die(ran.error().message());
}
BENCHMARK(BM_CoordinatorCreateDirectThread)->Apply(thread_counts);

}  // namespace
