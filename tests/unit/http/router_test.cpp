/*
 * Checks that Router::build refuses ambiguous or malformed route tables. It then serves built
 * routers through TestServer to test matching by method and path, the decoding of path parameters,
 * 405 answers with Allow, the fallback handler, and the order in which middleware and head checks
 * run. Handlers, middleware and checks record into a shared trace under a mutex, since the server
 * runs them on its own threads, and each test compares the joined trace after a request.
 */
#include "http/router.h"

#include <fmt/format.h>

#include <atomic>

#include "fixture.h"

namespace jov::http::testing {
namespace {

// Answers "<name>" followed by " <param>=<decoded value>" for each parameter;
// an undecodable parameter gets the plain-text rejection.
Handler echo(std::string name) {
  // Each raw parameter is decoded by path_param; the first that fails ends the answer with
  // text_error, as the %FF case expects.
  return [name](const Request& req) -> asio::awaitable<Response> {
    std::string out = name;
    for (const auto& [key, raw] : req.raw_params()) {
      auto value = path_param(req, key);
      if (!value) co_return text_error(value.error());
      out += fmt::format(" {}={}", key, *value);
    }
    co_return Response::text(Status::ok, out);
  };
}

// Given to Router::build as the fallback, so unmatched paths get this JSON 404.
Handler not_found() {
  return [](const Request&) -> asio::awaitable<Response> {
    co_return json_error(Status::not_found, "not_found", "no such route");
  };
}

TEST(RouterBuild, RefusesAmbiguousOrMalformedTables) {
  struct Case {
    std::vector<std::pair<Verb, std::string>> routes;
    std::string error;
  };
  // Parameters in the same place clash even under different verbs and names, a name may appear
  // once per pattern, and braces must fill a whole segment.
  const std::vector<Case> cases = {
      {{{Verb::get, "/a/{id}"}, {Verb::get, "/a/{id}"}}, "route GET /a/{id}: same path as /a/{id}"},
      {{{Verb::get, "/a/{id}"}, {Verb::post, "/a/{name}"}}, "route POST /a/{name}: parameter name conflicts with id"},
      {{{Verb::get, "/a/{id}/b/{id}"}}, "route GET /a/{id}/b/{id}: parameter id used twice"},
      {{{Verb::get, "a"}}, "route GET a: pattern must start with \"/\""},
      {{{Verb::get, "/a/x{id}"}}, "route GET /a/x{id}: bad segment \"x{id}\""},
      {{{Verb::get, "/a/{i{d}"}}, "route GET /a/{i{d}: bad segment \"{i{d}\""},
  };
  for (const Case& c : cases) {
    Routes routes;
    for (const auto& [verb, pattern] : c.routes) routes.route(verb, pattern, reply("x"));
    auto router = Router::build(std::move(routes));
    ASSERT_FALSE(router.has_value()) << c.error;
    EXPECT_EQ(router.error().message(), c.error);
  }
}

TEST(Routing, MatchesMethodAndPathWithParameters) {
  Routes routes;
  routes.get("/api/health", echo("health"))
      .get("/api/teams/{id}", echo("team"))
      .del("/api/teams/{id}/members/{agent_id}", echo("member"))
      .post("/api/providers/check", echo("check"))
      .patch("/api/providers/{id}", echo("provider"))
      .del("/api/providers/{id}", echo("provider-delete"));
  TestServer server(Router::build(std::move(routes), not_found()).value());

  struct Case {
    Verb method;
    std::string target;
    Status status;
    std::string body;
    // Left empty when the answer has no Allow field, since Beast reads an absent field as an empty
    // string.
    std::string allow = {};
  };
  const std::string json_404 = R"({"v":5,"error":"not_found","message":"no such route"})";
  // The query is ignored for matching, %20 and %2F decode inside a parameter, and a trailing slash
  // or an extra segment does not match. A 405's Allow lists the verbs of the matched path, with
  // HEAD after GET.
  const std::vector<Case> cases = {
      {Verb::get, "/api/health", Status::ok, "health"},
      {Verb::get, "/api/health?x=1&y", Status::ok, "health"},
      {Verb::get, "/api/teams/t%201%2Fz", Status::ok, "team id=t 1/z"},
      {Verb::delete_, "/api/teams/a/members/b", Status::ok, "member id=a agent_id=b"},
      // A literal segment wins over a parameter in the same place.
      {Verb::post, "/api/providers/check", Status::ok, "check"},
      {Verb::patch, "/api/providers/check", Status::method_not_allowed, "", "POST"},
      {Verb::patch, "/api/providers/p1", Status::ok, "provider id=p1"},
      {Verb::post, "/api/health", Status::method_not_allowed, "", "GET, HEAD"},
      {Verb::put, "/api/providers/p1", Status::method_not_allowed, "", "PATCH, DELETE"},
      {Verb::get, "/api/nope", Status::not_found, json_404},
      {Verb::delete_, "/api/nope", Status::not_found, json_404},
      {Verb::get, "/api/health/", Status::not_found, json_404},
      {Verb::get, "/api/teams/", Status::not_found, json_404},
      {Verb::get, "/api/teams/a/b", Status::not_found, json_404},
      {Verb::get, "/", Status::not_found, json_404},
      {Verb::get, "/api/teams/%FF", Status::bad_request, "invalid URL: path parameter `id` is not valid UTF-8"},
  };
  Client client(server.endpoint());
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", std::string_view(bhttp::to_string(c.method)), c.target));
    StringResponse res = client.request(c.method, c.target);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(std::string_view(res[bhttp::field::allow]), c.allow);
  }
  // HEAD is served by the GET route, without the body.
  StringResponse head = client.request(Verb::head, "/api/health");
  EXPECT_EQ(head.result(), Status::ok);
  // 6 is the length of health, the body GET would send.
  EXPECT_EQ(head[bhttp::field::content_length], "6");
  EXPECT_EQ(head.body(), "");
}

TEST(Routing, MiddlewareRunsOnlyOnMatchedRoutesOutermostFirst) {
  struct User {
    std::string name;
  };
  // Shared pointers let every captured copy of note reach one trace, and the mutex guards it
  // against the server's two threads.
  auto trace = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto note = [trace, mutex](std::string s) {
    std::lock_guard lock(*mutex);
    trace->push_back(std::move(s));
  };
  Middleware auth = [note](Request& req, Next next) -> asio::awaitable<Response> {
    note("auth");
    if (req.header("authorization") != "Bearer ok") {
      co_return json_error(Status::unauthorized, "unauthenticated", "authentication required");
    }
    req.set_extension(User{"alice"});
    co_return co_await next(req);
  };
  Middleware outer = [note](Request& req, Next next) -> asio::awaitable<Response> {
    note("outer");
    Response res = co_await next(req);
    res.headers().set("x-outer", "seen");
    co_return res;
  };
  Routes protected_routes;
  protected_routes.get("/p/{id}", [note](const Request& req) -> asio::awaitable<Response> {
    note("handler");
    const User* user = req.extension<User>();
    co_return Response::text(Status::ok, user ? user->name : "nobody");
  });
  // auth is layered first and outer last, yet the trace shows outer first: the last layer wraps
  // the rest.
  protected_routes.layer(auth).layer(outer);
  Routes routes;
  // The middleware is layered on protected_routes before the merge, so /open runs none of it.
  routes.get("/open", reply("open")).merge(std::move(protected_routes));
  TestServer server(Router::build(std::move(routes), not_found()).value());
  Client client(server.endpoint());

  auto take = [&] {
    std::lock_guard lock(*mutex);
    // Joins and clears the trace under the lock, so each check sees only the last request's
    // entries.
    std::string joined = fmt::format("{}", fmt::join(*trace, ","));
    trace->clear();
    return joined;
  };

  StringResponse res = client.request(Verb::get, "/p/1", {{"authorization", "Bearer ok"}});
  EXPECT_EQ(res.body(), "alice");
  EXPECT_EQ(res["x-outer"], "seen");
  EXPECT_EQ(take(), "outer,auth,handler");

  res = client.request(Verb::get, "/p/1");
  EXPECT_EQ(res.result(), Status::unauthorized);
  // outer still appears, since auth's refusal returns through it without reaching the handler.
  EXPECT_EQ(take(), "outer,auth");

  // Neither a wrong method nor an unknown path reaches the middleware.
  res = client.request(Verb::post, "/p/1");
  EXPECT_EQ(res.result(), Status::method_not_allowed);
  EXPECT_EQ(res.body(), "");
  res = client.request(Verb::get, "/p/1/x");
  EXPECT_EQ(res.result(), Status::not_found);
  res = client.request(Verb::get, "/open");
  EXPECT_EQ(res.body(), "open");
  // An empty trace shows that the 405, the 404 and /open passed no middleware.
  EXPECT_EQ(take(), "");
}

// Head checks run first, on the head alone: before every middleware, with
// the path parameters but without the body, and pass extensions on. A
// refusal ends the request there; a wrong method, an unknown path and a
// throwing check are answered as without them.
TEST(Routing, HeadChecksRunFirstOnTheHeadAlone) {
  struct User {
    std::string name;
  };
  auto trace = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto note = [trace, mutex](std::string s) {
    std::lock_guard lock(*mutex);
    trace->push_back(std::move(s));
  };
  // It records the first parameter and the body size, which is 0 though every case sends abc: the
  // check runs before the body is read.
  HeadCheck auth = [note](Request& req) -> std::optional<Response> {
    note(fmt::format("auth {}={} body={}", req.raw_params().at(0).first, req.raw_params().at(0).second,
                     req.body().size()));
    if (req.header("authorization") != "Bearer ok") {
      return json_error(Status::unauthorized, "unauthenticated", "authentication required");
    }
    req.set_extension(User{"alice"});
    return std::nullopt;
  };
  HeadCheck first = [note](Request&) -> std::optional<Response> {
    note("first");
    return std::nullopt;
  };
  // Throws, so the /broken case can show a failing check answered as a 500.
  HeadCheck broken = [](Request&) -> std::optional<Response> { throw std::runtime_error("broken"); };
  Middleware inner = [note](Request& req, Next next) -> asio::awaitable<Response> {
    note("middleware");
    co_return co_await next(req);
  };
  Routes protected_routes;
  protected_routes.post("/p/{id}", [note](const Request& req) -> asio::awaitable<Response> {
    note("handler");
    const User* user = req.extension<User>();
    co_return Response::text(Status::ok, fmt::format("{} {}", user ? user->name : "nobody", req.body()));
  });
  // first is added after auth yet runs before it, and both run before inner.
  protected_routes.layer(inner).head_check(auth).head_check(first);
  Routes routes;
  // broken is added before the merge, and the /p/7 cases still pass, so it does not reach the
  // merged routes.
  routes.get("/broken", reply("broken")).head_check(broken).merge(std::move(protected_routes));
  TestServer server(Router::build(std::move(routes), not_found()).value());

  struct Case {
    Verb method;
    std::string target;
    std::string authorization;
    Status status;
    std::string body;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {Verb::post, "/p/7", "Bearer ok", Status::ok, "alice abc", "first,auth id=7 body=0,middleware,handler"},
      {Verb::post, "/p/7", "Bearer no", Status::unauthorized,
       R"({"v":5,"error":"unauthenticated","message":"authentication required"})", "first,auth id=7 body=0"},
      {Verb::get, "/p/7", "", Status::method_not_allowed, "", ""},
      {Verb::post, "/p/7/x", "", Status::not_found, R"({"v":5,"error":"not_found","message":"no such route"})", ""},
      {Verb::get, "/broken", "", Status::internal_server_error, "internal server error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.authorization);
    // A fresh client per case, because a request refused at its head with a body pending closes
    // the connection.
    Client client(server.endpoint());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("authorization", c.authorization);
    StringResponse res = client.request(c.method, c.target, headers, "abc");
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.body);
    std::lock_guard lock(*mutex);
    EXPECT_EQ(fmt::format("{}", fmt::join(*trace, ",")), c.trace);
    trace->clear();
  }
}

TEST(Routing, HandlerExceptionBecomes500) {
  Routes routes;
  routes.get("/boom", [](const Request&) -> asio::awaitable<Response> {
    // The co_return after the throw only makes the lambda a coroutine.
    throw std::runtime_error("boom");
    co_return Response();
  });
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());
  StringResponse res = client.request(Verb::get, "/boom");
  EXPECT_EQ(res.result(), Status::internal_server_error);
  // The 500 keeps the connection open, which the second request on the same client shows.
  EXPECT_TRUE(res.keep_alive());
  EXPECT_EQ(client.request(Verb::get, "/boom").result(), Status::internal_server_error);
}

}  // namespace
}  // namespace jov::http::testing
