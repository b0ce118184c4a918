// The checks of a person's message before it is handed to the coordinator:
// the message it replies to, and the attachments it names. Used by POST
// /api/command and the team-message and thread routes.
//
// Each reads only the records it checks (the one message, the thread's
// existence, each attachment), never the whole workspace, and returns
// success or the error answer to send (500 "internal" with the store error's
// text when a read fails). Calls are synchronous. Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "core/rules/attachment_rules.h"
#include "core/ids.h"
#include "core/store.h"
#include "core/thread.h"
#include "server/api_error.h"

namespace jov::server::requests {

// The stored message with that id must be in the thread: 400
// "message_wrong_thread" when it is in another thread, 404 "unknown_message"
// when no message has the id.
std::expected<void, ApiErrorResponse> validate_message_target(core::Store& store, const core::ThreadId& thread,
                                                                   const core::MessageId& message);

// The same judgement on a message already read (none: not stored).
std::expected<void, ApiErrorResponse> check_message_target(const std::optional<core::MessageRecord>& found,
                                                                const core::ThreadId& thread,
                                                                const core::MessageId& message);

// Nothing to check for no ids. Otherwise, in order: the thread must exist
// (`thread_known`, else 404 "not_found" "no such thread"); at most the
// per-message limit of ids (400 "too_many_attachments"); each id's stored
// record, read in list order; then each id in order must not repeat an
// earlier one (400 "duplicate_attachment"), must exist (404
// "unknown_attachment"), belong to the thread (400 "attachment_wrong_thread")
// and not be linked to a message yet (409 "attachment_already_sent").
std::expected<void, ApiErrorResponse> validate_attachment_targets(core::Store& store,
                                                                       const core::AttachmentLimits& limits,
                                                                       bool thread_known, const core::ThreadId& thread,
                                                                       const std::vector<core::AttachmentId>& ids);

// The same, learning whether the thread exists from the store (read only
// when there are ids).
std::expected<void, ApiErrorResponse> validate_attachment_targets(core::Store& store,
                                                                       const core::AttachmentLimits& limits,
                                                                       const core::ThreadId& thread,
                                                                       const std::vector<core::AttachmentId>& ids);

}  // namespace jov::server::requests
