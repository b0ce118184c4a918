/*
 * Turns the core reply and attachment rules into HTTP answers for an incoming message. The
 * store-reading entry points load only the records in question, pass them to core::resolve_reply
 * or core::resolve_for_send, and convert the rule error into an ApiErrorResponse. A failed store
 * read becomes 500 "internal" before any rule runs. The attachment overload without `thread_known`
 * first asks the store whether the thread exists, then delegates to the overload that takes it.
 */
#include "server/requests/message_checks.h"

#include <fmt/format.h>

#include "base/overloaded.h"
#include "core/rules/replies.h"

namespace jov::server::requests {


std::expected<void, ApiErrorResponse> check_message_target(const std::optional<core::MessageRecord>& found,
                                                           const core::ThreadId& thread,
                                                           const core::MessageId& message) {
  // Message ids are unique, so the one stored message decides.
  std::vector<core::MessageRecord> candidates;
  // The list holds at most one candidate: an absent message leaves it empty, and resolve_reply
  // decides what that means.
  if (found) candidates.push_back(*found);
  auto resolved = core::resolve_reply(candidates, thread, message);
  if (resolved) return {};
  const core::MessageRefError& e = resolved.error();
  // The status, code and text all come from the rule error itself, so this function holds no
  // status mapping of its own.
  return std::unexpected(ApiErrorResponse::make(static_cast<http::Status>(e.http_status()), e.code(), e.to_string()));
}

std::expected<void, ApiErrorResponse> validate_message_target(core::Store& store, const core::ThreadId& thread,
                                                              const core::MessageId& message) {
  auto found = store.load_message(message);
  // A failed read answers 500 here, which differs from a successful read that finds no message;
  // that case goes on to the rule check.
  if (!found) return std::unexpected(ApiErrorResponse::internal(found.error().to_string()));
  return check_message_target(*found, thread, message);
}

std::expected<void, ApiErrorResponse> validate_attachment_targets(core::Store& store,
                                                                  const core::AttachmentLimits& limits,
                                                                  bool thread_known, const core::ThreadId& thread,
                                                                  const std::vector<core::AttachmentId>& ids) {
  // No ids means no store reads at all, and so no 404 even for a thread that does not exist.
  if (ids.empty()) return {};
  if (!thread_known) {
    return std::unexpected(ApiErrorResponse::make(http::Status::not_found, "not_found", "no such thread"));
  }
  // The count limit is checked before any attachment is loaded, so an oversized list costs no
  // reads; e.g. 7 ids against max_count 5 answers 400 at once.
  if (ids.size() > limits.max_count) {
    core::AttachmentError too_many{core::AttachmentError::TooMany{ids.size(), limits.max_count}};
    return std::unexpected(ApiErrorResponse::bad_request(too_many.code(), too_many.to_string()));
  }
  std::vector<std::optional<core::AttachmentRecord>> found;
  found.reserve(ids.size());
  for (const core::AttachmentId& id : ids) {
    auto record = store.load_attachment(id);
    if (!record) return std::unexpected(ApiErrorResponse::internal(record.error().to_string()));
    // `found` stays parallel to `ids`: entry i is the record, or none, read for ids[i], and both
    // vectors go to resolve_for_send together.
    found.push_back(std::move(*record));
  }
  auto resolved = core::resolve_for_send(found, ids, thread);
  if (resolved) return {};
  const core::AttachmentRefError& e = resolved.error();
  // Each attachment error kind maps to its own status: unknown is 404, already sent is 409, and
  // wrong thread and duplicate are 400.
  http::Status status =
      std::visit(base::Overloaded{
                     [](const core::AttachmentRefError::Unknown&) { return http::Status::not_found; },
                     [](const core::AttachmentRefError::WrongThread&) { return http::Status::bad_request; },
                     [](const core::AttachmentRefError::AlreadySent&) { return http::Status::conflict; },
                     [](const core::AttachmentRefError::Duplicate&) { return http::Status::bad_request; },
                 },
                 e.value);
  return std::unexpected(ApiErrorResponse::make(status, e.code(), e.to_string()));
}

std::expected<void, ApiErrorResponse> validate_attachment_targets(core::Store& store,
                                                                  const core::AttachmentLimits& limits,
                                                                  const core::ThreadId& thread,
                                                                  const std::vector<core::AttachmentId>& ids) {
  if (ids.empty()) return {};
  // The scope read returns an optional: empty means there is no such thread, which becomes
  // `thread_known` false and the 404 in the overload above.
  auto scope = store.thread_scope(thread);
  if (!scope) return std::unexpected(ApiErrorResponse::internal(scope.error().to_string()));
  return validate_attachment_targets(store, limits, scope->has_value(), thread, ids);
}

}  // namespace jov::server::requests
