/*
 * Maps a method and path to a route and answers the request through it. `Routes` collects route
 * specs with their head checks, middleware and limits, and `Router::build` checks each spec and
 * files it in a tree of nodes, one level per path segment. `match` walks that tree, then picks the
 * entry for the method, or the GET entry for HEAD, or builds a 405 with its Allow list. A server
 * calls `match`, then `body_limit`, then optionally `check_head` before reading the body, then
 * `dispatch`; `handle` does all three in one step, without the early check.
 */
#include "http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "base/log.h"
#include "http/extract.h"

namespace jov::http {
namespace {

// Splits a path after its leading "/" at every "/": "/" gives one empty
// segment, "/a/b/" gives "a", "b", "".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // Callers guarantee a leading "/": `build` checks each pattern first, and `match` checks each
  // path first.
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    // When no slash is left, `substr(0, npos)` takes the rest of the path as the last segment.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string_view> param_name(std::string_view segment) {
  // Needs at least one character between the braces, so "{}" is not a parameter; it is later
  // refused as a literal containing braces.
  if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return std::nullopt;
  return segment.substr(1, segment.size() - 2);
}

std::string_view verb_name(Verb v) { return std::string_view(boost::beast::http::to_string(v)); }

}  // namespace

// --- Next -------------------------------------------------------------------

boost::asio::awaitable<Response> Next::operator()(Request& req) const {
  if (index_ < entry_->middleware.size()) {
    // Each middleware gets a `Next` one index further on. With two middleware, Next(e, 0) runs mw0
    // with Next(e, 1), which runs mw1 with Next(e, 2), which runs the handler.
    co_return co_await entry_->middleware[index_](req, Next(entry_, index_ + 1));
  }
  co_return co_await entry_->handler(req);
}

// --- Routes -----------------------------------------------------------------

Routes& Routes::route(Verb method, std::string pattern, Handler handler) {
  // The spec starts with no head checks, no middleware and an unset body limit; an unset limit
  // becomes the router's default in `build`.
  specs_.push_back(Spec{method, std::move(pattern), std::move(handler), {}, {}, std::nullopt});
  return *this;
}

Routes& Routes::layer(Middleware middleware) {
  // Inserting at the front makes later calls outermost: layer(A) then layer(B) gives [B, A], so B
  // runs first.
  for (Spec& s : specs_) s.middleware.insert(s.middleware.begin(), middleware);
  return *this;
}

Routes& Routes::head_check(HeadCheck check) {
  // Same ordering as `layer`: the check added last runs first.
  for (Spec& s : specs_) s.head_checks.insert(s.head_checks.begin(), check);
  return *this;
}

Routes& Routes::body_limit(std::size_t bytes) {
  // Overwrites any limit set earlier, including one set inside a group merged in before.
  for (Spec& s : specs_) s.body_limit = bytes;
  return *this;
}

Routes& Routes::merge(Routes other) {
  // Merged specs keep their own middleware, head checks and limits; this group's earlier `layer`
  // and `head_check` calls do not reach them.
  for (Spec& s : other.specs_) specs_.push_back(std::move(s));
  return *this;
}

// --- Router -----------------------------------------------------------------

struct Router::Node {
  // `std::less<>` lets lookups use a `string_view` segment without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One parameter child per position, shared by every pattern with a parameter there, so all such
  // patterns must use the same name.
  std::unique_ptr<Node> param;
  std::string param_name;
  std::vector<std::unique_ptr<RouteEntry>> entries;  // in registration order
  std::size_t max_depth = 0;                         // root only: most segments of any pattern

