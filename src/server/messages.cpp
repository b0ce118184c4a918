/*
 * Turns the core rules' verdicts on a message's reply target and attachments into API error
 * answers. validate_message_target passes on resolve_reply's own status, code and text;
 * validate_attachment_targets checks the thread and count itself, loads each record from the
 * store, then lets resolve_for_send judge the list and maps each kind of its error to a status.
 */
#include "server/messages.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/overloaded.h"
#include "core/rules/replies.h"

namespace jov::server::messages {

using app::ApiErrorResponse;

std::expected<void, ApiErrorResponse> validate_message_target(const core::WorkspaceSnapshot& snapshot,
                                                              const core::ThreadId& thread,
                                                              const core::MessageId& message) {
  auto found = core::resolve_reply(snapshot.messages, thread, message);
  if (found) return {};
  const core::MessageRefError& e = found.error();
  // The status is the error's own number cast to http::Status, sent with its code and text.
  return std::unexpected(
      ApiErrorResponse::make(static_cast<http::Status>(e.http_status()), e.code(), e.to_string()));
}

std::expected<void, ApiErrorResponse> validate_attachment_targets(core::Store& store,
                                                                  const core::AttachmentLimits& limits,
                                                                  const core::WorkspaceSnapshot& snapshot,
                                                                  const core::ThreadId& thread,
                                                                  const std::vector<core::AttachmentId>& ids) {
  // An empty list passes even for a thread the snapshot lacks.
  if (ids.empty()) return {};
  bool known = std::any_of(snapshot.threads.begin(), snapshot.threads.end(),
                           [&](const core::ThreadRecord& t) { return t.id == thread; });
  if (!known) return std::unexpected(ApiErrorResponse::make(http::Status::not_found, "not_found", "no such thread"));
  // The count is checked before any store read, so 12 ids against a limit of 10 fail without a
  // load.
  if (ids.size() > limits.max_count) {
    core::AttachmentError too_many{core::AttachmentError::TooMany{ids.size(), limits.max_count}};
    return std::unexpected(ApiErrorResponse::bad_request(too_many.code(), too_many.to_string()));
  }
  std::vector<std::optional<core::AttachmentRecord>> found;
  found.reserve(ids.size());
  for (const core::AttachmentId& id : ids) {
    auto record = store.load_attachment(id);
    // The first store failure ends the check as 500, before later ids are read.
    if (!record) return std::unexpected(ApiErrorResponse::internal(record.error().to_string()));
    found.push_back(std::move(*record));
  }
  // found lines up with ids index by index.
  auto resolved = core::resolve_for_send(found, ids, thread);
  if (resolved) return {};
  const core::AttachmentRefError& e = resolved.error();
  // Each reference error kind gets its status: 404 unknown, 409 already sent, 400 wrong thread or
  // duplicate.
  http::Status status = std::visit(
      base::Overloaded{
          [](const core::AttachmentRefError::Unknown&) { return http::Status::not_found; },
          [](const core::AttachmentRefError::WrongThread&) { return http::Status::bad_request; },
          [](const core::AttachmentRefError::AlreadySent&) { return http::Status::conflict; },
          [](const core::AttachmentRefError::Duplicate&) { return http::Status::bad_request; },
      },
      e.value);
  return std::unexpected(ApiErrorResponse::make(status, e.code(), e.to_string()));
}

}  // namespace jov::server::messages
