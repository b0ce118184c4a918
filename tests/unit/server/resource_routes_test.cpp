// The resource routes through the daemon's router, over a real store, with
// the test in the coordinator's place: it sees every command a route queues
// and, for the routes that wait, applies the change to the store itself (or
// not, to see the wait run out).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <tuple>
#include <string>
#include <vector>

#include "json/parse.h"
#include "rt/time.h"
#include "server/app_routes/routes.h"
#include "server/router.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "temp_dir.h"

namespace jov::server::app {
namespace {

namespace asio = boost::asio;
using http::Status;
using http::Verb;

// Drives the daemon's resource routes through server::router over a real SqliteStore, with the
// test in the coordinator's place. start() builds the shared AppState around a command channel of
// capacity 64 whose receiving end the test keeps. call() runs one request on ctx_ while a second
// coroutine drains the queue through take(), which records core and cross-bot commands apart and
// hands each cross-bot one to coordinator_. A coordinator_ that writes to the store lets routes
// that wait for their change find it, and a missing one makes them time out. fill_queue() and
// request() serve the tests that build queue pressure and drive ctx_ themselves.
core::AgentRecord agent(const char* id, const char* name) {
  core::AgentRecord a;
  a.id = core::AgentId(id);
  a.name = name;
  a.kind = core::AgentKind::fake;
  a.config = core::AgentConfig{core::AgentConfig::Fake{"echo"}};
  return a;
}

// For a direct thread the first agent is the owner, and at() throws if the list is empty; team
// members get positions 0, 1, ... in the order given.
core::ThreadRecord thread(const char* id, core::ThreadKind kind, std::vector<const char*> agents) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = id;
  t.kind = kind;
  std::uint32_t position = 0;
  if (kind == core::ThreadKind::direct) t.direct_agent = core::AgentId(agents.at(0));
  if (kind == core::ThreadKind::team) {
    for (const char* a : agents) t.members.push_back(core::TeamMemberRecord{core::AgentId(a), position++});
  }
  return t;
}

class ResourceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SqliteStore::open((dir_.path() / "jov.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The store is shared with AppState, so records the test's coordinator writes are the ones the
    // routes read back.
    store_ = std::shared_ptr<store::SqliteStore>(std::move(*opened));
    // Ann and Bob sit in team t1 and Ann owns direct thread d1; solo is the only member of lonely,
    // which the last-member refusal relies on.
    for (const auto& a : {agent("a1", "Ann"), agent("a2", "Bob"), agent("solo", "Solo")}) {
      ASSERT_TRUE(store_->save_agent(a));
    }
    for (const auto& t :
         {thread("d1", core::ThreadKind::direct, {"a1"}), thread("t1", core::ThreadKind::team, {"a1", "a2"}),
          thread("lonely", core::ThreadKind::team, {"solo"})}) {
      ASSERT_TRUE(store_->save_thread(t));
    }
    // f1 and f2 belong to a1 at positions 0 and 1, and g1 belongs to a2; these drive the
    // wrong-agent, duplicate-name and reorder cases.
    ASSERT_TRUE(store_->save_folder(core::FolderRecord{core::FolderId("f1"), core::AgentId("a1"), "Work", "💼", 0}));
    ASSERT_TRUE(store_->save_folder(core::FolderRecord{core::FolderId("f2"), core::AgentId("a1"), "Home", {}, 1}));
    ASSERT_TRUE(store_->save_folder(core::FolderRecord{core::FolderId("g1"), core::AgentId("a2"), "Bobs", {}, 0}));
    core::MessageRecord m;
    m.id = core::MessageId("m1");
    m.thread_id = core::ThreadId("t1");
    m.author = core::Author{core::Author::System{}};
    m.body = "hi";
    ASSERT_TRUE(store_->append_message(m));
    // Authentication is off, so requests need no credentials; PathsAndCallers calls start(true) to
    // turn it on.
    start(false);
  }

  void start(bool auth_required) {
    auto s = std::make_shared<AppState>();
    s->server_id = proto::ids::ServerId("srv_test");
    s->store = store_;
    s->commands = std::make_shared<CommandPorts>();
    // The channel runs on ctx_'s executor with room for 64 commands, which fill_queue uses up; a
    // new call to start() replaces both ends.
    auto [commands_tx, commands_rx] = rt::channel<coordinator::AcceptedCommand>(ctx_.get_executor(), 64);
    s->commands->open(std::move(commands_tx));
    commands_rx_.emplace(std::move(commands_rx));
    s->team_states = std::make_shared<hub::TeamStates>();
    s->auth_required = auth_required;
    s->auth = auth::AuthState::bootstrap({}, auth_required, "jovadmin_test").state;
    s->bind_host = "127.0.0.1";
    // Bounds how long a route that waits for its change to appear in the store keeps waiting
    // before it answers unavailable; the timeout tests depend on it being short.
    s->visibility_timeout = std::chrono::milliseconds(150);
    state_ = s;
    // value() throws if the router cannot be built.
    router_.emplace(server::router(state_).value());
  }

  // Answers one request. Meanwhile every queued command is taken as the
  // coordinator would take it, recorded, and given to `coordinator_`.
  http::Response call(Verb method, std::string_view target, std::string body = {},
                      std::string_view content_type = "application/json") {
    // The Host is localhost so that the local guard admits the request; a content type is sent
    // only with a body.
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    if (!body.empty()) f.insert(http::Field::content_type, content_type);
    http::Request req =
        http::Request::make(method, target, std::move(f), std::move(body), {asio::ip::make_address("127.0.0.1"), 5})
            .value();
    bool done = false;
    // done is set once the route has answered; the draining coroutine below calls take() before
    // checking done, so commands queued just before the answer are still recorded, and then it
    // ends.
    auto answer = asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<http::Response> {
          http::Response res = co_await router_->handle(req);
          done = true;
          co_return res;
        },
        asio::use_future);
    asio::co_spawn(
        ctx_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            take();
            if (done) co_return;
            const rt::Duration pause = std::chrono::milliseconds(1);
            co_await rt::sleep_for(pause);
          }
        },
        asio::detached);
    // restart() is needed because an earlier run() left the context stopped; run() returns only
    // when both coroutines have finished, so answer.get() does not block.
    ctx_.restart();
    ctx_.run();
    return answer.get();
  }

  void take() {
    // After a test resets commands_rx_ nothing can be received, so take() does nothing.
    if (!commands_rx_) return;  // the coordinator is gone
    while (auto c = commands_rx_->try_recv()) {
      // Core commands are only recorded; anything else is read as a cross-bot command, applied
      // through coordinator_ before it is recorded, so the store already holds the change when the
      // waiting route next looks.
      if (auto* client = std::get_if<core::CoreCommand>(&*c)) {
        core_sent_.push_back(std::move(*client));
        continue;
      }
      auto& management = std::get<core::CrossBotCommand>(*c);
      if (coordinator_) coordinator_(management);
      cross_sent_.push_back(std::move(management));
    }
  }

  // A request of the router's, answered on the test's context.
  http::Request request(Verb method, std::string_view target, std::string body) {
    // Unlike call(), this always sends a JSON content type, and it leaves running ctx_ to the
    // test.
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    f.insert(http::Field::content_type, "application/json");
    return http::Request::make(method, target, std::move(f), std::move(body), {asio::ip::make_address("127.0.0.1"), 5})
        .value();
  }
  void fill_queue() {
    auto tx = state_->commands->commands();
    // Capacity is 64, so these sends fill the queue exactly; each is asserted, so the queue must
    // start empty. The DeleteThread of an unknown thread only takes up space.
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(tx->try_send(core::CrossBotCommand(core::cross_bot::DeleteThread{core::ThreadId("x"), {}})));
    }
  }

  static json::Value body(const http::Response& res) { return json::parse(res.body()).value(); }
  // Gives "code: message" from a JSON error body, or the raw body in angle brackets when it is not
  // JSON or has no error field.
  static std::string error_of(const http::Response& res) {
    auto v = json::parse(res.body());
    if (!v || !v->find("error")) return "<" + res.body() + ">";
    return v->find("error")->as_string() + ": " + v->find("message")->as_string();
  }
  // Commands accumulate across calls, so a check of zero covers every request made so far in the
  // test.
  std::size_t sent() const { return core_sent_.size() + cross_sent_.size(); }

  testing::TempDir dir_;
  std::shared_ptr<store::SqliteStore> store_;
  std::optional<rt::Receiver<coordinator::AcceptedCommand>> commands_rx_;
  asio::io_context ctx_;
  SharedState state_;
  std::optional<http::Router> router_;
  // While empty, cross-bot commands are recorded but not applied, so waiting routes time out.
  std::function<void(const core::CrossBotCommand&)> coordinator_;
  std::vector<core::CoreCommand> core_sent_;
  std::vector<core::CrossBotCommand> cross_sent_;
};

