/*
 * Streams the workspace into a JSON writer through a SnapshotStream instead of building a
 * WorkspaceSnapshot, reusing the statements and row readers of the snapshot load. Agents, threads,
 * messages and turns are written row by row as their statements step. Folders, thought digests,
 * pending permissions and providers are loaded as lists first, and attachments are held in a map
 * while messages stream. Records go out as agents, threads, folders, messages, turns, thoughts,
 * permissions, then providers. The first failing statement or row stops the write, and finish is
 * called only after all eight parts succeed.
 */
#include "store/snapshot_write.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/snapshot_stream.h"
#include "store/query.h"
#include "store/rows.h"
#include "store/snapshot_load.h"

namespace jov::store::sqlite {

namespace {

// Steps `stmt` to its end, handing each row's record (from `from_row`) to
// `use`; the first failure stops it.
template <class F, class U>
core::StoreResult<void> each_row(Statement& stmt, F&& from_row, U&& use) {
  // Success comes only when next_row reports no more rows; a record reaches use only after
  // from_row succeeded.
  for (;;) {
    auto more = next_row(stmt);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto record = from_row(stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    use(std::move(*record));
  }
}

// The ids of the threads with at least one team member: the others need no
// member query of their own.
core::StoreResult<std::unordered_set<std::string>> threads_with_members(Connection& conn) {
  // DISTINCT yields each thread id once, however many members it has.
  auto stmt = statement(conn, "SELECT DISTINCT thread_id FROM team_members");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::unordered_set<std::string> out;
  auto done = each_row(
      *stmt,
      [](const Statement& s) -> core::StoreResult<std::string> {
        Row row(s);
        auto id = row.get<std::string>(0);
        if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
        return id;
      },
      [&out](std::string id) { out.insert(std::move(id)); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

core::StoreResult<void> write_threads(Connection& conn, core::SnapshotStream& out) {
  // One query for the thread ids that have members replaces a member query for every memberless
  // thread.
  auto with_members = threads_with_members(conn);
  if (!with_members) return std::unexpected(std::move(with_members.error()));
  auto stmt = statement(conn, kThreadsInOrder);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  core::StoreResult<void> members_read;
  // use cannot return an error through each_row, so the first member failure is kept in
  // members_read and later rows are stepped but neither queried nor written. A statement failure
  // from each_row takes precedence over it.
  auto done = each_row(*stmt, thread_fields_from_row, [&](core::ThreadRecord thread) {
    if (!members_read) return;
    if (with_members->contains(thread.id.str())) {
      auto members = load_members(conn, thread.id);
      if (!members) {
        members_read = std::unexpected(std::move(members.error()));
        return;
      }
      thread.members = std::move(*members);
    }
    out.write(thread);
  });
  if (!done) return done;
  return members_read;
}

// Each message's linked attachments in their loaded order (creation time,
// then insertion), by message id.
core::StoreResult<std::unordered_map<std::string, std::vector<core::AttachmentRecord>>> attachments_by_message(
    Connection& conn) {
  // Every attachment is loaded into memory up front; those without a message id stay out of the
  // map.
  auto all = load_all_attachments(conn);
  if (!all) return std::unexpected(std::move(all.error()));
  std::unordered_map<std::string, std::vector<core::AttachmentRecord>> by_message;
  for (core::AttachmentRecord& a : *all) {
    if (a.message_id) by_message[a.message_id->str()].push_back(std::move(a));
  }
  return by_message;
}

core::StoreResult<void> write_messages(Connection& conn, core::SnapshotStream& out) {
  auto attachments = attachments_by_message(conn);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  auto stmt = statement(conn, kMessagesInOrder);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  AuthorCache authors;
  return each_row(
      *stmt, [&authors](const Statement& s) { return message_with_author(s, authors.decode_column(s, 3)); },
      [&](core::MessageRecord message) {
        // The empty check skips hashing the id when no attachment is left; erasing a used entry
        // keeps the map shrinking as messages pass.
        if (!attachments->empty()) {
          if (auto found = attachments->find(message.id.str()); found != attachments->end()) {
            message.attachments = std::move(found->second);
            attachments->erase(found);
          }
        }
        out.write(message);
      });
}

// Writes an already loaded list in its stored order.
template <class T>
void write_all(core::SnapshotStream& out, const std::vector<T>& records) {
  for (const T& r : records) out.write(r);
}

}  // namespace

core::StoreResult<void> write_snapshot(Connection& conn, json::Writer& w) {
  core::SnapshotStream out(w);
  // The generic lambda lets one writer serve both agents and turns.
  auto write_one = [&out](const auto& record) { out.write(record); };

  auto agents = statement(conn, kAgentsInOrder);
  if (!agents) return std::unexpected(std::move(agents.error()));
  if (auto done = each_row(*agents, agent_from_row, write_one); !done) return done;

  if (auto done = write_threads(conn, out); !done) return done;

  auto folders = load_folders(conn);
  if (!folders) return std::unexpected(std::move(folders.error()));
  write_all(out, *folders);

  if (auto done = write_messages(conn, out); !done) return done;

  auto turns = statement(conn, kTurnsInOrder);
  if (!turns) return std::unexpected(std::move(turns.error()));
  if (auto done = each_row(*turns, turn_from_row, write_one); !done) return done;

  auto thoughts = load_thought_digests(conn);
  if (!thoughts) return std::unexpected(std::move(thoughts.error()));
  write_all(out, *thoughts);

  auto permissions = load_pending_permissions(conn);
  if (!permissions) return std::unexpected(std::move(permissions.error()));
  write_all(out, *permissions);

  // Providers are written last here, though load_snapshot reads them first.
  auto providers = load_provider_rows(conn);
  if (!providers) return std::unexpected(std::move(providers.error()));
  write_all(out, *providers);

  out.finish();
  return {};
}

}  // namespace jov::store::sqlite
