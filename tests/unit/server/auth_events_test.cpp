// The event stream under authentication: who may open it (tickets work once)
// and the stream ending as soon as its session is revoked.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json/parse.h"
#include "server/app_routes/event_stream.h"
#include "server/app_routes/routes.h"
#include "server/router.h"

namespace jov::server::app {
namespace {

namespace asio = boost::asio;
using http::Status;

// Each test builds app state with an event hub and an auth state, with authentication required or
// not, and issues one session up front. open() sends a GET through the full router, and run()
// drives the context until the operation ends.
class AuthEventsTest : public ::testing::Test {
 protected:
  void start(bool auth_required) {
    auto s = std::make_shared<AppState>();
    s->server_id = proto::ids::ServerId("srv_test");
    // The hub starts numbering at 1, so the first published event carries id 1 and the next
    // carries id 2, as the revocation test checks.
    s->hub =
        hub::Hub::with_start_seq(hub::HubConfig{8, 8}, 1, app_routes::sse_render(proto::ids::ServerId("srv_test"))).value();
    s->auth_required = auth_required;
    s->auth = auth::AuthState::bootstrap(auth::AuthOptions{}, auth_required, "jovadmin_x").state;
    s->bind_host = "127.0.0.1";
    // The heartbeat is an hour away, so during a test a stream yields only on events or on its
    // cut.
    s->heartbeat = config::Seconds{3600};
    state = s;
    router.emplace(server::router(state).value());
    // The session is issued without a label. ticket() and the bearer and cookie checks all draw on
    // it.
    session = state->auth->issue_session(std::nullopt);
  }

  // run() blocks until the context has no work left. It therefore suits only operations that
  // finish; waits that may never end are driven with poll() instead.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
    ctx.restart();
    ctx.run();
    return fut.get();
  }

  http::Response open(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    for (const auto& [name, value] : headers) f.insert(name, value);
    http::Request req = http::Request::make(http::Verb::get, target, std::move(f)).value();
    return run(router->handle(req));
  }

  // Builds a principal from the issued session, marked as reached by bearer, and asks the auth
  // state for a stream ticket. The returned text is what goes in ?ticket=.
  std::string ticket() {
    const auth::Principal p{session.session.session.id, session.user.id, session.user.label, 0, 0, auth::Via::bearer};
    return state->auth->issue_ticket(p).text;
  }

  static std::string error_of(const http::Response& res) {
    const json::Value b = json::parse(res.body()).value();
    return b.find("error")->as_string();
  }

  asio::io_context ctx;
  SharedState state;
  std::optional<http::Router> router;
  auth::AuthState::Issued session;
};

TEST_F(AuthEventsTest, ATicketOpensTheStreamOnce) {
  start(true);
  const std::string t = ticket();
  {
    // The response lives only inside this block. Dropping it at the closing brace ends the stream,
    // and the open-stream count falls from 1 back to 0.
    http::Response res = open("/api/events?ticket=" + t);
    ASSERT_EQ(res.status(), Status::ok) << res.body();
    EXPECT_TRUE(res.is_event_stream());
    EXPECT_EQ(state->auth->open_streams(), 1u);
  }
  // The stream's end (here: its response dropped) unregisters it.
  EXPECT_EQ(state->auth->open_streams(), 0u);

  // A ticket is used up by its first stream, so reusing it answers ticket_invalid.
  http::Response again = open("/api/events?ticket=" + t);
  EXPECT_EQ(again.status(), Status::unauthorized);
  EXPECT_EQ(error_of(again), "ticket_invalid");
  EXPECT_EQ(error_of(open("/api/events")), "unauthenticated");
  EXPECT_EQ(error_of(open("/api/events?ticket=vkt_nope")), "ticket_invalid");
  // A bad ticket does not veto a valid bearer header, and a session cookie alone also opens the
  // stream.
  EXPECT_EQ(open("/api/events?ticket=vkt_nope", {{"Authorization", "Bearer " + session.session.bearer_token}}).status(),
            Status::ok);
  EXPECT_EQ(open("/api/events", {{"Cookie", "jov_session=" + session.session.cookie_value}}).status(), Status::ok);
  // Two ticket parameters make a malformed request (400) rather than an authentication failure.
  EXPECT_EQ(open("/api/events?ticket=a&ticket=b").status(), Status::bad_request);
}

TEST_F(AuthEventsTest, WithoutAuthenticationATicketIsIgnored) {
  start(false);
  const std::string t = ticket();
  // With authentication off, the stream opens whatever the ticket says.
  EXPECT_EQ(open("/api/events?ticket=vkt_bogus").status(), Status::ok);
  EXPECT_EQ(open("/api/events?ticket=" + t).status(), Status::ok);
  // Not used up: it still works where authentication is checked.
  EXPECT_TRUE(state->auth->authenticate({}, t));
}

TEST_F(AuthEventsTest, RevokingTheSessionEndsItsOpenStreamAtOnce) {
  start(true);
  // Published before either stream opens. Each stream's first next() still delivers it, with id 1
  // on this stream.
  state->hub->publish(core::core_event::Error{std::nullopt, "before"});
  http::Response mine = open("/api/events", {{"Authorization", "Bearer " + session.session.bearer_token}});
  auto other_session = state->auth->issue_session(std::string("other"));
  http::Response theirs = open("/api/events", {{"Authorization", "Bearer " + other_session.session.bearer_token}});
  ASSERT_TRUE(mine.is_event_stream());
  ASSERT_TRUE(theirs.is_event_stream());

  http::SsePieces mine_pieces, theirs_pieces;
  ASSERT_TRUE(run(mine.feed().next(mine_pieces)));
  ASSERT_EQ(mine_pieces.size(), 1u);
  EXPECT_TRUE(mine_pieces[0].text.starts_with("id: 1\n"));
  ASSERT_TRUE(run(theirs.feed().next(theirs_pieces)));
  ASSERT_TRUE(mine.feed().cut && theirs.feed().cut) << "streams under a session can be cut";

  // Both wait for their session's end (the heartbeat is an hour away).
  auto mine_cut = asio::co_spawn(ctx, mine.feed().cut->wait(), asio::use_future);
  auto theirs_cut = asio::co_spawn(ctx, theirs.feed().cut->wait(), asio::use_future);
  ctx.restart();
  // poll() runs only handlers that are ready, without blocking, so both cut waits stay pending
  // here.
  ctx.poll();
  ASSERT_EQ(mine_cut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Only this stream's session is revoked. The other stream's cut must stay pending.
  EXPECT_TRUE(state->auth->revoke(session.session.session.id));
  ctx.restart();
  ctx.poll();
  ASSERT_EQ(mine_cut.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "cut at once";
  EXPECT_EQ(theirs_cut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Even with an event ready, the revoked stream gives nothing more. (The
  // other stream's cut still waits, so the context is only polled now.)
  auto polled = [&](asio::awaitable<bool> op) {
    auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return fut.get();
  };
  state->hub->publish(core::core_event::Error{std::nullopt, "after"});
  mine_pieces.clear();
  // next() returning false means the stream is over, even though the event published at 465 is
  // available.
  EXPECT_FALSE(polled(mine.feed().next(mine_pieces)));
  EXPECT_TRUE(mine_pieces.empty());

  // The other stream goes on.
  theirs_pieces.clear();
  ASSERT_TRUE(polled(theirs.feed().next(theirs_pieces)));
  ASSERT_EQ(theirs_pieces.size(), 1u);
  EXPECT_TRUE(theirs_pieces[0].text.starts_with("id: 2\n"));
}

}  // namespace
}  // namespace jov::server::app