// Every refusal before the hand-off: its status, code and text, and nothing
// queued.
// The daemon checks its body budget against `largest_body_limit` before it
// builds the router: it must be the router's own largest limit.
TEST_F(ResourceRoutesTest, TheLargestBodyLimitIsTheRoutersOwn) {
  // The free function and the built router must agree, and the limit must exceed the default
  // because of the attachment upload.
  EXPECT_EQ(router_->largest_body_limit(), server::largest_body_limit());
  EXPECT_GT(server::largest_body_limit(), http::kDefaultBodyLimit) << "the attachment upload takes more";
}

TEST_F(ResourceRoutesTest, RefusalsQueueNothing) {
  struct Case {
    Verb method;
    std::string target;
    std::string body;
    Status status;
    std::string error;  // "code: message"
  };
  // 121 characters, one more than the 120 allowed for a team description.
  const std::string long_description(121, 'x');
  // Where a row has several faults, it shows which is checked first: on d1 the folder before the
  // link, the link before the pinned message, the pinned message before the description. A team
  // lookup comes before parsing the body, so "not json" to nope is not_found. Folder and agent
  // names are compared trimmed and without regard to case. Listing f1 twice in a reorder reports
  // f2 missing and nothing unexpected.
  const std::vector<Case> cases = {
      // threads
      {Verb::patch, "/api/threads/nope", "{}", Status::not_found, "not_found: no such thread"},
      {Verb::patch, "/api/threads/d1", R"({"title":" \t"})", Status::bad_request,
       "invalid_title: thread title must not be empty"},
      {Verb::patch, "/api/threads/d1", R"({"folder_id":"zz"})", Status::not_found, "folder_not_found: no such folder"},
      {Verb::patch, "/api/threads/d1", R"({"folder_id":"g1","link_url":"ftp://x"})", Status::bad_request,
       "folder_wrong_agent: folder g1 belongs to agent a2, which does not own this thread"},
      {Verb::patch, "/api/threads/t1", R"({"folder_id":"g1"})", Status::bad_request,
       "folder_wrong_agent: folder g1 belongs to agent a2, which does not own this thread"},
      {Verb::patch, "/api/threads/d1", R"({"link_url":"ftp://host/x","pinned_message_id":"zz"})", Status::bad_request,
       "link_scheme_not_allowed: link scheme \"ftp\" is not allowed; only http and https links are supported"},
      {Verb::patch, "/api/threads/d1", R"({"pinned_message_id":"m1","description":"x"})", Status::bad_request,
       "message_wrong_thread: message m1 does not belong to thread d1"},
      {Verb::patch, "/api/threads/t1", R"({"pinned_message_id":"zz"})", Status::not_found,
       "unknown_message: unknown message: zz"},
      {Verb::patch, "/api/threads/d1", R"({"description":""})", Status::bad_request,
       "not_a_team: description is only supported for teams"},
      {Verb::patch, "/api/threads/t1", R"({"description":")" + long_description + "\"}", Status::bad_request,
       "description_too_long: team description must be at most 120 characters"},
      {Verb::patch, "/api/threads/t1", R"({"title":5})", Status::bad_request,
       "bad_request: failed to deserialize the JSON body into the target type: title: invalid type: integer `5`, "
       "expected a string"},
      {Verb::delete_, "/api/threads/nope", "", Status::not_found, "not_found: no such thread"},
      // teams
      {Verb::get, "/api/teams/nope", "", Status::not_found, "not_found: no such team"},
      {Verb::get, "/api/teams/d1", "", Status::bad_request, "not_a_team: thread is not a team"},
      {Verb::patch, "/api/teams/d1", R"({"title":5})", Status::bad_request, "not_a_team: thread is not a team"},
      {Verb::delete_, "/api/teams/d1", "", Status::bad_request, "not_a_team: thread is not a team"},
      {Verb::post, "/api/teams", R"({"title":"x"})", Status::bad_request,
       "bad_request: failed to deserialize the JSON body into the target type: missing field `members`"},
      {Verb::post, "/api/teams/t1/members", R"({"agent_id":"ghost"})", Status::bad_request,
       "unknown_agent: unknown agent ghost"},
      {Verb::delete_, "/api/teams/nope/members/a1", "", Status::not_found, "not_found: no such team"},
      // team messages and holds
      {Verb::post, "/api/teams/nope/messages", "not json", Status::not_found, "not_found: no such team"},
      {Verb::post, "/api/teams/d1/hold", R"({"hold":true})", Status::bad_request, "not_a_team: thread is not a team"},
      {Verb::post, "/api/teams/t1/hold", "{}", Status::bad_request,
       "bad_request: failed to deserialize the JSON body into the target type: missing field `hold`"},
      {Verb::post, "/api/teams/t1/messages", R"({"body":"hello"})", Status::bad_request,
       "invalid_target: invalid input: no team recipients: mention an @member or @all"},
      {Verb::post, "/api/teams/t1/messages", R"({"body":"@Ann@elsewhere look"})", Status::bad_request,
       "remote_unsupported: remote target unsupported: Ann@elsewhere"},
      {Verb::post, "/api/teams/t1/messages", R"({"body":"x","all":true,"reply_to_id":"zz"})", Status::not_found,
       "unknown_message: unknown message: zz"},
      {Verb::post, "/api/teams/t1/messages", R"({"body":"x","all":true,"attachment_ids":["q"]})", Status::not_found,
       "unknown_attachment: unknown attachment: q"},
      // delegations
      {Verb::get, "/api/delegations/nope", "", Status::not_found, "not_found: no such delegation"},
      {Verb::post, "/api/delegations", R"({"brief":"b"})", Status::bad_request,
       "bad_request: failed to deserialize the JSON body into the target type: missing field `assignee`"},
      {Verb::post, "/api/delegations",
       R"({"brief":"b","origin":{"kind":"person","source":"chat","reference":null,"quote":null,"server":"far"},)"
       R"("assignee":{"agent":{"server":"other","agent":"a1"},"destination":{"server":null,"kind":"direct","thread_id":"d1"}}})",
       Status::bad_request, "remote_unsupported: remote target unsupported: far"},
      {Verb::post, "/api/delegations",
       R"({"brief":"b","assignee":{"agent":{"server":null,"agent":"ghost"},"destination":{"server":null,"kind":"direct","thread_id":"d1"}}})",
       Status::bad_request, "unknown_agent: unknown agent ghost"},
      // folders
      {Verb::post, "/api/agents/ghost/folders", R"({"name":"x"})", Status::not_found, "not_found: no such agent"},
      {Verb::post, "/api/agents/a1/folders", R"({"name":"  "})", Status::bad_request,
       "folder_name_empty: folder name must not be empty"},
      {Verb::post, "/api/agents/a1/folders", R"({"name":"work","emoji":"12345678901234567"})", Status::bad_request,
       "folder_emoji_too_long: folder emoji must be at most 16 characters"},
      {Verb::post, "/api/agents/a1/folders", R"({"name":" WORK "})", Status::bad_request,
       "folder_name_duplicate: agent a1 already has a folder named \"WORK\""},
      {Verb::patch, "/api/folders/zz", "{}", Status::not_found, "folder_not_found: no such folder"},
      {Verb::patch, "/api/folders/f2", R"({"name":"work"})", Status::bad_request,
       "folder_name_duplicate: agent a1 already has a folder named \"work\""},
      {Verb::put, "/api/agents/a1/folders/order", R"({"folder_ids":["f1","f1"]})", Status::bad_request,
       "folder_order_incomplete: reorder must list exactly the folders of agent a1 (missing [\"f2\"], unexpected [])"},
      {Verb::put, "/api/agents/a1/folders/order", R"({"folder_ids":["f1","g1"]})", Status::bad_request,
       "folder_order_incomplete: reorder must list exactly the folders of agent a1 (missing [\"f2\"], unexpected "
       "[\"g1\"])"},
      {Verb::delete_, "/api/folders/zz", "", Status::not_found, "folder_not_found: no such folder"},
      // agents
      {Verb::patch, "/api/agents/ghost", "{}", Status::not_found, "agent_not_found: no such agent"},
      {Verb::patch, "/api/agents/a1", R"({"name":" bob "})", Status::bad_request,
       "agent_name_duplicate: an agent named \"bob\" already exists; agent names must be unique"},
      {Verb::patch, "/api/agents/a1", R"({"name":""})", Status::bad_request,
       "agent_name_empty: agent name must not be empty"},
      // a1 is a fake agent: an own configuration of another kind is refused
      {Verb::patch, "/api/agents/a1", R"({"config":{"kind":"codex","cwd":"/tmp","command":"sh"}})", Status::bad_request,
       "invalid_agent: agent configuration does not match its kind"},
      {Verb::patch, "/api/agents/a1", R"({"config":{"kind":"acp","command":"sh","args":[],"cwd":"/tmp"}})",
       Status::bad_request, "invalid_agent: agent configuration does not match its kind"},
      {Verb::post, "/api/agents/ghost/duplicate", "", Status::not_found, "agent_not_found: no such agent"},
      {Verb::delete_, "/api/agents/solo", "", Status::conflict,
       "last_team_member: agent is the last member of team(s) [\"lonely\"]; delete or add a member first"},
  };
  for (const Case& c : cases) {
    http::Response res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status(), c.status) << c.target << " " << c.body << ": " << res.body();
    EXPECT_EQ(error_of(res), c.error) << c.target << " " << c.body;
    // sent() is cumulative, so a command queued by any earlier row makes every later row fail here
    // too.
    EXPECT_EQ(sent(), 0u) << c.target << " " << c.body;
  }
}

