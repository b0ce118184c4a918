#include "core/attachment.h"

#include <fmt/format.h>

namespace jov::core {

namespace {

// `x` as an object: its write_json_fields between braces.
template <class T>
void write_object(json::Writer& w, const T& x) {
  w.begin_object();
  write_json_fields(w, x);
  w.end_object();
}

}  // namespace

std::string AttachmentRecord::url_for(const ThreadId& thread, const AttachmentId& attachment) {
  return fmt::format("/api/threads/{}/attachments/{}", thread, attachment);
}

void write_json_fields(json::Writer& w, const AttachmentRecord& x) {
  w.key("id");
  write_json(w, x.id);
  w.key("thread_id");
  write_json(w, x.thread_id);
  w.key("message_id");
  json::write_json(w, x.message_id);
  w.key("filename");
  w.string(x.filename);
  w.key("mime");
  w.string(x.mime);
  w.key("size_bytes");
  json::write_json(w, x.size_bytes);
  w.key("storage_path");
  w.string(x.storage_path);
  w.key("url");
  w.string(x.url);
  w.key("created_at_ms");
  json::write_json(w, x.created_at_ms);
}
void write_json(json::Writer& w, const AttachmentRecord& x) { write_object(w, x); }

}  // namespace jov::core
