#include "server/app_routes/event_stream.h"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <fmt/format.h>

#include "base/log.h"
#include "base/memory.h"
#include "base/overloaded.h"
#include "http/extract.h"
#include "json/shape.h"
#include "json/write.h"
#include "proto/events.h"
#include "rt/time.h"
#include "server/requests/caller.h"

namespace jov::server::app_routes {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Room for an event's frame, so that a large one is written in one block
// rather than copied into a twice larger block each time it outgrows its own:
// the texts that can run to megabytes (a reply's message, a delta), escaped,
// and a margin for the rest (which only makes the writer grow once more).
std::size_t frame_room(const hub::HubEvent& event) {
  constexpr std::size_t kMargin = 1024;
  const auto* core_event = std::get_if<core::CoreEvent>(&event);
  if (core_event == nullptr) return kMargin;
  if (const auto* appended = std::get_if<core::core_event::MessageAppended>(core_event)) {
    return json::detail::escaped_size_bound(appended->message.body) + kMargin;
  }
  if (const auto* delta = std::get_if<core::core_event::TurnDelta>(core_event)) {
    return json::detail::escaped_size_bound(delta->text) + kMargin;
  }
  return kMargin;
}

// The frame a stream sends, "id: {seq}\nevent: {kind}\ndata: {envelope}\n\n",
// written in one block straight from the event: nothing of the event is
// copied, and its JSON is not rendered apart from its frame. (The compact
// JSON writer never writes a line break, so the data is one line.) Empty when
// the event cannot be written.
std::string render_frame(const hub::HubEvent& event, std::uint64_t seq, const proto::ids::ServerId& server_id) {
  json::Writer w;
  w.reserve(frame_room(event));
  w.preface(fmt::format("id: {}\nevent: {}\ndata: ", seq, event.index() == 0 ? "core" : "cross_bot"));
  std::visit(base::Overloaded{
                 [&](const core::CoreEvent& e) { proto::wire::write_envelope(w, seq, server_id, e); },
                 [&](const core::CrossBotEvent& e) { proto::cross_bot::write_envelope(w, seq, server_id, e); },
             },
             event);
  if (w.failed()) {
    base::warn("event {} cannot be sent to event streams: {}", seq, w.error());
    return {};
  }
  std::string frame = w.take();
  frame += "\n\n";
  return frame;
}

// The data of a "resync" event: the stream cannot be resumed where the
// client asked, and the client refetches the snapshot.
struct ResyncBody {
  std::uint32_t v = proto::kWireVersion;
  std::string_view reason;
  std::optional<std::uint64_t> requested_after;
  std::optional<std::uint64_t> oldest_available;
  std::uint64_t next_seq = 0;
  std::string_view action = "refetch_snapshot";
};
constexpr json::Field<ResyncBody> kResyncBodyFields[] = {
    json::written<&ResyncBody::v>("v"),
    json::written<&ResyncBody::reason>("reason"),
    json::written<&ResyncBody::requested_after>("requested_after", json::Emit::null_when_unset),
    json::written<&ResyncBody::oldest_available>("oldest_available", json::Emit::null_when_unset),
    json::written<&ResyncBody::next_seq>("next_seq"),
    json::written<&ResyncBody::action>("action"),
};
constexpr json::Shape<ResyncBody> kResyncBody{"struct ResyncBody", kResyncBodyFields};
void write_json(json::Writer& w, const ResyncBody& x) { json::write_record(w, x, kResyncBody); }

std::string resync_payload(const hub::Resync& r) {
  return json::to_text(ResyncBody{.reason = r.reason,
                                  .requested_after = r.requested_after,
                                  .oldest_available = r.oldest_available,
                                  .next_seq = r.next_seq});
}

struct StreamState {
  hub::Subscription subscription;
  Clock::duration heartbeat;  // zero: none
  Clock::time_point next_beat;
  std::optional<auth::StreamRegistration> registration;  // with authentication
  std::vector<hub::HubFrame> frames;                     // kept between calls for its capacity (kKeptRoom)
};

// The frames a stream keeps room for between writes: a live event's few.
// (A replay's batches reach kMaxFramesPerWrite; that room is given back.)
constexpr std::size_t kKeptRoom = 16;

bool revoked(const StreamState& st) { return st.registration && st.registration->revoked().is_set(); }

http::SsePiece heartbeat_piece() {
  static const http::SsePiece beat = http::share_sse(http::SseItem(http::SseComment{"hb"}));
  return beat;
}

// Appends what is ready (events as the hub rendered them, by reference), or
// a heartbeat after a quiet period; false once the stream must end.
asio::awaitable<bool> next_pieces(std::shared_ptr<StreamState> st, http::SsePieces& out) {
  for (;;) {
    if (revoked(*st)) {
      st->subscription.give_back_turn();  // the one the writer handed back
      co_return false;
    }
    const Clock::time_point deadline =
        st->heartbeat == Clock::duration::zero() ? Clock::time_point::max() : st->next_beat;
    st->frames.clear();
    auto got = co_await st->subscription.next_batch_until(st->frames, deadline, kMaxFramesPerWrite, kMaxBytesPerWrite);
    if (!got) {
      // The hub's close ends the stream; so does a wait its writer cancelled
      // (the stream's end was decided: the client went, the cut, the stop),
      // as an error code: a stream's end throws nothing.
      if (got.error() != hub::Subscription::NoFrame::deadline) co_return false;
      st->next_beat = rt::next_tick(st->next_beat, Clock::now(), st->heartbeat, rt::MissedTickBehavior::delay);
      out.push_back(heartbeat_piece());
      co_return true;
    }
    for (hub::HubFrame& frame : st->frames) {
      if (auto* p = std::get_if<hub::SharedPublish>(&frame)) {
        const std::string_view wire = (*p)->wire();
        if (!wire.empty()) out.push_back(http::SsePiece{std::move(*p), wire});
      } else {
        out.push_back(http::share_sse(resync_item(std::get<hub::Resync>(frame))));
      }
    }
    base::clear_keeping_room(st->frames, kKeptRoom);
    if (!out.empty()) co_return true;
  }
}

}  // namespace