TEST(CommandAckWrite, EveryKeyInOrder) {
  // The acknowledgement writes v, ok and user_id in that fixed key order.
  EXPECT_EQ(json::to_text(app_routes::CommandAck{.user_id = proto::ids::UserId("u1")}),
            R"({"v":5,"ok":true,"user_id":"u1"})");
}

TEST_F(ResourceRoutesTest, ChangesAreAcknowledgedOnceQueued) {
  http::Response res =
      call(Verb::patch, "/api/threads/t1", R"({"title":" New ","folder_id":null,"link_url":"  ","pinned":true})");
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  EXPECT_EQ(res.body(), R"({"v":5,"ok":true,"user_id":"local","thread_id":"t1"})");
  ASSERT_EQ(cross_sent_.size(), 1u);
  const auto& update = std::get<core::cross_bot::UpdateThread>(cross_sent_[0]);
  EXPECT_EQ(update.title, " New ") << "sent as given";
  EXPECT_TRUE(update.folder_id.is_clear());
  EXPECT_TRUE(update.link_url.is_set());
  EXPECT_TRUE(update.pinned_message_id.is_keep());
  // The actor is the local user with no server, since auth is off.
  EXPECT_EQ(update.actor, (core::UserRef{std::nullopt, core::UserId("local")}));

  res = call(Verb::post, "/api/teams/t1/hold", R"({"hold":true,"agents":[]})");
  EXPECT_EQ(res.body(), R"({"v":5,"ok":true,"user_id":"local","thread_id":"t1"})");
  res = call(Verb::post, "/api/teams/t1/messages", R"({"body":"hey @Bob","reply_to_id":"m1"})");
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  // The body of a cancel is not read, so "ignored" does not cause a refusal; the reason sent is
  // fixed.
  res = call(Verb::post, "/api/delegations/d9/cancel", "ignored");
  EXPECT_EQ(res.body(), R"({"v":5,"ok":true,"user_id":"local","delegation_id":"d9"})");
  res = call(
      Verb::post, "/api/delegations",
      R"({"brief":"b","assignee":{"agent":{"server":null,"agent":"a2"},"destination":{"server":null,"kind":"direct","thread_id":"d1"}}})");
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  const std::string made = body(res).find("delegation_id")->as_string();
  // With no id in the request, the route makes a 36-character one and returns it.
  EXPECT_EQ(made.size(), 36u) << "a fresh id when none is given";
  // Five cross-bot commands in sending order: update, hold, post, cancel and delegate; the team
  // message goes out as PostMessage with its reply target.
  ASSERT_EQ(cross_sent_.size(), 5u);
  EXPECT_TRUE(std::get<core::cross_bot::SetHold>(cross_sent_[1]).agents.empty());
  EXPECT_EQ(std::get<core::cross_bot::PostMessage>(cross_sent_[2]).reply_to_id, core::MessageId("m1"));
  EXPECT_EQ(std::get<core::cross_bot::CancelDelegation>(cross_sent_[3]).reason, "cancelled via API");
  EXPECT_EQ(std::get<core::cross_bot::Delegate>(cross_sent_[4]).id, core::DelegationId(made));
}

