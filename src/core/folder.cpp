#include "core/folder.h"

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

void write_json_fields(json::Writer& w, const FolderRecord& x) {
  w.key("id");
  write_json(w, x.id);
  w.key("agent_id");
  write_json(w, x.agent_id);
  w.key("name");
  w.string(x.name);
  w.key("emoji");
  json::write_json(w, x.emoji);
  w.key("position");
  json::write_json(w, x.position);
}
void write_json(json::Writer& w, const FolderRecord& x) { write_object(w, x); }

}  // namespace jov::core
