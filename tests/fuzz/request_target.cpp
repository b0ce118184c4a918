/*
 * Fuzz target for the request readers, plus its seeds: plain, length-framed, chunked and pipelined
 * requests, odd transfer codings, an absolute-form target with bad escapes and repeated
 * Content-Length. A request whose head, framing, target or body is refused ends the run quietly.
 * Only a parser that reports using more bytes than it was given, or a target accepted without a
 * path, counts as a failure. A request that completes is built into an http::Request, and its body
 * is read as a command envelope.
 */
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/extract.h"
#include "http/framing.h"
#include "http/message.h"
#include "http/target.h"
#include "proto/wire.h"
#include "targets.h"

namespace jov::fuzz {
namespace {

namespace bhttp = boost::beast::http;

// Reads requests off `input` the way a connection does: head first (16 KiB
// at most), then the framing check and the target, then the body (2 MiB at
// most), then the next request on the same bytes.
void run_request(std::string_view input) {
  // Four rounds bound the work spent on one input. Each round consumes one request's bytes, so the
  // next round starts on whatever follows them.
  for (int round = 0; round < 4 && !input.empty(); ++round) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(http::kDefaultBodyLimit);
    // With eager off, put stops after the head, so the framing and target checks run before any
    // body byte is consumed.
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    check(used <= input.size(), "parser used more than it was given", input);
    if (ec || !parser.is_header_done()) return;
    input.remove_prefix(used);
    auto& msg = parser.get();
    // A result that tests true ends the run, and the body of such a request is never read.
    if (http::check_framing(msg, msg.version())) return;
    auto target = http::detail::parse_target(std::string_view(msg.target()));
    if (!target) return;
    check(!target->path.empty(), "a target without a path", input);
    // With eager on, each put takes as much body as the input holds. need_more means the input ran
    // out mid-body. A put that uses zero bytes stops the loop so it cannot spin.
    parser.eager(true);
    while (!parser.is_done() && !input.empty()) {
      used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
      if (ec == bhttp::error::need_more) break;
      if (ec) return;
      input.remove_prefix(used);
      if (used == 0) break;
    }
    if (!parser.is_done()) return;
    auto req = http::Request::make(msg.method(), std::string_view(msg.target()), http::Fields(msg), msg.body());
    // A request that Request::make rejects moves on to the next round instead of ending the run,
    // since its bytes have already been removed from the input.
    if (!req) continue;
    (void)http::json_body<proto::wire::CommandEnvelope>(*req);
  }
}

std::vector<std::string> request_seeds() {
  return {
      "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/command HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 49\r\n\r\n"
      R"({"v":5,"user_id":"","command":{"type":"refresh"}})",
      "POST /api/command HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"v\":\r\n2c\r\n5,\"user_id\":\"\",\"command\":{\"type\":\"refresh\"}}\r\n0\r\n\r\n",
      "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
      "GET /api/events?last_event_id=12 HTTP/1.0\r\nLast-Event-ID: 9\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n",
      "GET http://h:1/a%20b?q=%zz HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
  };
}

}  // namespace

const Target kRequestTarget{"request", run_request, request_seeds};

}  // namespace jov::fuzz