// A coordinator that takes nothing (held, with its queue full): a route
// waits for its place as long as the state's wait, then answers that the
// coordinator is busy and queues nothing; the answer says to retry. A route
// waiting when the coordinator goes (its receiver dropped), and any route
// once the queue is closed, answer that it is shutting down.
TEST_F(ResourceRoutesTest, AHeldCoordinatorIsBusyAndAClosedQueueIsShuttingDown) {
  fill_queue();
  // state_ is shared as const, so the test casts it to shorten the wait; no drain runs here, so
  // nothing is taken while the route waits 100 ms.
  std::const_pointer_cast<AppState>(state_)->queue_wait = std::chrono::milliseconds(100);
  http::Request held = request(Verb::post, "/api/teams/t1/hold", R"({"hold":false})");
  auto fut = asio::co_spawn(ctx_, router_->handle(held), asio::use_future);
  ctx_.run();
  http::Response res = fut.get();
  EXPECT_EQ(res.status(), Status::service_unavailable);
  EXPECT_EQ(res.body(),
            R"({"v":5,"error":"unavailable","message":"coordinator is busy: retry shortly","retry_after_secs":1})");
  // The Retry-After header agrees with retry_after_secs in the body.
  EXPECT_EQ(res.headers().at(http::Field::retry_after), "1");
  // Draining now yields just the 64 fillers, which proves the timed-out command was never queued.
  take();
  EXPECT_EQ(cross_sent_.size(), 64u) << "the 65th was not queued";

  // Full again; the coordinator goes while a route waits.
  fill_queue();
  // With an hour to wait, the route can only end through the receiver going away.
  std::const_pointer_cast<AppState>(state_)->queue_wait = std::chrono::hours(1);
  bool answered = false;
  fut = asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<http::Response> {
        http::Request req = request(Verb::patch, "/api/folders/f1", R"({"name":"Job"})");
        http::Response res = co_await router_->handle(req);
        answered = true;
        co_return res;
      },
      asio::use_future);
  ctx_.restart();
  // poll() runs only ready handlers, so the route starts and parks waiting for room without the
  // test blocking.
  ctx_.poll();
  ASSERT_FALSE(answered) << "a route waits for its place";
  // Dropping the receiver closes the channel; the waiting sender wakes and the route answers that
  // the coordinator is shutting down.
  commands_rx_.reset();
  ctx_.restart();
  ctx_.run();
  res = fut.get();
  EXPECT_EQ(res.status(), Status::service_unavailable);
  EXPECT_EQ(res.body(), R"({"v":5,"error":"unavailable","message":"coordinator is shutting down"})");

  // Once the ports are closed, both a route and the command endpoint refuse at once, with the same
  // code and text.
  state_->commands->close();
  for (auto [method, target, body] :
       {std::tuple{Verb::post, "/api/teams", R"({"title":"x","members":["a1"]})"},
        std::tuple{Verb::post, "/api/command",
                   R"({"v":5,"user_id":"","command":{"type":"stop_turn","thread_id":"d1"}})"}}) {
    res = call(method, target, body);
    EXPECT_EQ(res.status(), Status::service_unavailable) << target;
    EXPECT_EQ(error_of(res), "unavailable: coordinator is shutting down") << target;
  }
}

