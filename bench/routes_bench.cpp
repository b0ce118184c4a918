// The resource routes' latency as the workspace grows: each route is timed
// through the daemon's router on three workspaces built directly through
// the store: a base one (100 threads, 1,000 messages, 100 read-state rows
// of the acting user), one with 100,000 messages, and one with 10,000
// threads and 10,000 read-state rows. The figures that matter are the
// ratios to the base, which stay near 1 when a route reads only the records
// it checks. The whole-snapshot read is timed beside them as the reference
// that does grow.
//
// The grown workspace's extra threads belong to other agents than the ones
// the routes name, and the teams stay ten: what grows is the rest of the
// workspace, not the records a route is about (an agent's own threads, the
// team list).
//
// The benchmark plays the coordinator: it takes every queued command off
// the queues after each request and applies nothing. Routes that wait are
// timed with requests whose change is already visible (they answer after
// their first read; a folder deletion and a team creation are staged, see
// staged_store.h), and the deleting routes through their refusals, which
// run every check they make before the hand-off.
//
// Usage: routes_bench [iterations per route, default 300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench_support.h"
#include "rt/blocking.h"
#include "rt/channel.h"
#include "server/app_routes/routes.h"
#include "server/router.h"
#include "staged_store.h"
#include "store/sqlite_store.h"

