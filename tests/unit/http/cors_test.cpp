#include "http/cors.h"

#include <atomic>

#include "fixture.h"

namespace jov::http::testing {
namespace {

CorsPolicy policy() {
  CorsPolicy p;
  p.allow_origin = [](std::string_view origin) { return origin.starts_with("http://localhost"); };
  p.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  p.allow_headers = {"authorization", "content-type", "accept", "last-event-id", "x-jov-local-token"};
  p.expose_headers = {"content-type"};
  p.allow_credentials = true;
  p.max_age = std::chrono::seconds(600);
  return p;
}

class Cors : public ::testing::Test {
 protected:
  // The router is built in the member initializer list, so it needs `middleware_calls_` ready
  // first. That holds only because that field is declared before `server_`.
  Cors() : server_(make_router()), client_(server_.endpoint()) {}

  Router make_router() {
    // Each refusal captures the shared counter by value, so the handlers can raise it however long
    // they live.
    Middleware refuse_all = [calls = middleware_calls_](Request&, Next) -> asio::awaitable<Response> {
      ++*calls;
      co_return json_error(Status::unauthorized, "unauthenticated", "authentication required");
    };
    HeadCheck refuse_head = [calls = middleware_calls_](Request&) -> std::optional<Response> {
      ++*calls;
      return json_error(Status::unauthorized, "unauthenticated", "authentication required");
    };
    Routes routes;
    routes.get("/api/health", reply("ok"));
    Routes guarded;
    // The middleware layer is on the PATCH route only, and the head check only on the attachments
    // POST.
    guarded.patch("/api/teams/{id}", reply("patched")).layer(refuse_all);
    Routes checked;
    checked.post("/api/threads/{id}/attachments", reply("stored")).head_check(refuse_head);
    routes.merge(std::move(guarded)).merge(std::move(checked));
    Handler fallback = [](const Request&) -> asio::awaitable<Response> {
      co_return json_error(Status::not_found, "not_found", "no such route");
    };
    // The fallback answers targets no route matches; the policy applies to every answer, fallback
    // ones too.
    return Router::build(std::move(routes), fallback, policy()).value();
  }

  // Calls of the refusing middleware and head check.
  std::shared_ptr<std::atomic<int>> middleware_calls_ = std::make_shared<std::atomic<int>>(0);
  TestServer server_;
  Client client_;
};

struct Expect {
  std::string allow_origin;
  std::string credentials;
  std::string methods;
  std::string headers;
  std::string max_age;
  std::string expose;
};

// An empty expected value means the header must be absent. `Vary` must be present on every answer,
// even one to a refused origin.
void check(const StringResponse& res, const Expect& e) {
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], e.allow_origin);
  EXPECT_EQ(res[bhttp::field::access_control_allow_credentials], e.credentials);
  EXPECT_EQ(res[bhttp::field::access_control_allow_methods], e.methods);
  EXPECT_EQ(res[bhttp::field::access_control_allow_headers], e.headers);
  EXPECT_EQ(res[bhttp::field::access_control_max_age], e.max_age);
  EXPECT_EQ(res[bhttp::field::access_control_expose_headers], e.expose);
  EXPECT_NE(res[bhttp::field::vary], "");
}

TEST_F(Cors, PreflightIsAnsweredByTheLayerForAdmittedOriginsOnly) {
  const std::string methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  const std::string headers = "authorization,content-type,accept,last-event-id,x-jov-local-token";
  struct Case {
    std::string target;
    std::string origin;
    Expect expect;
  };
  // Each admitted preflight gets 200 with the full method and header lists, whether its target is
  // guarded, checked or unknown. A refused origin gets 200 with none of the CORS headers.
  const std::vector<Case> cases = {
      {"/api/teams/t1", "http://localhost:5173", {"http://localhost:5173", "true", methods, headers, "600", ""}},
      {"/api/nope", "http://localhost:5173", {"http://localhost:5173", "true", methods, headers, "600", ""}},
      {"/api/threads/t1/attachments", "http://localhost:5173",
       {"http://localhost:5173", "true", methods, headers, "600", ""}},
      {"/api/teams/t1", "https://evil.example", {}},
      // Only visible ASCII reaches the predicate.
      {"/api/teams/t1", "http://localhost\xc3\xa9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    StringResponse res = client_.request(Verb::options, c.target,
                                         {{"origin", c.origin},
                                          {"access-control-request-method", "PATCH"},
                                          {"access-control-request-headers", "authorization,content-type"}});
    EXPECT_EQ(res.result(), Status::ok);
    EXPECT_EQ(res.body(), "");
    check(res, c.expect);
  }
  // Zero shows the preflights never reached the middleware or the head check.
  EXPECT_EQ(*middleware_calls_, 0);
}

TEST_F(Cors, OtherAnswersCarryTheHeadersForAdmittedOrigins) {
  struct Case {
    Verb method;
    std::string target;
    std::optional<std::string> origin;
    Status status;
    Expect expect;
  };
  // Ordinary answers carry no method, header or max-age lists, only the origin, credentials and
  // exposed headers.
  const Expect admitted{"http://localhost:5173", "true", "", "", "", "content-type"};
  const std::vector<Case> cases = {
      {Verb::get, "/api/health", "http://localhost:5173", Status::ok, admitted},
      {Verb::get, "/api/nope", "http://localhost:5173", Status::not_found, admitted},
      {Verb::post, "/api/health", "http://localhost:5173", Status::method_not_allowed, admitted},
      {Verb::patch, "/api/teams/t1", "http://localhost:5173", Status::unauthorized, admitted},
      {Verb::post, "/api/threads/t1/attachments", "http://localhost:5173", Status::unauthorized, admitted},
      // OPTIONS without Access-Control-Request-Method is no preflight: routed.
      {Verb::options, "/api/teams/t1", "http://localhost:5173", Status::method_not_allowed, admitted},
      {Verb::get, "/api/health", "http://192.0.2.1", Status::ok, {}},
      {Verb::get, "/api/health", std::nullopt, Status::ok, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("origin", *c.origin);
    StringResponse res = client_.request(c.method, c.target, headers);
    EXPECT_EQ(res.result(), c.status);
    check(res, c.expect);
  }
}

}  // namespace
}  // namespace jov::http::testing