// The command endpoint and the routes share the coordinator's one queue and
// its one line of waiting senders: on a full queue each waits for its place,
// and they go in, and are answered, in the order they came.
TEST_F(ResourceRoutesTest, OnAFullQueueRoutesAndTheCommandEndpointWaitInOneLine) {
  // The queue is full, so each request below must wait for a place.
  fill_queue();
  const std::vector<std::tuple<Verb, std::string, std::string>> requests = {
      {Verb::post, "/api/teams/t1/hold", R"({"hold":true,"agents":[]})"},
      {Verb::post, "/api/command", R"({"v":5,"user_id":"","command":{"type":"stop_turn","thread_id":"d1"}})"},
      {Verb::patch, "/api/threads/d1", R"({"pinned":true})"},
      {Verb::post, "/api/command", R"({"v":5,"user_id":"","command":{"type":"stop_turn","thread_id":"t1"}})"},
      {Verb::post, "/api/agents/a1/folders", R"({"name":"Later"})"},
  };
  std::vector<int> answered;
  std::vector<std::future<http::Response>> answers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto [method, target, body] = requests[i];
    answers.push_back(asio::co_spawn(
        ctx_,
        [&, i, req = request(method, target, body)]() mutable -> asio::awaitable<http::Response> {
          http::Response res = co_await router_->handle(req);
          // Records the order of answers, which the assertions compare with the order of arrival.
          answered.push_back(static_cast<int>(i));
          co_return res;
        },
        asio::use_future));
    ctx_.restart();
    ctx_.poll();  // each is in line before the next comes
  }
  EXPECT_TRUE(answered.empty()) << "answered while the queue was full";

  // The coordinator takes one command at a time.
  std::vector<std::size_t> kinds;
  // Each receive frees one place, and poll() lets the next waiter in; after the 64 fillers come
  // the five requests' commands.
  for (int i = 0; i < 64 + static_cast<int>(requests.size()); ++i) {
    auto c = commands_rx_->try_recv();
    ASSERT_TRUE(c.has_value()) << i;
    // The variant index tells the kind: 1 for a cross-bot command, 0 for a core one.
    if (i >= 64) kinds.push_back(c->index());
    ctx_.restart();
    ctx_.poll();
  }
  // The first four answer once queued; the folder creation also waits for its folder to show in
  // the store, which nothing writes here.
  EXPECT_EQ(answered, (std::vector<int>{0, 1, 2, 3}))
      << "each in turn; the folder's creation waits for its change to show";
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 1, 0, 1})) << "in the order they came";
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(answers[i].get().status(), Status::ok) << i;
  ctx_.restart();
  // Running on lets that 150 ms wait run out, and the fifth answer reports the change was not
  // seen.
  ctx_.run();
  EXPECT_EQ(error_of(answers[4].get()), "unavailable: folder change did not become visible in the shared store");
}

