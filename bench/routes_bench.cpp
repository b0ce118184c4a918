// The resource routes' latency as the workspace grows: each route is timed
// through the daemon's router on a workspace of 1,000 and of 100,000 stored
// messages, built directly through the store; the figure that matters is
// the ratio of the two, which stays near 1 when a route reads only the
// records it checks. The whole-snapshot read is timed beside them as the
// reference that does grow.
//
// The benchmark plays the coordinator: it takes every queued command off
// the queues after each request and applies nothing, so the routes that
// wait are timed with requests whose change is already visible (they answer
// after their first read), and the creating and deleting routes through
// their refusals, which run every check they make before the hand-off.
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
#include "rt/channel.h"
#include "server/routes.h"
#include "store/sqlite_store.h"

namespace {

namespace asio = boost::asio;
using namespace jov;
using jov::bench::check;
using jov::bench::die;

constexpr int kAgents = 20;
constexpr int kDirect = 40;
constexpr int kTeams = 10;
constexpr int kDelegations = 200;

struct Request {
  const char* name;
  http::Verb method;
  std::string target;
  std::string body;
  http::Status expect;
};

std::string agent_id(int i) { return fmt::format("agent-{}", i); }

// A workspace of `messages` messages spread over its threads, every second
// one a reply, with a finished turn for every second message.
void build(core::Store& store, int messages) {
  for (int i = 0; i < kAgents; ++i) {
    core::AgentRecord a;
    a.id = core::AgentId(agent_id(i));
    a.name = fmt::format("Agent {}", i);
    a.kind = core::AgentKind::fake;
    a.config = core::AgentConfig{core::AgentConfig::Fake{"echo"}};
    check(store.save_agent(a));
    for (int f = 0; f < 3; ++f) {
      check(store.save_folder(core::FolderRecord{core::FolderId(fmt::format("folder-{}-{}", i, f)), a.id,
                                                 fmt::format("Folder {}", f), std::nullopt, std::uint32_t(f)}));
    }
  }
  std::vector<core::ThreadId> threads;
  for (int i = 0; i < kDirect; ++i) {
    core::ThreadRecord t;
    t.id = core::ThreadId(fmt::format("direct-{}", i));
    t.title = t.id.str();
    t.kind = core::ThreadKind::direct;
    t.direct_agent = core::AgentId(agent_id(i % kAgents));
    t.created_at_ms = std::uint64_t(i);
    check(store.save_thread(t));
    threads.push_back(t.id);
  }
  for (int i = 0; i < kTeams; ++i) {
    core::ThreadRecord t;
    t.id = core::ThreadId(fmt::format("team-{}", i));
    t.title = t.id.str();
    t.kind = core::ThreadKind::team;
    for (int m = 0; m < 4; ++m) {
      t.members.push_back(core::TeamMemberRecord{core::AgentId(agent_id((i + m) % kAgents)), std::uint32_t(m)});
    }
    t.created_at_ms = 100 + std::uint64_t(i);
    check(store.save_thread(t));
    threads.push_back(t.id);
  }
  for (int i = 0; i < messages; ++i) {
    core::MessageRecord m;
    m.id = core::MessageId(fmt::format("msg-{}", i));
    m.thread_id = threads[std::size_t(i) % threads.size()];
    m.author = core::Author{core::Author::System{}};
    m.body = fmt::format("message {} with a body of a realistic length, a sentence or two of text.", i);
    m.created_at_ms = 1000 + std::uint64_t(i);
    if (i % 2 == 1 && i >= int(threads.size()))
      m.reply_to_id = core::MessageId(fmt::format("msg-{}", i - int(threads.size())));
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

std::vector<Request> requests(int messages) {
  // A message of the first team, near the end of the log.
  const std::string reply = fmt::format("msg-{}", ((messages - 1) / (kDirect + kTeams)) * (kDirect + kTeams) + kDirect);
  const std::string delegate =
      R"({"brief":"b","assignee":{"agent":{"server":null,"agent":"agent-3"},"destination":{"server":null,"kind":"direct","thread_id":"direct-3"}}})";
  using http::Status;
  using http::Verb;
  return {
      {"PATCH /api/threads/{id}", Verb::patch, "/api/threads/direct-0",
       R"({"title":"t","folder_id":"folder-0-1","link_url":"https://example.com/x","pinned_message_id":"msg-0"})",
       Status::ok},
      {"DELETE /api/threads/{id} (409)", Verb::delete_, "/api/threads/team-1", "", Status::conflict},
      {"GET /api/teams", Verb::get, "/api/teams", "", Status::ok},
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
      {"DELETE /api/folders/{id} (404)", Verb::delete_, "/api/folders/nope", "", Status::not_found},
      {"PATCH /api/agents/{id}", Verb::patch, "/api/agents/agent-0", "{}", Status::ok},
      {"POST /api/agents/{id}/duplicate (404)", Verb::post, "/api/agents/nope/duplicate", "", Status::not_found},
      {"DELETE /api/agents/{id} (409)", Verb::delete_, "/api/agents/agent-1", "", Status::conflict},
      {"POST /api/command (reply)", Verb::post, "/api/command",
       R"({"v":5,"user_id":"","command":{"type":"send_user_message","thread_id":"team-0","body":"x","mentions":[],"all":true,"reply_to_id":")" +
           reply + R"("}})",
       Status::ok},
  };
}

