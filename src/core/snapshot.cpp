#include "core/snapshot.h"

#include "json/shape.h"

namespace jov::core {

namespace {

constexpr json::Field<WorkspaceSnapshot> kWorkspaceSnapshotFields[] = {
    json::written<&WorkspaceSnapshot::agents>("agents"),
    json::written<&WorkspaceSnapshot::threads>("threads"),
    json::written<&WorkspaceSnapshot::folders>("folders"),
    json::written<&WorkspaceSnapshot::messages>("messages"),
    json::written<&WorkspaceSnapshot::turns>("turns"),
    json::written<&WorkspaceSnapshot::thoughts>("thoughts"),
    json::written<&WorkspaceSnapshot::pending_permissions>("pending_permissions"),
    json::written<&WorkspaceSnapshot::providers>("providers"),
};
constexpr json::Shape<WorkspaceSnapshot> kWorkspaceSnapshot{"struct WorkspaceSnapshot", kWorkspaceSnapshotFields};

}  // namespace

void write_json_fields(json::Writer& w, const WorkspaceSnapshot& s) { json::write_fields(w, s, kWorkspaceSnapshot); }
void write_json(json::Writer& w, const WorkspaceSnapshot& s) { json::write_record(w, s, kWorkspaceSnapshot); }

}  // namespace jov::core