TEST_F(ResourceRoutesTest, WaitingRoutesAnswerFromTheStoreOnceTheChangeShows) {
  // This plays the coordinator: a new folder is stored as f3 at position 2, and a thread deletion
  // is carried out, so the waiting routes find their change.
  coordinator_ = [&](const core::CrossBotCommand& c) {
    if (const auto* create = std::get_if<core::cross_bot::CreateFolder>(&c)) {
      ASSERT_TRUE(store_->save_folder(
          core::FolderRecord{core::FolderId("f3"), create->agent_id, create->name, create->emoji, 2}));
    } else if (const auto* del = std::get_if<core::cross_bot::DeleteThread>(&c)) {
      ASSERT_TRUE(store_->delete_thread(del->thread_id));
    }
  };
  http::Response res = call(Verb::post, "/api/agents/a1/folders", R"({"name":" Later ","emoji":"  "})");
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  // The answer is read back from the store: all of a1's folders by position, with the name trimmed
  // to "Later" and the blank emoji sent as none; the coordinator copies the command's fields, so
  // the route did the trimming.
  EXPECT_EQ(res.body(),
            R"({"v":5,"agent_id":"a1","folders":[{"id":"f1","agent_id":"a1","name":"Work","emoji":"💼","position":0},)"
            R"({"id":"f2","agent_id":"a1","name":"Home","emoji":null,"position":1},)"
            R"({"id":"f3","agent_id":"a1","name":"Later","emoji":null,"position":2}]})");
  res = call(Verb::delete_, "/api/threads/d1");
  EXPECT_EQ(res.body(), R"({"v":5,"ok":true,"user_id":"local","thread_id":"d1"})");

  // Nobody applies these: the wait runs out, and the command stays queued.
  coordinator_ = nullptr;
  // With no coordinator the 150 ms wait runs out; the command itself stays recorded as queued.
  res = call(Verb::patch, "/api/folders/f1", R"({"name":"Job"})");
  EXPECT_EQ(res.status(), Status::service_unavailable);
  EXPECT_EQ(error_of(res), "unavailable: folder change did not become visible in the shared store");
  res = call(Verb::post, "/api/agents/a1/duplicate");
  EXPECT_EQ(error_of(res), "unavailable: agent change did not become visible in the shared store");
  // Four cross-bot commands so far: the folder creation, the thread deletion, the folder rename
  // and the duplication, which names the copy "Ann copy".
  ASSERT_EQ(cross_sent_.size(), 4u);
  EXPECT_EQ(std::get<core::cross_bot::DuplicateAgent>(cross_sent_[3]).name, "Ann copy");
  // Already visible: a change that changes nothing is answered at once.
  res = call(Verb::put, "/api/agents/a1/folders/order", R"({"folder_ids":["f1","f2","f3"]})");
  // The order already matches the store, so the answer comes without waiting.
  EXPECT_EQ(res.status(), Status::ok) << res.body();
  // An empty patch changes nothing and returns the current agent record at once.
  res = call(Verb::patch, "/api/agents/a2", "{}");
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  EXPECT_EQ(body(res).find("agent")->find("name")->as_string(), "Bob");
}