namespace {

namespace asio = boost::asio;
using namespace jov;
using jov::bench::check;
using jov::bench::die;

constexpr int kAgents = 20;
constexpr int kTeams = 10;
// The direct threads of the base workspace; the grown one adds its extra
// threads to agents 2 to 19 only.
constexpr int kBaseDirect = 90;
constexpr int kDelegations = 200;
const core::UserId kViewer("local");

struct Shape {
  int threads;
  int messages;
};

// A change the next request expects to find applied (staged_store.h).
enum class Stage { none, folder_goes, team_appears };

struct Request {
  const char* name;
  http::Verb method;
  std::string target;
  std::string body;
  http::Status expect;
  Stage stage = Stage::none;
};

std::string agent_id(int i) { return fmt::format("agent-{}", i); }

core::ThreadRecord direct_thread(int i, int agent, std::optional<core::FolderId> folder) {
  core::ThreadRecord t;
  t.id = core::ThreadId(fmt::format("direct-{}", i));
  t.title = t.id.str();
  t.kind = core::ThreadKind::direct;
  t.direct_agent = core::AgentId(agent_id(agent));
  t.created_at_ms = std::uint64_t(i);
  t.folder_id = std::move(folder);
  return t;
}

core::ThreadRecord team_thread(std::string id, std::string title, std::vector<int> members, std::uint64_t created) {
  core::ThreadRecord t;
  t.id = core::ThreadId(std::move(id));
  t.title = std::move(title);
  t.kind = core::ThreadKind::team;
  for (std::size_t m = 0; m < members.size(); ++m) {
    t.members.push_back(core::TeamMemberRecord{core::AgentId(agent_id(members[m])), std::uint32_t(m)});
  }
  t.created_at_ms = created;
  return t;
}

// A workspace of `shape.threads` threads (ten teams first, then direct
// threads) with `shape.messages` messages spread over them in turn, every
// second one a reply, a finished turn for every second message, and one
// read-state row of the acting user per thread.
void build(core::Store& store, Shape shape) {
  for (int i = 0; i <= kAgents; ++i) {
    core::AgentRecord a;
    a.id = core::AgentId(i < kAgents ? agent_id(i) : std::string("agent-idle"));
    a.name = i < kAgents ? fmt::format("Agent {}", i) : std::string("Idle");
    a.kind = core::AgentKind::fake;
    a.config = core::AgentConfig{core::AgentConfig::Fake{"echo"}};
    check(store.save_agent(a));
    if (i == kAgents) break;  // the idle agent has no threads and no folders
    for (int f = 0; f < 3; ++f) {
      check(store.save_folder(core::FolderRecord{core::FolderId(fmt::format("folder-{}-{}", i, f)), a.id,
                                                 fmt::format("Folder {}", f), std::nullopt, std::uint32_t(f)}));
    }
  }
  std::vector<core::ThreadId> threads;
  for (int i = 0; i < kTeams; ++i) {
    core::ThreadRecord t = team_thread(fmt::format("team-{}", i), fmt::format("team-{}", i),
                                       {i % kAgents, (i + 1) % kAgents, (i + 2) % kAgents, (i + 3) % kAgents},
                                       100'000 + std::uint64_t(i));
    check(store.save_thread(t));
    threads.push_back(t.id);
  }
  // What POST /api/teams is timed as creating (staged).
  check(store.save_thread(team_thread("team-fresh", "Fresh", {0, 1}, 200'000)));
  for (int i = 0; i < shape.threads - kTeams; ++i) {
    // Agent 0's base threads are filed in the folder DELETE /api/folders
    // removes; every second extra thread in one of its own agent's folders.
    const int agent = i < kBaseDirect ? i % kAgents : 2 + i % (kAgents - 2);
    std::optional<core::FolderId> folder;
    if (i < kBaseDirect && agent == 0) folder = core::FolderId("folder-0-2");
    if (i >= kBaseDirect && i % 2 == 0) folder = core::FolderId(fmt::format("folder-{}-{}", agent, i % 3));
    core::ThreadRecord t = direct_thread(i, agent, std::move(folder));
    check(store.save_thread(t));
    threads.push_back(t.id);
  }
  std::vector<core::ViewerThreadState> rows;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    rows.push_back(core::ViewerThreadState{kViewer, threads[i], std::nullopt, i % 2 == 1,
                                           i % 7 == 0 ? std::optional<std::uint64_t>(0) : std::nullopt});
  }
  check(store.save_viewer_states(rows));
  const int n = int(threads.size());
  for (int i = 0; i < shape.messages; ++i) {
    core::MessageRecord m;
    m.id = core::MessageId(fmt::format("msg-{}", i));
    m.thread_id = threads[std::size_t(i % n)];
    m.author = core::Author{core::Author::System{}};
    m.body = fmt::format("message {} with a body of a realistic length, a sentence or two of text.", i);
    m.created_at_ms = 1000 + std::uint64_t(i);
    if (i % 2 == 1 && i >= n) m.reply_to_id = core::MessageId(fmt::format("msg-{}", i - n));
    check(store.append_message(m));
    if (i % 2 == 0) {
      core::TurnRecord t{core::TurnId(fmt::format("turn-{}", i)),
                         m.thread_id,
                         core::AgentId(agent_id(i % kAgents)),
                         core::TurnState::completed,
                         m.created_at_ms,
                         m.created_at_ms + 1};
      check(store.save_turn(t));
    }
  }
  for (int i = 0; i < kDelegations; ++i) {
    core::Delegation d;
    d.id = core::DelegationId(fmt::format("delegation-{}", i));
    d.brief = "a brief";
    d.status = core::DelegationStatus::completed;
    d.created_at_ms = std::uint64_t(i);
    check(store.save_delegation(d));
  }
  // One running turn keeps "team-1" and its members from being deleted.
  check(store.save_turn(core::TurnRecord{core::TurnId("running"), core::ThreadId("team-1"), core::AgentId(agent_id(1)),
                                         core::TurnState::running, 5, std::nullopt}));
}

std::vector<Request> requests(Shape shape) {
  // A message of the first team, near the end of the log; and one of
  // "direct-0" (the eleventh thread).
  const int n = shape.threads;
  const std::string reply = fmt::format("msg-{}", ((shape.messages - 1) / n) * n);
  const std::string pinned = fmt::format("msg-{}", kTeams);
  const std::string delegate =
      R"({"brief":"b","assignee":{"agent":{"server":null,"agent":"agent-3"},"destination":{"server":null,"kind":"direct","thread_id":"direct-3"}}})";
  using http::Status;
  using http::Verb;
  return {
      {"PATCH /api/threads/{id}", Verb::patch, "/api/threads/direct-0",
       R"({"title":"t","folder_id":"folder-0-1","link_url":"https://example.com/x","pinned_message_id":")" + pinned +
           R"("})",
       Status::ok},
      {"DELETE /api/threads/{id} (409)", Verb::delete_, "/api/threads/team-1", "", Status::conflict},
      {"POST /api/threads/{id}/read", Verb::post, "/api/threads/direct-0/read", "", Status::ok},
      {"POST /api/threads/{id}/unread", Verb::post, "/api/threads/direct-0/unread", "", Status::ok},
      {"PUT /api/threads/{id}/snooze", Verb::put, "/api/threads/direct-0/snooze", R"({"type":"until_activity"})",
       Status::ok},
      {"POST /api/agents/{id}/read (no threads)", Verb::post, "/api/agents/agent-idle/read", "", Status::ok},
      {"GET /api/teams", Verb::get, "/api/teams", "", Status::ok},
      {"POST /api/teams", Verb::post, "/api/teams", R"({"title":"Fresh","members":["agent-0","agent-1"]})", Status::ok,
       Stage::team_appears},
      {"GET /api/teams/{id}", Verb::get, "/api/teams/team-0", "", Status::ok},
      {"PATCH /api/teams/{id}", Verb::patch, "/api/teams/team-0", R"({"title":"Crew"})", Status::ok},
      {"DELETE /api/teams/{id} (409)", Verb::delete_, "/api/teams/team-1", "", Status::conflict},
      {"POST /api/teams/{id}/members", Verb::post, "/api/teams/team-0/members", R"({"agent_id":"agent-9"})",
       Status::ok},
      {"DELETE /api/teams/{id}/members/{a}", Verb::delete_, "/api/teams/team-0/members/agent-9", "", Status::ok},
      {"POST /api/teams/{id}/messages", Verb::post, "/api/teams/team-0/messages",
       R"({"body":"hi","all":true,"reply_to_id":")" + reply + R"("})", Status::ok},
      {"POST /api/teams/{id}/hold", Verb::post, "/api/teams/team-0/hold", R"({"hold":true})", Status::ok},
      {"GET /api/delegations", Verb::get, "/api/delegations", "", Status::ok},
      {"POST /api/delegations", Verb::post, "/api/delegations", delegate, Status::ok},
      {"GET /api/delegations/{id}", Verb::get, "/api/delegations/delegation-7", "", Status::ok},
      {"POST /api/delegations/{id}/cancel", Verb::post, "/api/delegations/delegation-7/cancel", "", Status::ok},
      {"POST /api/agents/{id}/folders (400)", Verb::post, "/api/agents/agent-0/folders", R"({"name":"folder 0"})",
       Status::bad_request},
      {"PATCH /api/folders/{id}", Verb::patch, "/api/folders/folder-0-0", "{}", Status::ok},
      {"PUT /api/agents/{id}/folders/order", Verb::put, "/api/agents/agent-0/folders/order",
       R"({"folder_ids":["folder-0-0","folder-0-1","folder-0-2"]})", Status::ok},
      {"DELETE /api/folders/{id}", Verb::delete_, "/api/folders/folder-0-2", "", Status::ok, Stage::folder_goes},
      {"DELETE /api/folders/{id} (404)", Verb::delete_, "/api/folders/nope", "", Status::not_found},
      {"PATCH /api/agents/{id}", Verb::patch, "/api/agents/agent-0", "{}", Status::ok},
      {"POST /api/agents/{id}/duplicate (404)", Verb::post, "/api/agents/nope/duplicate", "", Status::not_found},
      {"DELETE /api/agents/{id} (409)", Verb::delete_, "/api/agents/agent-1", "", Status::conflict},
      {"GET /api/storage", Verb::get, "/api/storage", "", Status::ok},
      {"POST /api/command (reply)", Verb::post, "/api/command",
       R"({"v":5,"user_id":"","command":{"type":"send_user_message","thread_id":"team-0","body":"x","mentions":[],"all":true,"reply_to_id":")" +
           reply + R"("}})",
       Status::ok},
  };
}

