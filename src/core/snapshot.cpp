/*
 * Writes a workspace snapshot as one JSON object, either whole through the shape table or one
 * record at a time through SnapshotStream. The stream takes its key names from the same field
 * table, so both paths give the same keys in the same order. The constructor opens the object,
 * each write overload opens its list by a fixed index, and finish writes any remaining lists and
 * closes the object.
 */
#include "core/snapshot.h"

#include <cassert>
#include <iterator>

#include "core/snapshot_stream.h"
#include "json/shape.h"

namespace jov::core {

namespace {

// The order here is the key order of the written object, and SnapshotStream indexes into it, so
// reordering entries changes both outputs.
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

SnapshotStream::SnapshotStream(json::Writer& w) : w_(w) { w_.begin_object(); }

// current_ starts at -1, so the first call closes nothing. From -1, open(2) writes "agents": [],
// "threads": [] and leaves "folders" open. open(2) again writes nothing, so records of one list
// share its array.
void SnapshotStream::open(int list) {
  assert(list >= current_ && "snapshot records out of key order");
  while (current_ < list) {
    if (current_ >= 0) w_.end_array();
    ++current_;
    w_.key(kWorkspaceSnapshotFields[current_].name);
    w_.begin_array();
  }
}

// The indexes follow kWorkspaceSnapshotFields.
static_assert(std::size(kWorkspaceSnapshotFields) == 8);
// Ties the literal indexes in the write overloads to these names; a reordered table fails to
// compile instead of writing records under the wrong key.
static_assert(kWorkspaceSnapshotFields[0].name == "agents" && kWorkspaceSnapshotFields[1].name == "threads" &&
              kWorkspaceSnapshotFields[2].name == "folders" && kWorkspaceSnapshotFields[3].name == "messages" &&
              kWorkspaceSnapshotFields[4].name == "turns" && kWorkspaceSnapshotFields[5].name == "thoughts" &&
              kWorkspaceSnapshotFields[6].name == "pending_permissions" &&
              kWorkspaceSnapshotFields[7].name == "providers");

void SnapshotStream::write(const AgentRecord& r) {
  open(0);
  write_json(w_, r);
}
void SnapshotStream::write(const ThreadRecord& r) {
  open(1);
  write_json(w_, r);
}
void SnapshotStream::write(const FolderRecord& r) {
  open(2);
  write_json(w_, r);
}
void SnapshotStream::write(const MessageRecord& r) {
  open(3);
  write_json(w_, r);
}
void SnapshotStream::write(const TurnRecord& r) {
  open(4);
  write_json(w_, r);
}
void SnapshotStream::write(const ThoughtDigest& r) {
  open(5);
  write_json(w_, r);
}
void SnapshotStream::write(const PermissionRecord& r) {
  open(6);
  write_json(w_, r);
}
void SnapshotStream::write(const ProviderRecord& r) {
  open(7);
  write_json(w_, r);
}

void SnapshotStream::finish() {
  // Opens every list not yet reached, so each of the eight keys appears, [] when empty, and the
  // last one is the array left to close.
  open(static_cast<int>(std::size(kWorkspaceSnapshotFields)) - 1);
  w_.end_array();
  w_.end_object();
}

}  // namespace jov::core