// A folder renamed in letter case only is answered once the store spells it
// the new way, never with the old spelling; a configuration that fits the
// agent's kind (its own, or one on a provider) is taken.
TEST_F(ResourceRoutesTest, ChangesWaitForTheExactRecord) {
  // " WORK " trims to WORK, which differs from the stored Work only in case; with no coordinator,
  // the old spelling is not taken as the change showing, and the wait runs out.
  http::Response res = call(Verb::patch, "/api/folders/f1", R"({"name":" WORK "})");
  EXPECT_EQ(error_of(res), "unavailable: folder change did not become visible in the shared store");

  coordinator_ = [&](const core::CrossBotCommand& c) {
    if (const auto* update = std::get_if<core::cross_bot::UpdateFolder>(&c)) {
      ASSERT_TRUE(store_->save_folder(
          core::FolderRecord{update->folder_id, core::AgentId("a1"), update->name.value(), "💼", 0}));
    } else if (const auto* agent = std::get_if<core::cross_bot::UpdateAgent>(&c)) {
      // Both value() calls throw if the agent is missing or the command carries no config, ending
      // the test there.
      auto stored = store_->load_agent(agent->agent_id).value().value();
      stored.config = agent->config.value();
      ASSERT_TRUE(store_->save_agent(stored));
    }
  };
  res = call(Verb::patch, "/api/folders/f1", R"({"name":" WORK "})");
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  EXPECT_EQ(body(res).find("folders")->as_array().at(0).find("name")->as_string(), "WORK");
  // A fake config matches a1's fake kind, and a managed config naming a provider is taken as well,
  // unlike the codex and acp configs refused in RefusalsQueueNothing.
  for (const char* config :
       {R"({"kind":"fake","profile":"slow"})", R"({"kind":"managed","provider_id":"p1","model":"m","cwd":"/tmp"})"}) {
    res = call(Verb::patch, "/api/agents/a1", fmt::format(R"({{"config":{}}})", config));
    EXPECT_EQ(res.status(), Status::ok) << config << ": " << res.body();
  }
}

