#include "proto/read_state.h"

#include "proto/emit.h"

namespace jov::proto::read_state {

void write_json(json::Writer& w, const ViewerStateResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "user_id", x.user_id);
  emit::field(w, "states", x.states);
  emit::field_if_set(w, "agent_id", x.agent_id);
  w.end_object();
}

}  // namespace jov::proto::read_state
