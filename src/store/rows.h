// Row routines that several store operations share: reading providers,
// folders, attachments and viewer states from their rows, and writing a
// thread with its members, a folder and a viewer state, and deleting every
// row of a thread.
//
// Each routine works on a connection the caller holds exclusively (the
// store's lock) and, for the writes, inside the caller's transaction when
// there is one; it returns its result or a Storage error and stops at the
// first failing statement. A read that fails returns no partial list.
#pragma once

#include <vector>

#include "core/attachment.h"
#include "core/folder.h"
#include "core/ids.h"
#include "core/provider_record.h"
#include "core/read_state.h"
#include "core/store.h"
#include "core/thread.h"
#include "core/turn.h"
#include "store/query.h"
#include "store/sqlite.h"

namespace jov::store::sqlite {

// Every provider, oldest created first, ties in insertion order.
core::StoreResult<std::vector<core::ProviderRecord>> load_provider_rows(Connection& conn);
// Every folder of every agent, by agent id, then position, then insertion.
core::StoreResult<std::vector<core::FolderRecord>> load_folders(Connection& conn);
// Every attachment, by creation time, then insertion.
core::StoreResult<std::vector<core::AttachmentRecord>> load_all_attachments(Connection& conn);

// The attachment in the current row of a statement selecting, in this order,
// "id, thread_id, message_id, filename, mime, size_bytes, storage_path,
// created_at_ms"; its url is built from the two ids.
core::StoreResult<core::AttachmentRecord> attachment_from_row(const Statement& stmt);
// The viewer state in the current row of a statement selecting, in this
// order, "user_id, thread_id, last_read_message_id, marked_unread,
// snoozed_until": a non-zero marked_unread is true, a negative snoozed_until
// reads as 0.
core::StoreResult<core::ViewerThreadState> viewer_state_from_row(const Statement& stmt);

// Upserts the folder by id; the creation time is set (to now) by the first
// save only.
Status upsert_folder(Connection& conn, const core::FolderRecord& folder);
// Upserts the thread row (keeping its first created_at_ms) and replaces its
// team members by the record's list.
Status save_thread_rows(Connection& conn, const core::ThreadRecord& thread);
// Deletes every row that belongs to the thread (members, attachments,
// messages, turns, permissions, attributions, delivery cursors, thoughts,
// team batch, viewer states, folder memberships) and then the thread.
// Delegations and their events stay.
Status delete_thread_rows(Connection& conn, const core::ThreadId& thread);
// Upserts the state keyed by (user, thread), replacing all three values.
Status save_viewer_state_conn(Connection& conn, const core::ViewerThreadState& state);

}  // namespace jov::store::sqlite