// A team is recognised by its normalised title and members, among the
// threads that were not there before the request.
TEST_F(ResourceRoutesTest, TeamCreationWaitsForTheNewTeam) {
  // A copy of the pointer is captured by value, so the lambda owns its own reference to the store.
  std::shared_ptr<store::SqliteStore> store = store_;
  auto save = [store](const char* id, const char* title, std::vector<const char*> members) {
    core::ThreadRecord t = thread(id, core::ThreadKind::team, std::move(members));
    t.title = title;
    t.created_at_ms = 5;
    ASSERT_TRUE(store->save_thread(t));
  };
  // The core queue is taken after the request sent its command; the test
  // stores look-alikes first, then the real one.
  bool stored = false;
  // Waits until the route's CreateTeam command has been drained, then writes the look-alikes
  // before the real team, so the route must tell them apart.
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        while (core_sent_.empty()) {
          const rt::Duration pause = std::chrono::milliseconds(1);
          co_await rt::sleep_for(pause);
        }
        // Same title but members in another order, then same members but the title in another
        // case; neither is taken as the new team.
        save("wrong-order", "Team", {"a2", "a1"});
        save("wrong-title", "team", {"a1", "a2"});
        save("new", "Team", {"a1", "a2"});
        stored = true;
      },
      asio::detached);
  // The blank title is matched as "Team" and the repeated a1 is dropped, so only "new" matches,
  // with members a1 and a2 at positions 0 and 1.
  http::Response res = call(Verb::post, "/api/teams", R"({"title":"  ","members":["a1","a2","a1"]})");
  ASSERT_TRUE(stored);
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  EXPECT_EQ(res.body(), R"({"v":5,"ok":true,"user_id":"local","thread_id":"new","members":[)"
                        R"({"agent_id":"a1","position":0},{"agent_id":"a2","position":1}]})");
  ASSERT_EQ(core_sent_.size(), 1u);
  const auto& sent = std::get<core::client_command::CreateTeam>(core_sent_[0]);
  // The command carries the title and the member list exactly as given, including the repeat.
  EXPECT_EQ(sent.title, "  ");
  EXPECT_EQ(sent.members.size(), 3u) << "sent as given";
}

TEST_F(ResourceRoutesTest, AFailedStoreReadIsAnInternalError) {
  // With thread_folders gone, every route below fails on its folder read before queueing anything.
  auto drop = store_->with_conn([](store::sqlite::Connection& conn) -> core::StoreResult<void> {
    return store::sqlite::or_storage(conn.execute("DROP TABLE thread_folders"));
  });
  ASSERT_TRUE(drop);
  for (auto [method, target, body] : {std::tuple{Verb::post, "/api/agents/a1/folders", R"({"name":"x"})"},
                                      std::tuple{Verb::patch, "/api/threads/d1", R"({"folder_id":"f1"})"},
                                      std::tuple{Verb::delete_, "/api/folders/f1", ""}}) {
    http::Response res = call(method, target, body);
    EXPECT_EQ(res.status(), Status::internal_server_error) << target;
    EXPECT_TRUE(error_of(res).starts_with("internal: storage error: ")) << error_of(res);
  }
  EXPECT_EQ(sent(), 0u);
}

TEST_F(ResourceRoutesTest, PathsAndCallers) {
  // A segment that does not decode to UTF-8: the framework's plain answer.
  http::Response res = call(Verb::delete_, "/api/threads/%FF");
  // The framework answers with plain text, not the JSON error body the routes use.
  EXPECT_EQ(res.status(), Status::bad_request);
  EXPECT_TRUE(res.headers()[http::Field::content_type].starts_with("text/plain"));
  // A decoded segment is looked up as text.
  ASSERT_TRUE(store_->save_thread(thread("a b", core::ThreadKind::team, {"a1"})));
  // "a%20b" is decoded to "a b" before the lookup, and the reply names the decoded id.
  res = call(Verb::post, "/api/teams/a%20b/hold", R"({"hold":true})");
  EXPECT_EQ(res.body(), R"({"v":5,"ok":true,"user_id":"local","thread_id":"a b"})");

  // Rebuilding with auth required replaces the state, the router and the channel.
  start(true);
  res = call(Verb::post, "/api/teams/t1/hold", "not json");
  // The request has no credentials, so it is refused as unauthenticated before the body "not json"
  // is looked at.
  EXPECT_EQ(res.status(), Status::unauthorized);
  EXPECT_EQ(body(res).find("error")->as_string(), "unauthenticated");
}

}  // namespace
}  // namespace jov::server::app
