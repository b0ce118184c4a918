#include "core/snapshot.h"

namespace jov::core {

void write_json_fields(json::Writer& w, const WorkspaceSnapshot& s) {
  w.key("agents");
  json::write_json(w, s.agents);
  w.key("threads");
  json::write_json(w, s.threads);
  w.key("folders");
  json::write_json(w, s.folders);
  w.key("messages");
  json::write_json(w, s.messages);
  w.key("turns");
  json::write_json(w, s.turns);
  w.key("thoughts");
  json::write_json(w, s.thoughts);
  w.key("pending_permissions");
  json::write_json(w, s.pending_permissions);
  w.key("providers");
  json::write_json(w, s.providers);
}

void write_json(json::Writer& w, const WorkspaceSnapshot& s) {
  w.begin_object();
  write_json_fields(w, s);
  w.end_object();
}

}  // namespace jov::core
