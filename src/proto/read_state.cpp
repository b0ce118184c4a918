/*
 * Writes the viewer read-state answer: write_json hands the record and this file's table to
 * json::write_record, which writes the keys in table order.
 */
#include "proto/read_state.h"

#include "json/shape.h"

namespace jov::proto::read_state {

namespace {

// Responses are written, never read.
constexpr json::Field<ViewerStateResponse> kViewerStateResponseFields[] = {
    json::written<&ViewerStateResponse::v>("v"),
    json::written<&ViewerStateResponse::user_id>("user_id"),
    json::written<&ViewerStateResponse::states>("states"),
    json::written<&ViewerStateResponse::agent_id>("agent_id", json::Emit::omit_when_unset),
};
// agent_id is the one entry marked omit_when_unset, so an answer without an agent carries three
// keys: v, user_id and states.
constexpr json::Shape<ViewerStateResponse> kViewerStateResponse{"struct ViewerStateResponse",
                                                                kViewerStateResponseFields};

}  // namespace

void write_json(json::Writer& w, const ViewerStateResponse& x) { json::write_record(w, x, kViewerStateResponse); }

}  // namespace jov::proto::read_state
