/*
 * Drives the body, query and error-answer extractors, through a real TestServer and Client or, for
 * the query cases, on requests built directly. Thing and Inner get JSON field tables so a misfit
 * value is reported with its path. take_thing answers with the decoded name, so each case can
 * compare status and body byte for byte. The body-limit cases check that an oversized body is
 * refused and the connection closed, whether it is sized, chunked or waiting for 100 Continue.
 */
#include "http/extract.h"

#include <fmt/format.h>

#include "fixture.h"
#include "json/shape.h"

namespace jov::http::testing {

struct Inner {
  std::vector<std::string> tags;
};
// tags is read with json::defaulted, so an Inner object may leave it out.
inline constexpr json::Field<Inner> kInnerFields[] = {json::defaulted<&Inner::tags>("tags")};
inline constexpr json::Shape<Inner> kInner{"struct Inner", kInnerFields};
// These overloads tie each type to its field table; the nested path in the errors below, such as
// inner.tags[1], comes from reading Thing through Inner.
inline bool read_json(json::Reader& r, json::Value& v, Inner& x) { return json::read_record(r, v, x, kInner); }
inline void write_json(json::Writer& w, const Inner& x) { json::write_record(w, x, kInner); }

struct Thing {
  std::string name;
  std::optional<Inner> inner;
};
// name is required and inner optional, so {"inner":{}} fails only for the missing name.
inline constexpr json::Field<Thing> kThingFields[] = {
    json::required<&Thing::name>("name"),
    json::optional<&Thing::inner>("inner"),
};
inline constexpr json::Shape<Thing> kThing{"struct Thing", kThingFields};
inline bool read_json(json::Reader& r, json::Value& v, Thing& x) { return json::read_record(r, v, x, kThing); }
inline void write_json(json::Writer& w, const Thing& x) { json::write_record(w, x, kThing); }

namespace {

// Reads the body as a Thing: 200 with its name, or the JSON error answer.
asio::awaitable<Response> take_thing(const Request& req) {
  // On failure the extractor's error becomes the JSON error answer, which the cases expect with
  // Content-Type application/json.
  auto thing = json_body<Thing>(req);
  if (!thing) co_return json_error(thing.error());
  co_return Response::text(Status::ok, thing->name);
}

// Builds the body every refusal in these tests carries, with the error code fixed to bad_request.
std::string error_json(std::string_view message) { return error_body("bad_request", message); }

constexpr std::string_view kWrongType = "expected request with `Content-Type: application/json`";
constexpr std::string_view kDataError = "failed to deserialize the JSON body into the target type: ";

TEST(JsonBody, RejectsWrongContentTypeBadJsonAndMisfitValues) {
  Routes routes;
  routes.post("/things", take_thing);
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());

  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    Status status;
    std::string answer;
  };
  // The syntax message is taken from json::parse on the same truncated input, so the case checks
  // only the prefix the extractor adds, not the parser's wording.
  const std::string syntax = json::parse(R"({"name":)").error().to_string();
  // Content types match in any letter case with parameters ignored, and a +json suffix counts; a
  // longer subtype such as jsonx does not.
  const std::vector<Case> cases = {
      {"application/json", R"({"name":"a"})", Status::ok, "a"},
      {"Application/JSON; charset=utf-8", R"({"name":"b"})", Status::ok, "b"},
      {"application/vnd.jov+json", R"({"name":"c"})", Status::ok, "c"},
      {std::nullopt, R"({"name":"a"})", Status::bad_request, error_json(kWrongType)},
      {"text/plain", R"({"name":"a"})", Status::bad_request, error_json(kWrongType)},
      {"application/jsonx", R"({"name":"a"})", Status::bad_request, error_json(kWrongType)},
      {"application/json", R"({"name":)", Status::bad_request,
       error_json("failed to parse the request body as JSON: " + syntax)},
      {"application/json", R"({"inner":{}})", Status::bad_request,
       error_json(std::string(kDataError) + "missing field `name`")},
      {"application/json", R"({"name":5})", Status::bad_request,
       error_json(std::string(kDataError) + "name: invalid type: integer `5`, expected a string")},
      {"application/json", R"({"name":"a","inner":{"tags":["x",1]}})", Status::bad_request,
       error_json(std::string(kDataError) + "inner.tags[1]: invalid type: integer `1`, expected a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::pair<std::string, std::string>> headers;
    // The nullopt case sends no Content-Type at all, which is refused like a wrong one.
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    StringResponse res = client.request(Verb::post, "/things", headers, c.body);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.answer);
    if (c.status != Status::ok) {
      EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    }
  }
}

// {"name":"aaa..."} of exactly `size` bytes.
std::string body_of_size(std::size_t size) {
  // The prefix is 9 bytes and the closing quote and brace 2, so size must be at least 11; size 20
  // gives 9 letters a.
  std::string body = R"({"name":")";
  body.append(size - body.size() - 2, 'a');
  body.append("\"}");
  return body;
}

