/*
 * Binds QueuedResponder and TeamBatchState to their JSON form by declaring each as an ordered
 * table of keyed fields, which the shared record reader and writer walk. Reading goes through
 * read_record and writing through write_record, and both use the same table, so what is written
 * reads back into equal values.
 */
#include "core/team_batch.h"

#include "json/shape.h"

namespace jov::core {

namespace {

// The entry order here is the key order written.
constexpr json::Field<QueuedResponder> kResponderFields[] = {
    json::required<&QueuedResponder::agent_id>("agent_id"),
    json::required<&QueuedResponder::hop>("hop"),
};
constexpr json::Shape<QueuedResponder> kResponder{"struct QueuedResponder", kResponderFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, QueuedResponder& out) {
  return json::read_record(r, v, out, kResponder);
}
void write_json(json::Writer& w, const QueuedResponder& x) { json::write_record(w, x, kResponder); }

namespace {

constexpr json::Field<TeamBatchState> kBatchFields[] = {
    json::required<&TeamBatchState::thread_id>("thread_id"),
    json::required<&TeamBatchState::responders>("responders"),
    json::required<&TeamBatchState::spoken>("spoken"),
    json::required<&TeamBatchState::queued>("queued"),
    json::optional<&TeamBatchState::origin>("origin"),
    json::required<&TeamBatchState::updated_at_ms>("updated_at_ms"),
};
constexpr json::Shape<TeamBatchState> kBatch{"struct TeamBatchState", kBatchFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, TeamBatchState& out) { return json::read_record(r, v, out, kBatch); }
void write_json(json::Writer& w, const TeamBatchState& x) { json::write_record(w, x, kBatch); }

}  // namespace jov::core
