/*
 * Writes attachment records to JSON from a written-only field table, and builds the route under
 * which an attachment's bytes are served.
 */
#include "core/attachment.h"

#include <fmt/format.h>

#include "json/shape.h"

namespace jov::core {

namespace {

// Written, never read: the store rebuilds the record from its columns.
constexpr json::Field<AttachmentRecord> kAttachmentRecordFields[] = {
    json::written<&AttachmentRecord::id>("id"),
    json::written<&AttachmentRecord::thread_id>("thread_id"),
    json::written<&AttachmentRecord::message_id>("message_id"),
    json::written<&AttachmentRecord::filename>("filename"),
    json::written<&AttachmentRecord::mime>("mime"),
    json::written<&AttachmentRecord::size_bytes>("size_bytes"),
    json::written<&AttachmentRecord::storage_path>("storage_path"),
    json::written<&AttachmentRecord::url>("url"),
    json::written<&AttachmentRecord::created_at_ms>("created_at_ms"),
};
constexpr json::Shape<AttachmentRecord> kAttachmentRecord{"struct AttachmentRecord", kAttachmentRecordFields};

}  // namespace

std::string AttachmentRecord::url_for(const ThreadId& thread, const AttachmentId& attachment) {
  // The two ids are inserted as they format, so thread "t1" and attachment "a9" give
  // "/api/threads/t1/attachments/a9".
  return fmt::format("/api/threads/{}/attachments/{}", thread, attachment);
}

// Writes the fields without braces, for an event that flattens the record after its tag.
void write_json_fields(json::Writer& w, const AttachmentRecord& x) { json::write_fields(w, x, kAttachmentRecord); }
void write_json(json::Writer& w, const AttachmentRecord& x) { json::write_record(w, x, kAttachmentRecord); }

}  // namespace jov::core