TEST(BodyLimit, RefusesBodiesOverTheRouteLimit) {
  Routes uploads;
  // /upload raises its own limit to 64 MiB, so the body /things refuses is accepted there, sized
  // or chunked.
  uploads.post("/upload", take_thing).body_limit(64 * 1024 * 1024);
  Routes routes;
  routes.post("/things", take_thing).merge(std::move(uploads));
  // Every caller is known here: bodies draw on the body budget, which holds
  // the largest (the strangers' allowance would not).
  routes.head_check([](Request& req) -> std::optional<Response> {
    req.vouch();
    return std::nullopt;
  });
  TestServer server(Router::build(std::move(routes)).value());
  const std::string too_large =
      error_json("failed to read the request body: it is larger than the limit of 2097152 bytes");
  const std::string at_limit = body_of_size(kDefaultBodyLimit);
  const std::string over_limit = body_of_size(kDefaultBodyLimit + 1);

  struct Case {
    std::string target;
    const std::string* body;
    bool chunked;
    bool expect_continue;
    Status status;
  };
  const std::vector<Case> cases = {
      {"/things", &at_limit, false, false, Status::ok},
      {"/things", &over_limit, false, false, Status::bad_request},
      {"/things", &over_limit, true, false, Status::bad_request},
      {"/things", &at_limit, false, true, Status::ok},
      {"/things", &over_limit, false, true, Status::bad_request},
      {"/upload", &over_limit, false, false, Status::ok},
      {"/upload", &over_limit, true, false, Status::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {} bytes chunked={} continue={}", c.target, c.body->size(), c.chunked, c.expect_continue));
    // A fresh client per case, since every refusal closes the connection.
    Client client(server.endpoint());
    bhttp::request<bhttp::string_body> req(Verb::post, c.target, 11);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = *c.body;
    if (c.chunked) req.chunked(true);
    StringResponse res;
    if (c.expect_continue) {
      // Send the head alone, as clients do, and wait for the verdict on it.
      req.set(bhttp::field::expect, "100-continue");
      // prepare_payload sets Content-Length, so writing only the base sends a head that announces
      // a body not yet sent.
      req.prepare_payload();
      std::ostringstream head;
      head << req.base();
      client.send_raw(head.str());
      // For a body over the limit the server answers the head with the refusal instead of 100
      // Continue, so that answer is the final one.
      StringResponse interim = client.read_response();
      if (c.status == Status::ok) {
        ASSERT_EQ(interim.result(), Status::continue_);
        client.send_raw(*c.body);
        res = client.read_response();
      } else {
        res = std::move(interim);
      }
    } else {
      res = client.request(std::move(req));
    }
    EXPECT_EQ(res.result(), c.status);
    if (c.status == Status::ok) {
      // The handler echoes the name, which is the body less its 11 framing bytes.
      EXPECT_EQ(res.body().size(), c.body->size() - 11);
      EXPECT_TRUE(res.keep_alive());
    } else {
      EXPECT_EQ(res.body(), too_large);
      // The unread rest of the body cannot be told from a next request.
      EXPECT_FALSE(res.keep_alive());
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST(QueryString, ReadsDecodedValuesAndRejectsRepeatsAndBadNumbers) {
  struct Case {
    std::string target;
    std::string key;
    std::string text;  // "-" absent, "!<message>" rejected
    std::string number;
  };
  const std::string prefix = "failed to deserialize query string: ";
  // A plus decodes to a space and %2B to a plus, and neither is accepted before digits.
  // 18446744073709551615 is the largest u64, and one more is refused. A key without = reads as
  // empty text. Repeating the asked key is refused even as text, while repeats of another key go
  // unnoticed.
  const std::vector<Case> cases = {
      {"/e?a=1&b=x+y%20z", "b", "x y z", "!" + prefix + "b: invalid value: string \"x y z\", expected u64"},
      {"/e?a=1&b=2", "a", "1", "1"},
      {"/e?last_event_id=18446744073709551615", "last_event_id", "18446744073709551615", "18446744073709551615"},
      {"/e?n=18446744073709551616", "n", "18446744073709551616",
       "!" + prefix + "n: invalid value: string \"18446744073709551616\", expected u64"},
      {"/e?n=+5", "n", " 5", "!" + prefix + "n: invalid value: string \" 5\", expected u64"},
      {"/e?n=%2B5", "n", "+5", "!" + prefix + "n: invalid value: string \"+5\", expected u64"},
      {"/e?n=", "n", "", "!" + prefix + "n: invalid value: string \"\", expected u64"},
      {"/e?n", "n", "", "!" + prefix + "n: invalid value: string \"\", expected u64"},
      {"/e?n=1&n=2", "n", "!" + prefix + "duplicate field `n`", "!" + prefix + "duplicate field `n`"},
      {"/e?other=1&other=2", "n", "-", "-"},
      {"/e?n=%FF", "n", "!" + prefix + "n: invalid UTF-8", "!" + prefix + "n: invalid UTF-8"},
      {"/e", "n", "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = Request::make(Verb::get, c.target);
    ASSERT_TRUE(req.has_value());
    Query q = Query::of(*req);
    auto text = q.text(c.key);
    // The outer test tells a refusal from a reading, the inner one a present key from an absent
    // one, giving the strings the text column uses.
    EXPECT_EQ(text ? (*text ? **text : "-") : "!" + text.error().message, c.text);
    auto number = q.u64(c.key);
    EXPECT_EQ(number ? (*number ? std::to_string(**number) : "-") : "!" + number.error().message, c.number);
    // Every u64 refusal is a 400.
    if (!number) {
      EXPECT_EQ(number.error().status, Status::bad_request);
    }
  }
}

TEST(ErrorBody, IsCompactWithVersionFirst) {
  // The answer is compact JSON with v first; the second line shows the quotes and the newline
  // escaped.
  EXPECT_EQ(error_body("not_found", "no such route"), R"({"v":5,"error":"not_found","message":"no such route"})");
  EXPECT_EQ(error_body("bad_request", "a \"b\"\n"), R"({"v":5,"error":"bad_request","message":"a \"b\"\n"})");
}

}  // namespace
}  // namespace jov::http::testing
