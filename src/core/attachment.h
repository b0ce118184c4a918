// The records of files people attach to messages: the stored record of one
// upload (`AttachmentRecord`) and the description of one file handed to an
// agent with a turn (`ProviderAttachment`).
//
// JSON: `AttachmentRecord` is written only, as a compact object with the
// fields in declaration order, an unset message id as null (the store
// rebuilds the record from its columns). `ProviderAttachment` has no JSON
// form. The rules that check uploads and resolve stored files live in
// core/rules/attachment_rules.h.
//
// Plain values: safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ids.h"
#include "json/write.h"

namespace jov::core {

struct AttachmentRecord {
  AttachmentId id;
  ThreadId thread_id;
  std::optional<MessageId> message_id;  // unset until a message names it
  std::string filename;
  std::string mime;
  std::uint64_t size_bytes = 0;
  std::string storage_path;  // where the bytes are kept
  std::string url;           // not stored: url_for(thread_id, id) whenever the record is built
  std::uint64_t created_at_ms = 0;

  // "/api/threads/{thread}/attachments/{attachment}", both texts inserted
  // unchanged: the route that serves the file's bytes.
  static std::string url_for(const ThreadId& thread, const AttachmentId& attachment);

  friend bool operator==(const AttachmentRecord&, const AttachmentRecord&) = default;
};

// One attachment handed to an agent with a turn.
struct ProviderAttachment {
  std::string filename;
  std::string mime;
  // The stored file's absolute path, when the thread's storage root is known
  // and the stored relative path resolves under it.
  std::optional<std::string> path;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ProviderAttachment&, const ProviderAttachment&) = default;
};

// write_json writes the record as an object; write_json_fields writes its
// keys and values without the braces, for a record that stands flattened
// after an event's tag.
void write_json(json::Writer& w, const AttachmentRecord& x);
void write_json_fields(json::Writer& w, const AttachmentRecord& x);

}  // namespace jov::core