class Daemon {
 public:
  explicit Daemon(Shape shape) : dir_("vize-routes-bench"), blocking_(1) {
    auto opened = store::SqliteStore::open(dir_.file("jov.sqlite"));
    if (!opened) die(opened.error().to_string());
    store_ = std::shared_ptr<store::SqliteStore>(std::move(*opened));
    build(*store_, shape);
    staged_ = std::make_shared<jov::bench::StagedStore>(store_);
    auto s = std::make_shared<server::app::AppState>();
    s->server_id = proto::ids::ServerId("srv_bench");
    s->store = staged_;
    s->data_dir = dir_.file("data");
    s->blocking = &blocking_;
    s->commands = std::make_shared<server::app::CommandPorts>();
    auto [commands_tx, commands_rx] = rt::channel<coordinator::AcceptedCommand>(ctx_.get_executor(), 64);
    s->commands->open(std::move(commands_tx));
    commands_rx_.emplace(std::move(commands_rx));
    s->team_states = std::make_shared<server::hub::TeamStates>();
    s->auth = server::auth::AuthState::bootstrap({}, false, "jovadmin_bench").state;
    s->bind_host = "127.0.0.1";
    auto router = server::router(s);
    if (!router) die("router");
    router_.emplace(std::move(*router));
  }

  // One request's latency in microseconds.
  double time(const Request& r) {
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    if (!r.body.empty()) f.insert(http::Field::content_type, "application/json");
    auto req = http::Request::make(r.method, r.target, std::move(f), r.body, {asio::ip::make_address("127.0.0.1"), 5});
    if (!req) die(req.error());
    if (r.stage == Stage::folder_goes) staged_->stage_folder_deletion(core::FolderId("folder-0-2"));
    if (r.stage == Stage::team_appears) staged_->stage_team_creation(core::ThreadId("team-fresh"));
    const auto start = std::chrono::steady_clock::now();
    auto answer = asio::co_spawn(ctx_, router_->handle(*req), asio::use_future);
    ctx_.restart();
    ctx_.run();
    http::Response res = answer.get();
    const auto end = std::chrono::steady_clock::now();
    staged_->clear();
    if (res.status() != r.expect) die(fmt::format("{}: {} {}", r.name, int(res.status()), res.body()));
    while (commands_rx_->try_recv()) {
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
  }

  double snapshot_us() {
    const auto start = std::chrono::steady_clock::now();
    check(store_->load_snapshot());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  jov::bench::ScratchDir dir_;
  rt::BlockingPool blocking_;
  std::shared_ptr<store::SqliteStore> store_;
  std::shared_ptr<jov::bench::StagedStore> staged_;
  asio::io_context ctx_;
  std::optional<rt::Receiver<coordinator::AcceptedCommand>> commands_rx_;
  std::optional<http::Router> router_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  constexpr Shape kBase{100, 1'000};
  constexpr Shape kMessages{100, 100'000};
  constexpr Shape kThreads{10'000, 1'000};
  Daemon base(kBase);
  Daemon messages(kMessages);
  Daemon threads(kThreads);
  const std::vector<Request> base_requests = requests(kBase);
  const std::vector<Request> message_requests = requests(kMessages);
  const std::vector<Request> thread_requests = requests(kThreads);

  std::printf("%-42s %10s %14s %6s %14s %6s\n", "median latency, us", "base", "100,000 msgs", "ratio",
              "10,000 threads", "ratio");
  double worst_messages = 0, worst_threads = 0;
  for (std::size_t i = 0; i < base_requests.size(); ++i) {
    // Interleaved, so that every size sees the same machine.
    std::vector<double> a, b, c;
    for (int k = 0; k < iterations; ++k) {
      a.push_back(base.time(base_requests[i]));
      b.push_back(messages.time(message_requests[i]));
      c.push_back(threads.time(thread_requests[i]));
    }
    const double ma = median(a), mb = median(b), mc = median(c);
    worst_messages = std::max(worst_messages, mb / ma);
    worst_threads = std::max(worst_threads, mc / ma);
    std::printf("%-42s %10.1f %14.1f %6.2f %14.1f %6.2f\n", base_requests[i].name, ma, mb, mb / ma, mc, mc / ma);
  }
  std::vector<double> a, b, c;
  for (int k = 0; k < 5; ++k) {
    a.push_back(base.snapshot_us());
    b.push_back(messages.snapshot_us());
    c.push_back(threads.snapshot_us());
  }
  std::printf("%-42s %10.1f %14.1f %6.2f %14.1f %6.2f\n", "(reference) whole snapshot read", median(a), median(b),
              median(b) / median(a), median(c), median(c) / median(a));
  std::printf("largest route ratio: %.2f at 100,000 messages, %.2f at 10,000 threads (target: at most 1.20)\n",
              worst_messages, worst_threads);
  return 0;
}
