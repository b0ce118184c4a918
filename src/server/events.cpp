/*
 * Serves the event stream. `events` checks the query, authenticates when required, and picks the
 * resume point from the Last-Event-ID header or the query. It then subscribes to the hub from that
 * point and returns an SSE response. That response is driven by `next_item`, which each call of
 * the source runs against one shared StreamState. `next_item` turns hub frames into SSE items:
 * publishes become "core" or "cross_bot" events with their JSON envelope, resync notices become
 * "resync" events, and a missed heartbeat deadline becomes an "hb" comment. The stream ends when
 * the subscription ends or the session is revoked.
 */
#include "server/events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/log.h"
#include "base/overloaded.h"
#include "http/extract.h"
#include "json/write.h"
#include "proto/events.h"
#include "rt/time.h"
#include "server/auth_middleware.h"

namespace jov::server::app {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The envelope of a published event as compact JSON; empty when it cannot
// be written.
std::string render_envelope(const hub::Publish& p, const proto::ids::ServerId& server_id) {
  // Alternative 0 of the event variant is a core event and alternative 1 a cross-bot event. The
  // same order picks the SSE event name below.
  std::expected<std::string, std::string> text = std::visit(
      base::Overloaded{
          [&](const core::CoreEvent& e) {
            return json::try_to_text(proto::wire::EventEnvelope{proto::kWireVersion, p.seq(), server_id, e});
          },
          [&](const core::CrossBotEvent& e) {
            return json::try_to_text(
                proto::cross_bot::CrossBotEventEnvelope{proto::kWireVersion, p.seq(), server_id, e});
          },
      },
      p.event());
  // A publish that cannot be serialized is logged. The empty string makes frame_to_sse drop it,
  // and the stream goes on.
  if (!text) {
    base::warn("event {} cannot be sent to event streams: {}", p.seq(), text.error());
    return {};
  }
  return std::move(*text);
}

// Builds the resync event's JSON. `requested_after` and `oldest_available` are written as null
// when unknown, for example oldest_available when the ring is empty.
std::string resync_payload(const hub::Resync& r) {
  json::Writer w;
  auto number_or_null = [&](const std::optional<std::uint64_t>& n) {
    if (n) {
      w.unsigned_int(*n);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("v");
  w.unsigned_int(proto::kWireVersion);
  w.key("reason");
  w.string(r.reason);
  w.key("requested_after");
  number_or_null(r.requested_after);
  w.key("oldest_available");
  number_or_null(r.oldest_available);
  w.key("next_seq");
  w.unsigned_int(r.next_seq);
  w.key("action");
  w.string("refetch_snapshot");
  w.end_object();
  return w.take();
}

// Shared by every next_item call of one stream. It holds the subscription's position and the
// heartbeat schedule between items.
struct StreamState {
  hub::Subscription subscription;
  proto::ids::ServerId server_id;
  Clock::duration heartbeat;  // zero: none
  // Deadline of the next heartbeat. It is ignored while `heartbeat` is zero.
  Clock::time_point next_beat;
  std::optional<auth::StreamRegistration> registration;  // with authentication
};

// Only a stream with a registration can be revoked. Without one this is always false.
bool revoked(const StreamState& st) { return st.registration && st.registration->revoked().is_set(); }

// The next frame, or unset as soon as the stream's session is revoked.
asio::awaitable<std::optional<std::expected<hub::HubFrame, hub::Subscription::NoFrame>>> frame_unless_revoked(
    std::shared_ptr<StreamState> st, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Races the next frame against the revocation wait. wait_for_one cancels whichever is still
  // running. `order[0]` tells which finished first.
  auto [order, frame_error, frame, revoked_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, st->subscription.next_frame_until(deadline), asio::deferred),
          asio::co_spawn(ex, st->registration->revoked().wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Revocation wins even when a frame arrived in the same instant, so nothing more is sent on a
  // revoked session.
  if (order[0] == 1 || revoked(*st)) co_return std::nullopt;
  // Exceptions from the frame coroutine are passed to the caller. The revocation side's error is
  // not examined.
  if (frame_error) std::rethrow_exception(frame_error);
  co_return std::move(frame);
}

// Loops only to skip publishes that could not be rendered. Every other path returns an item or the
// end of the stream.
asio::awaitable<std::optional<http::SseItem>> next_item(std::shared_ptr<StreamState> st) {
  for (;;) {
    // With no heartbeat the deadline is the farthest time point, so next_frame_until never reports
    // a deadline.
    const Clock::time_point deadline = st->heartbeat == Clock::duration::zero() ? Clock::time_point::max()
                                                                              : st->next_beat;
    if (revoked(*st)) co_return std::nullopt;
    // Starts as `ended` only because std::expected needs a value. Both branches below overwrite
    // it.
    std::expected<hub::HubFrame, hub::Subscription::NoFrame> frame(std::unexpect, hub::Subscription::NoFrame::ended);
    if (st->registration) {
      auto next = co_await frame_unless_revoked(st, deadline);
      if (!next) co_return std::nullopt;
      frame = std::move(*next);
    } else {
      frame = co_await st->subscription.next_frame_until(deadline);
    }
    if (frame) {
      if (auto item = frame_to_sse(*frame, st->server_id)) co_return item;
      continue;
    }
    // The only other error is the heartbeat deadline.
    if (frame.error() == hub::Subscription::NoFrame::ended) co_return std::nullopt;
    // The beat is due. next_beat is advanced through rt::next_tick before the keep-alive comment
    // is returned.
    st->next_beat = rt::next_tick(st->next_beat, Clock::now(), st->heartbeat, rt::MissedTickBehavior::delay);
    co_return http::SseItem(http::SseComment{"hb"});
  }
}

}  // namespace

// Example: " +42\t" trims to "+42", drops the sign and gives 42. "-1", "4a" and "" give nothing.
std::optional<std::uint64_t> parse_last_event_id(std::string_view header) {
  if (!http::is_visible_ascii(header)) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  while (!header.empty() && blank(header.back())) header.remove_suffix(1);
  if (header.starts_with('+')) header.remove_prefix(1);
  // Digits only, so from_chars sees no sign or other text.
  if (header.empty() || header.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
  // Catches overflow. "18446744073709551616" (2^64) gives result_out_of_range and so nothing.
  if (ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return n;
}

// Returns nothing for a publish whose envelope came out empty.
std::optional<http::SseItem> frame_to_sse(const hub::HubFrame& frame, const proto::ids::ServerId& server_id) {
  if (const auto* resync = std::get_if<hub::Resync>(&frame)) {
    return http::SseItem(http::SseEvent{std::nullopt, "resync", resync_payload(*resync)});
  }
  const hub::Publish& p = *std::get<hub::SharedPublish>(frame);
  // The text comes from the publish's `rendered`, given render_envelope bound to this server's id.
  const std::string& data = p.rendered([&](const hub::Publish& x) { return render_envelope(x, server_id); });
  if (data.empty()) return std::nullopt;
  const char* name = p.event().index() == 0 ? "core" : "cross_bot";
  // The SSE id is the sequence number. A reconnecting client sends it back as Last-Event-ID, which
  // `events` parses to resume after it.
  return http::SseItem(http::SseEvent{std::to_string(p.seq()), name, data});
}

http::SseSource sse_stream(hub::Subscription subscription, proto::ids::ServerId server_id,
                           std::chrono::steady_clock::duration heartbeat,
                           std::optional<auth::StreamRegistration> registration) {
  // The first beat falls one heartbeat after now. saturating_add keeps a huge heartbeat from
  // overflowing the time point.
  auto st = std::make_shared<StreamState>(StreamState{std::move(subscription), std::move(server_id), heartbeat,
                                                      rt::saturating_add(Clock::now(), heartbeat),
                                                      std::move(registration)});
  // Each call starts a new next_item coroutine over the same shared state.
  return [st] { return next_item(st); };
}

asio::awaitable<http::Response> events(SharedState state, const http::Request& req) {
  http::Query query = http::Query::of(req);
  // Both spellings of the query parameter are accepted. A malformed value in either one fails the
  // request.
  auto snake = query.u64("last_event_id");
  if (!snake) co_return http::text_error(snake.error());
  auto camel = query.u64("lastEventId");
  if (!camel) co_return http::text_error(camel.error());
  // With authentication off a ticket is ignored (and not used up).
  auto ticket = query.text("ticket");
  if (!ticket) co_return http::text_error(ticket.error());
  std::optional<auth::StreamRegistration> registration;
  // The registration is what lets next_item end the stream when this session is revoked.
  if (state->auth_required) {
    auto caller = state->auth->authenticate(req.headers(), *ticket);
    if (!caller) co_return auth_error(caller.error()).to_response();
    // Registered on this request's executor, where the revocation wait is later run.
    registration.emplace(state->auth->register_stream(caller->session_id, co_await asio::this_coro::executor));
  }

  std::optional<std::uint64_t> last;
  // The header takes precedence. A header that does not parse falls back to the query.
  if (auto header = req.header(std::string_view("last-event-id"))) last = parse_last_event_id(*header);
  // An optional tests true when it holds a value. So last_event_id wins when present, else
  // lastEventId, which may itself be empty.
  if (!last) last = *snake ? *snake : *camel;

  // An empty `last` subscribes from the oldest retained event (see Hub::subscribe).
  hub::Subscription sub = state->hub->subscribe(last);
  co_return http::Response::event_stream(
      sse_stream(std::move(sub), state->server_id, config::to_duration(state->heartbeat), std::move(registration)),
      http::StreamStop::drain);
}

}  // namespace jov::server::app
