// The snapshot written one record at a time.
//
// `SnapshotStream` writes a `WorkspaceSnapshot` object with the bytes
// write_json gives for the whole value, so that a reader of rows can render
// the workspace without holding it. `SnapshotSource` is what a store offers
// when it can: the whole workspace written from its rows.
#pragma once

#include <expected>

#include "core/agent.h"
#include "core/error.h"
#include "core/folder.h"
#include "core/provider_record.h"
#include "core/thoughts.h"
#include "core/thread.h"
#include "core/turn.h"
#include "json/write.h"

namespace jov::core {

// Records go in the object's key order: agents, threads, folders, messages,
// turns, thoughts, pending permissions, providers; a list is opened by its
// first record (or by a later list, or by `finish`, empty). A record of a
// list already closed is a programming error (asserted). `finish` closes the
// object; without it the text is not a whole document.
//
// Not thread-safe; borrows the writer, which must outlive it.
class SnapshotStream {
 public:
  explicit SnapshotStream(json::Writer& w);
  SnapshotStream(const SnapshotStream&) = delete;
  SnapshotStream& operator=(const SnapshotStream&) = delete;

  void write(const AgentRecord& r);
  void write(const ThreadRecord& r);
  void write(const FolderRecord& r);
  void write(const MessageRecord& r);
  void write(const TurnRecord& r);
  void write(const ThoughtDigest& r);
  void write(const PermissionRecord& r);
  void write(const ProviderRecord& r);
  void finish();

 private:
  // Closes the lists before `list` and opens it (indexes in key order).
  void open(int list);

  json::Writer& w_;
  int current_ = -1;
};

// A store that writes the whole workspace straight from its rows.
//
// Thread-safety and failure as the store's own operations: callable from
// any thread; a failure is a Storage error, and what was written by then is
// not a whole document and must be dropped.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The workspace written into `w` as the JSON object of a
  // `WorkspaceSnapshot`: the bytes write_json gives for the store's
  // load_snapshot() value, read in one transaction, with no list of records
  // held.
  virtual std::expected<void, CoreError> write_snapshot(json::Writer& w) = 0;
};

}  // namespace jov::core
