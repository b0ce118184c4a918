/*
 * Writes FolderRecord through one field table, either as a whole object or as bare keys that
 * follow an event's tag. Every field is write-only, so no reader exists.
 */
#include "core/folder.h"

#include "json/shape.h"

namespace jov::core {

namespace {

// Written, never read: the store rebuilds the record from its columns.
constexpr json::Field<FolderRecord> kFolderRecordFields[] = {
    json::written<&FolderRecord::id>("id"),
    json::written<&FolderRecord::agent_id>("agent_id"),
    json::written<&FolderRecord::name>("name"),
    json::written<&FolderRecord::emoji>("emoji"),
    json::written<&FolderRecord::position>("position"),
};
constexpr json::Shape<FolderRecord> kFolderRecord{"struct FolderRecord", kFolderRecordFields};

}  // namespace

void write_json_fields(json::Writer& w, const FolderRecord& x) { json::write_fields(w, x, kFolderRecord); }
void write_json(json::Writer& w, const FolderRecord& x) { json::write_record(w, x, kFolderRecord); }

}  // namespace jov::core