class Daemon {
 public:
  explicit Daemon(int messages) : dir_("vize-routes-bench") {
    auto opened = store::SqliteStore::open(dir_.file("jov.sqlite"));
    if (!opened) die(opened.error().to_string());
    store_ = std::shared_ptr<store::SqliteStore>(std::move(*opened));
    build(*store_, messages);
    auto s = std::make_shared<server::app::AppState>();
    s->server_id = proto::ids::ServerId("srv_bench");
    s->store = store_;
    s->commands = std::make_shared<server::app::CommandPorts>();
    auto [core_tx, core_rx] = rt::channel<core::CoreCommand>(ctx_.get_executor(), 64);
    auto [cross_tx, cross_rx] = rt::channel<core::CrossBotCommand>(ctx_.get_executor(), 64);
    s->commands->open(std::move(core_tx), std::move(cross_tx));
    core_rx_.emplace(std::move(core_rx));
    cross_rx_.emplace(std::move(cross_rx));
    s->team_states = std::make_shared<server::cross_bot::TeamStates>();
    s->auth = server::auth::AuthState::bootstrap({}, false, "jovadmin_bench").state;
    s->bind_host = "127.0.0.1";
    auto router = server::app::router(s);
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
    const auto start = std::chrono::steady_clock::now();
    auto answer = asio::co_spawn(ctx_, router_->handle(*req), asio::use_future);
    ctx_.restart();
    ctx_.run();
    http::Response res = answer.get();
    const auto end = std::chrono::steady_clock::now();
    if (res.status() != r.expect) die(fmt::format("{}: {} {}", r.name, int(res.status()), res.body()));
    while (core_rx_->try_recv()) {
    }
    while (cross_rx_->try_recv()) {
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
  std::shared_ptr<store::SqliteStore> store_;
  asio::io_context ctx_;
  std::optional<rt::Receiver<core::CoreCommand>> core_rx_;
  std::optional<rt::Receiver<core::CrossBotCommand>> cross_rx_;
  std::optional<http::Router> router_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  constexpr int kSmall = 1'000;
  constexpr int kLarge = 100'000;
  Daemon small(kSmall);
  Daemon large(kLarge);
  const std::vector<Request> small_requests = requests(kSmall);
  const std::vector<Request> large_requests = requests(kLarge);

  std::printf("%-40s %12s %12s %7s\n", "median latency, us", "1,000 msgs", "100,000 msgs", "ratio");
  double worst = 0;
  for (std::size_t i = 0; i < small_requests.size(); ++i) {
    // Interleaved, so that both sizes see the same machine.
    std::vector<double> a, b;
    for (int k = 0; k < iterations; ++k) {
      a.push_back(small.time(small_requests[i]));
      b.push_back(large.time(large_requests[i]));
    }
    const double ma = median(a), mb = median(b);
    worst = std::max(worst, mb / ma);
    std::printf("%-40s %12.1f %12.1f %7.2f\n", small_requests[i].name, ma, mb, mb / ma);
  }
  std::vector<double> a, b;
  for (int k = 0; k < 5; ++k) {
    a.push_back(small.snapshot_us());
    b.push_back(large.snapshot_us());
  }
  std::printf("%-40s %12.1f %12.1f %7.2f\n", "(reference) whole snapshot read", median(a), median(b),
              median(b) / median(a));
  std::printf("largest route ratio: %.2f (target: at most 1.20)\n", worst);
  return 0;
}
