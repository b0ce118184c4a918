/*
 * Renders event-stream items to their wire text, wraps one rendering in a shared piece that any
 * number of streams can send, and adapts a one-item-at-a-time source into a feed.
 */
#include "http/sse.h"

#include <boost/asio/use_awaitable.hpp>

namespace jov::http {
namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  for (char c : value) {
    // Line breaks are removed, not replaced: "a\nb" becomes "ab".
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  out.push_back('\n');
}

// One `name: line` per line of `value`; an empty value still gives one line.
void append_lines(std::string& out, std::string_view name, std::string_view value) {
  for (;;) {
    // For example, "a\r\nb\nc" gives "data: a", "data: b" and "data: c". A trailing break adds an
    // empty "data: " line.
    std::size_t end = value.find_first_of("\r\n");
    out.append(name);
    out.append(": ");
    out.append(value.substr(0, end));
    out.push_back('\n');
    if (end == std::string_view::npos) return;
    // A CRLF counts as one break, so "\r\r" is two breaks but "\r\n" is one.
    std::size_t skip = value.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    value.remove_prefix(end + skip);
  }
}

}  // namespace

std::string render_sse(const SseItem& item) {
  std::string out;
  if (const auto* event = std::get_if<SseEvent>(&item)) {
    out.reserve(event->data.size() + 64);
    if (event->id) append_field(out, "id", *event->id);
    if (event->event) append_field(out, "event", *event->event);
    append_lines(out, "data", event->data);
  } else {
    // An empty name turns each line into ": text", a comment line.
    append_lines(out, "", std::get<SseComment>(item).text);
  }
  out.push_back('\n');
  return out;
}

SsePiece share_sse(const SseItem& item) {
  auto text = std::make_shared<const std::string>(render_sse(item));
  // The view points into the shared const string, whose buffer never moves while `owner` keeps it
  // alive.
  std::string_view view = *text;
  return SsePiece{std::move(text), view};
}

SseFeed feed_of(SseSource source) {
  SseFeed feed;
  feed.next = [source = std::move(source)](SsePieces& out) -> boost::asio::awaitable<bool> {
    std::optional<SseItem> item = co_await source();
    // A source that gives no item ends the stream.
    if (!item) co_return false;
    out.push_back(share_sse(*item));
    co_return true;
  };
  return feed;
}

}  // namespace jov::http
