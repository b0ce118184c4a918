// The snapshot load: the whole workspace read at once, in fixed orders.
//
// Providers (oldest created first), agents (insertion order), threads (by
// creation time, then insertion, each with its team members by position),
// folders (by agent, position, insertion), messages (append order, each with
// its linked attachments by creation time, then insertion), turns (by start
// time, then insertion), one thought digest per turn with stored sections
// (by turn id) and the pending permissions (insertion order). Attachments not
// linked to a loaded message appear nowhere.
//
// Runs on a connection the caller holds exclusively (the store's lock), with
// no transaction: the lock keeps every writer of the process out. Any failing
// statement, unreadable column or damaged JSON text fails the whole load with
// a Storage error (naming the column for a JSON text); no partial snapshot is
// returned.
#pragma once

#include "core/snapshot.h"
#include "core/store.h"
#include "store/sqlite.h"

namespace jov::store::sqlite {

core::StoreResult<core::WorkspaceSnapshot> load_snapshot(Connection& conn);

}  // namespace jov::store::sqlite