  const Node* find(const std::vector<std::string_view>& segments, std::size_t i,
                   std::vector<std::pair<std::string, std::string>>& params) const {
    // A node that only prefixes longer patterns has no entries; returning null lets the caller try
    // the parameter branch instead.
    if (i == segments.size()) return entries.empty() ? nullptr : this;
    if (auto it = statics.find(segments[i]); it != statics.end()) {
      // A literal branch that fails deeper falls through to the parameter branch. With "/a/x" and
      // "/{p}/y", the path "/a/y" fails under "a" and then matches with p = "a".
      if (const Node* n = it->second->find(segments, i + 1, params)) return n;
    }
    // An empty segment never fills a parameter, so "/users/" does not match "/users/{id}".
    if (param && !segments[i].empty()) {
      params.emplace_back(param_name, std::string(segments[i]));
      if (const Node* n = param->find(segments, i + 1, params)) return n;
      // Undoes the guess, so `params` holds only the bindings of the branch that matched.
      params.pop_back();
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

base::Result<Router> Router::build(Routes routes, Handler fallback, std::optional<CorsPolicy> cors,
                                   std::size_t default_body_limit) {
  Router router;
  router.fallback_ = std::move(fallback);
  router.cors_ = std::move(cors);
  router.default_body_limit_ = default_body_limit;
  // The largest limit starts at the default, so it is never below it.
  router.largest_body_limit_ = default_body_limit;
  for (Routes::Spec& spec : routes.specs_) {
    std::string where = fmt::format("route {} {}", verb_name(spec.method), spec.pattern);
    if (!spec.pattern.starts_with('/'))
      return std::unexpected(base::ContextError("pattern must start with \"/\"").context(where));
    if (!spec.handler) return std::unexpected(base::ContextError("no handler").context(where));
    std::vector<std::string_view> segments = split_path(spec.pattern);
    std::vector<std::string_view> names;
    Node* node = router.root_.get();
    for (std::string_view segment : segments) {
      if (auto name = param_name(segment)) {
        // Catches names such as the one in "{a{b}", which have braces inside the outer pair.
        if (name->find_first_of("{}") != std::string_view::npos) {
          return std::unexpected(base::ContextError(fmt::format("bad segment \"{}\"", segment)).context(where));
        }
        for (std::string_view seen : names) {
          if (seen == *name) {
            return std::unexpected(base::ContextError(fmt::format("parameter {} used twice", *name)).context(where));
          }
        }
        names.push_back(*name);
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = std::string(*name);
        } else if (node->param_name != *name) {
          return std::unexpected(
              base::ContextError(fmt::format("parameter {} conflicts with {}", *name, node->param_name))
                  .context(where));
        }
        node = node->param.get();
      } else {
        // Refuses a literal that has braces but is not a whole parameter, such as "a{b}" or "{}".
        if (segment.find_first_of("{}") != std::string_view::npos) {
          return std::unexpected(base::ContextError(fmt::format("bad segment \"{}\"", segment)).context(where));
        }
        auto it = node->statics.find(segment);
        if (it == node->statics.end()) it = node->statics.emplace(std::string(segment), std::make_unique<Node>()).first;
        node = it->second.get();
      }
    }
    // Two patterns that differ only in literal text cannot reach one node, so reaching it here
    // means the same path. "/u/{id}" twice with GET is refused.
    for (const auto& e : node->entries) {
      if (e->method == spec.method) {
        return std::unexpected(base::ContextError(fmt::format("same path as {}", e->pattern)).context(where));
      }
    }
    router.largest_body_limit_ = std::max(router.largest_body_limit_, spec.body_limit.value_or(default_body_limit));
    node->entries.push_back(std::make_unique<RouteEntry>(
        RouteEntry{spec.method, std::move(spec.pattern), std::move(spec.handler), std::move(spec.head_checks),
                   std::move(spec.middleware), spec.body_limit.value_or(default_body_limit)}));
    // Lets `match` turn away longer paths without walking the tree.
    router.root_->max_depth = std::max(router.root_->max_depth, segments.size());
  }
  return router;
}

Router::Match Router::match(Verb method, std::string_view path) const {
  Match m;
  if (!path.starts_with('/')) return m;
  std::vector<std::string_view> segments = split_path(path);
  // If the deepest pattern is "/a/b" (2 segments), then "/a/b/c" and also "/a/b/" (3 segments
  // each) are not found at once.
  if (segments.size() > root_->max_depth) return m;
  const Node* node = root_->find(segments, 0, m.params);
  if (!node) return m;
  const RouteEntry* get = nullptr;
  for (const auto& e : node->entries) {
    // An exact method wins, so a HEAD route is preferred over the GET fallback.
    if (e->method == method) {
      m.kind = Match::Kind::route;
      m.route = e.get();
      return m;
    }
    if (e->method == Verb::get) get = e.get();
  }
  if (method == Verb::head && get) {
    m.kind = Match::Kind::route;
    m.route = get;
    return m;
  }
  m.kind = Match::Kind::method_not_allowed;
  // A 405 runs no handler, so the bindings found on the way are dropped.
  m.params.clear();
  bool has_head = false;
  // HEAD is listed after GET only when no explicit HEAD entry would list it already. Entries GET
  // and POST give "GET, HEAD, POST".
  for (const auto& e : node->entries) has_head = has_head || e->method == Verb::head;
  for (const auto& e : node->entries) {
    if (!m.allow.empty()) m.allow.append(", ");
    m.allow.append(verb_name(e->method));
    if (e->method == Verb::get && !has_head) m.allow.append(", HEAD");
  }
  return m;
}

std::size_t Router::body_limit(const Match& match) const {
  // A 404 or 405 has no route of its own, so the router's default applies.
  return match.route ? match.route->body_limit : default_body_limit_;
}

std::optional<Response> Router::check_head(Request& req, Match& match) const {
  // Runs at most once per match, which is why `dispatch` can call it again after the server did.
  if (match.head_checked) return std::nullopt;
  match.head_checked = true;
  if (match.kind != Match::Kind::route) return std::nullopt;
  // After this the match's parameters are empty; the request holds them.
  req.params_ = std::move(match.params);
  // A preflight skips the checks, since `dispatch` answers it before any check.
  if (cors_ && is_preflight(req)) return std::nullopt;
  std::optional<Response> refusal;
  std::optional<std::string> failure;
  try {
    // The first refusal ends the loop, and later checks do not run.
    for (const HeadCheck& check : match.route->head_checks) {
      refusal = check(req);
      if (refusal) break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    // The path only: a query may carry a stream ticket.
    base::warn("http: {} {}: head check failed: {}", verb_name(req.method()), req.path(), *failure);
    refusal = Response::text(Status::internal_server_error, "internal server error");
  }
  if (refusal && cors_) add_cors_headers(*cors_, req, *refusal);
  return refusal;
}

bool Router::uses_body(const Request& req, const Match& match) const {
  // Only a matched route that is not a preflight can use a body.
  if (match.kind != Match::Kind::route || (cors_ && is_preflight(req))) return false;
  // (A HEAD request served by the GET route matched that route.)
  return match.route->method != Verb::get && match.route->method != Verb::head;
}

boost::asio::awaitable<Response> Router::dispatch(Request& req, Match match) const {
  // Preflight comes before head checks, so a refusing check never blocks it.
  if (cors_ && is_preflight(req)) co_return preflight_response(*cors_, req);
  if (auto refusal = check_head(req, match)) co_return std::move(*refusal);

  std::optional<Response> res;
  const Handler* plain = nullptr;
  switch (match.kind) {
    case Match::Kind::not_found:
      // With no fallback, `res` is set here and the empty `fallback_` is never called.
      if (!fallback_) res.emplace(Status::not_found);
      plain = &fallback_;
      break;
    case Match::Kind::method_not_allowed:
      res.emplace(Status::method_not_allowed);
      res->headers().set(Field::allow, match.allow);
      break;
    case Match::Kind::route:
      break;
  }
  // `res` is still empty only for a matched route, or for a not-found path when a fallback exists.
  if (!res) {
    // A handler cut short by the server's forced close still has its answer
    // written below: the waits after the cancellation report it instead of
    // throwing it again.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::optional<std::string> failure;
    try {
      if (plain) {
        // The fallback runs without middleware.
        res = co_await (*plain)(req);
      } else {
        res = co_await Next(match.route, 0)(req);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // `res` stays empty only when the handler threw, or was cancelled.
    if (!res) {
      // A handler cancelled by the server's forced close is no failure of its
      // own: the server is going away, which the client may retry elsewhere
      // or later.
      auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
      if (cancelled != boost::asio::cancellation_type::none) {
        res = json_error(Status::service_unavailable, "unavailable", "server is shutting down");
      } else {
        // The path only: a query may carry a stream ticket.
        base::warn("http: {} {}: handler failed: {}", verb_name(req.method()), req.path(), *failure);
        res = Response::text(Status::internal_server_error, "internal server error");
      }
    }
  }
  // Every answer reaching this point gets CORS headers; a preflight returned earlier with its own
  // answer.
  if (cors_) add_cors_headers(*cors_, req, *res);
  co_return std::move(*res);
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
  Match m = match(req.method(), req.path());
  // Set before dispatch so head checks and handlers can read the route's limit from the request.
  req.body_limit_ = body_limit(m);
  co_return co_await dispatch(req, std::move(m));
}

}  // namespace jov::http
