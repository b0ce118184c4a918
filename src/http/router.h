// Routes, middleware and the router that dispatches requests to them.
//
// A route is a method and a path pattern of "/"-separated segments, each
// either literal text or a "{name}" parameter matching one non-empty
// segment. Literal segments are compared with the request path as sent
// (percent-encoded); a literal segment wins over a parameter in the same
// position. Routes are collected in `Routes` groups, which can wrap all their
// routes in middleware (`layer`) and in head checks (`head_check`) and set
// their body limit, and are merged into one `Router` with a fallback handler
// and an optional CORS policy.
//
// A head check decides on the request's head alone (authentication, say):
// the server runs a matched route's head checks as soon as the head has
// come, before it reads any byte of the body and before it answers
// `Expect: 100-continue`, so a refused request costs no more than its head.
// A check that has verified the caller's credentials vouches for the
// request (`Request::vouch`). Every other answer that needs no body
// (preflight, fallback, 405, and every route for GET or HEAD, which takes
// no body) is also given without reading one (`uses_body`).
//
// Dispatch, in this order: a CORS preflight is answered by the CORS layer; a
// path that no route matches goes to the fallback (no middleware); a known
// path without a route for the method gets 405 with an Allow header and no
// body (no middleware); otherwise the route's head checks run (unless
// check_head already ran them), then its middleware chain, then its handler.
// HEAD is served by the GET route when the path has no HEAD route. An
// exception escaping a handler or a head check becomes 500 and is logged.
// Every answer, fallback, 405 and head-check refusal included, gets the CORS
// headers.
//
// A Router is immutable once built; dispatch may run on many threads at once.
// Handlers, head checks and middleware must then be callable concurrently too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/cors.h"
#include "http/message.h"

namespace jov::http {

using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

struct RouteEntry;

// The rest of a route's chain, as seen by one middleware.
class Next {
 public:
  boost::asio::awaitable<Response> operator()(Request& req) const;

 private:
  friend class Router;
  Next(const RouteEntry* entry, std::size_t index) : entry_(entry), index_(index) {}
  const RouteEntry* entry_;
  std::size_t index_;
};

// Runs before a route's handler: answers by itself (authentication refused,
// say), or calls `next(req)` (after attaching extensions, perhaps) and
// returns or adjusts its answer.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

// Decides on a request's head: answers by itself, or lets the request go on
// (after attaching extensions, perhaps) by returning nothing. The server runs
// it on the connection's task before the body is read, so it must not look
// at the body and must not wait: a quick look at the headers and at state
// behind a short lock.
using HeadCheck = std::function<std::optional<Response>(Request&)>;

class Routes {
 public:
  Routes& route(Verb method, std::string pattern, Handler handler);
  Routes& get(std::string pattern, Handler h) { return route(Verb::get, std::move(pattern), std::move(h)); }
  Routes& post(std::string pattern, Handler h) { return route(Verb::post, std::move(pattern), std::move(h)); }
  Routes& put(std::string pattern, Handler h) { return route(Verb::put, std::move(pattern), std::move(h)); }
  Routes& patch(std::string pattern, Handler h) { return route(Verb::patch, std::move(pattern), std::move(h)); }
  Routes& del(std::string pattern, Handler h) { return route(Verb::delete_, std::move(pattern), std::move(h)); }

  // Wraps every route now in the group in `middleware`, outside the
  // middleware they already have. Routes added later are not wrapped.
  Routes& layer(Middleware middleware);
  // Puts `check` in front of every route now in the group, before the head
  // checks they already have; head checks run before all middleware. Routes
  // added later are not checked.
  Routes& head_check(HeadCheck check);
  // Sets the body limit of every route now in the group.
  Routes& body_limit(std::size_t bytes);
  // Moves the routes of `other` into this group, after its own.
  Routes& merge(Routes other);

 private:
  friend class Router;
  struct Spec {
    Verb method;
    std::string pattern;
    Handler handler;
    std::vector<HeadCheck> head_checks;  // first to run first
    std::vector<Middleware> middleware;  // outermost first
    std::optional<std::size_t> body_limit;
  };
  std::vector<Spec> specs_;
};

struct RouteEntry {
  Verb method;
  std::string pattern;
  Handler handler;
  std::vector<HeadCheck> head_checks;
  std::vector<Middleware> middleware;
  std::size_t body_limit;
};

class Router {
 public:
  // The outcome of matching a method and a path.
  struct Match {
    enum class Kind { route, method_not_allowed, not_found } kind = Kind::not_found;
    const RouteEntry* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // percent-encoded
    std::string allow;                                        // for 405: "GET, HEAD, POST"
    bool head_checked = false;                                // check_head has run
  };

  // Fails on a malformed pattern, a parameter name used twice in one
  // pattern, two parameters of different names in the same position, or a
  // method and path registered twice. Without a fallback, unmatched paths
  // get an empty 404.
  static base::Result<Router> build(Routes routes, Handler fallback = {}, std::optional<CorsPolicy> cors = {},
                                    std::size_t default_body_limit = kDefaultBodyLimit);

  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  Match match(Verb method, std::string_view path) const;
  // The body limit that applies to a request with this match.
  std::size_t body_limit(const Match& match) const;
  // The largest body limit of any route, or the default's when larger.
  std::size_t largest_body_limit() const { return largest_body_limit_; }
  // Runs the head checks of the matched route on `req`, which has its head
  // but not yet its body: the refusal to send (CORS headers included), or
  // nothing when the request may go on. Moves the match's parameters into
  // the request and marks the match checked. Nothing to check for a CORS
  // preflight or a request that matched no route.
  std::optional<Response> check_head(Request& req, Match& match) const;
  // Whether answering `req` with `match` uses its body: only the handler of
  // a route that takes one does, and a route for GET or HEAD takes none. A
  // CORS preflight, a path without a route (the fallback), a method without
  // one (405), a GET or HEAD route and a head-check refusal are answered
  // without the body, so the server does not read it (nor hold room for it).
  bool uses_body(const Request& req, const Match& match) const;
  // Answers `req`, whose path gave `match`; runs check_head first unless it
  // has run on this match.
  boost::asio::awaitable<Response> dispatch(Request& req, Match match) const;
  // match() and dispatch() in one step.
  boost::asio::awaitable<Response> handle(Request& req) const;

 private:
  struct Node;
  Router();
  std::unique_ptr<Node> root_;
  Handler fallback_;
  std::optional<CorsPolicy> cors_;
  std::size_t default_body_limit_ = kDefaultBodyLimit;
  std::size_t largest_body_limit_ = kDefaultBodyLimit;
};

}  // namespace jov::http
