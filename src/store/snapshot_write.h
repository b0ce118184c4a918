// The snapshot rendered straight from its rows.
//
// `write_snapshot` writes the whole workspace as the JSON object of a
// `core::WorkspaceSnapshot`, byte for byte what write_json gives for
// load_snapshot()'s value, but one row at a time: each record is read,
// written and let go before the next, so a snapshot costs the text it
// sends and not the records besides. Only the small lists are held whole
// while it runs (providers, folders, the thought digests, the pending
// permissions, the message attachments by message and the ids of the
// threads that have team members).
//
// Runs on a connection the caller holds exclusively, inside the caller's
// read transaction, so every list comes from one state of the file. A
// failing statement, unreadable column or damaged JSON text stops it with a
// Storage error; what it wrote by then is not a whole document and must be
// dropped.
#pragma once

#include "core/store.h"
#include "json/write.h"
#include "store/sqlite.h"

namespace jov::store::sqlite {

core::StoreResult<void> write_snapshot(Connection& conn, json::Writer& w);

}  // namespace jov::store::sqlite
