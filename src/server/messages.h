// The checks of a person's message before it is handed to the coordinator:
// the message it replies to, and the attachments it names. Used by POST
// /api/command and the team-message and thread routes.
//
// Each returns success or the error answer to send. The store is read only
// for the attachment records; calls are synchronous. Thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "core/rules/attachment_rules.h"
#include "core/ids.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "server/api_error.h"

namespace jov::server::messages {

// The message must be in the thread: 400 "message_wrong_thread" when it is
// only in other threads, 404 "unknown_message" when no message has the id.
std::expected<void, app::ApiErrorResponse> validate_message_target(const core::WorkspaceSnapshot& snapshot,
                                                                   const core::ThreadId& thread,
                                                                   const core::MessageId& message);

// Nothing to check for no ids. Otherwise, in order: the thread must be in the
// snapshot (404 "not_found" "no such thread"); at most the per-message limit
// of ids (400 "too_many_attachments"); each id's stored record, read in list
// order (500 "internal" on a store failure); then each id in order must not
// repeat an earlier one (400 "duplicate_attachment"), must exist (404
// "unknown_attachment"), belong to the thread (400
// "attachment_wrong_thread") and not be linked to a message yet (409
// "attachment_already_sent").
std::expected<void, app::ApiErrorResponse> validate_attachment_targets(core::Store& store,
                                                                       const core::AttachmentLimits& limits,
                                                                       const core::WorkspaceSnapshot& snapshot,
                                                                       const core::ThreadId& thread,
                                                                       const std::vector<core::AttachmentId>& ids);

}  // namespace jov::server::messages