std::optional<std::uint64_t> parse_last_event_id(std::string_view header) {
  if (!http::is_visible_ascii(header)) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  while (!header.empty() && blank(header.back())) header.remove_suffix(1);
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty() || header.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
  if (ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return n;
}

http::SseItem resync_item(const hub::Resync& notice) {
  return http::SseItem(http::SseEvent{std::nullopt, "resync", resync_payload(notice)});
}

hub::Render sse_render(proto::ids::ServerId server_id) {
  return [server_id = std::move(server_id)](const hub::HubEvent& event, std::uint64_t seq) -> std::string {
    return render_frame(event, seq, server_id);
  };
}

http::SseFeed sse_feed(hub::Subscription subscription, std::chrono::steady_clock::duration heartbeat,
                       std::optional<auth::StreamRegistration> registration) {
  auto st = std::make_shared<StreamState>(StreamState{
      std::move(subscription), heartbeat, rt::saturating_add(Clock::now(), heartbeat), std::move(registration), {}});
  http::SseFeed feed;
  feed.next = [st](http::SsePieces& out) { return next_pieces(st, out); };
  // The writer holds the hub's turn while it writes what it took, and gives
  // it on to the other streams when it lets go of the token (a slow
  // client's write, its end) or hands it back as it asks for more: the
  // subscription's next wait then gives it on in the critical section of
  // its look and park.
  feed.take_turn = [st] { return st->subscription.take_turn(); };
  feed.hand_back_turn = [st](rt::Turn turn) { st->subscription.hand_back_turn(std::move(turn)); };
  if (st->registration) {
    feed.cut = st->registration->revoked();
  }
  // The hub's close (at shutdown) reaches a writer that waits for its
  // client, not only its next call of `next`.
  feed.on_close = [st](std::function<void()> closed) { return st->subscription.on_hub_close(std::move(closed)); };
  return feed;
}

http::HeadCheck stream_auth(app::SharedState state) {
  return [state](http::Request& req) -> std::optional<http::Response> {
    // With authentication off a ticket is ignored (and not used up).
    if (!state->auth_required) return std::nullopt;
    auto ticket = http::Query::of(req).text("ticket");
    if (!ticket) return http::text_error(ticket.error());
    auto caller = state->auth->authenticate(req.headers(), *ticket);
    if (!caller) return requests::auth_error(caller.error()).to_response();
    req.set_extension(std::move(*caller));
    return std::nullopt;
  };
}

asio::awaitable<http::Response> events(app::SharedState state, const http::Request& req) {
  http::Query query = http::Query::of(req);
  auto snake = query.u64("last_event_id");
  if (!snake) co_return http::text_error(snake.error());
  auto camel = query.u64("lastEventId");
  if (!camel) co_return http::text_error(camel.error());
  std::optional<auth::StreamRegistration> registration;
  if (state->auth_required) {
    // stream_auth has authenticated the caller from the head.
    const auth::Principal* caller = requests::principal_of(req);
    if (!caller) co_return requests::auth_error(auth::AuthError{}).to_response();
    registration.emplace(state->auth->register_stream(caller->session_id, co_await asio::this_coro::executor));
  }

  std::optional<std::uint64_t> last;
  if (auto header = req.header(std::string_view("last-event-id"))) last = parse_last_event_id(*header);
  if (!last) last = *snake ? *snake : *camel;

  hub::Subscription sub = state->hub->subscribe(last);
  http::SseFeed feed = sse_feed(std::move(sub), config::to_duration(state->heartbeat), std::move(registration));
  co_return http::Response::event_stream(std::move(feed), http::StreamStop::drain);
}

}  // namespace jov::server::app_routes
