/*
 * Binds each team, thread, member and agent request body to a constexpr field table and reads it
 * with one json::read_record call, so all the reading rules live in these tables. The order of
 * entries is the order of the array form. Required entries refuse absence. Optional entries, each
 * marked leavable here, are unset when absent or null. Defaulted entries back the ThreeWay patch
 * fields.
 */
#include "proto/team_requests.h"

#include "json/shape.h"

namespace jov::proto::cross_bot {

namespace {

// Both entries are required, so the array form must list title and then members; an object missing
// either is refused once the whole object has been read.
constexpr json::Field<CreateTeamRequest> kCreateTeamFields[] = {
    json::required<&CreateTeamRequest::title>("title"),
    json::required<&CreateTeamRequest::members>("members"),
};
// The quoted name is what refusals cite, for example "struct CreateTeamRequest with 2 elements"
// for a short array.
constexpr json::Shape<CreateTeamRequest> kCreateTeam{"struct CreateTeamRequest", kCreateTeamFields};

// Every entry is optional, so an empty object or an empty array reads as a request that changes
// nothing.
constexpr json::Field<UpdateTeamRequest> kUpdateTeamFields[] = {
    json::optional<&UpdateTeamRequest::title>("title").leavable(),
    json::optional<&UpdateTeamRequest::default_responder>("default_responder").leavable(),
};
constexpr json::Shape<UpdateTeamRequest> kUpdateTeam{"struct UpdateTeamRequest", kUpdateTeamFields};

// Optional entries precede the defaulted patch entries, and the array may stop early: a
// three-element array sets title, description and pinned, leaves archived unset and keeps all
// three patch fields.
constexpr json::Field<UpdateThreadRequest> kUpdateThreadFields[] = {
    json::optional<&UpdateThreadRequest::title>("title").leavable(),
    json::optional<&UpdateThreadRequest::description>("description").leavable(),
    json::optional<&UpdateThreadRequest::pinned>("pinned").leavable(),
    json::optional<&UpdateThreadRequest::archived>("archived").leavable(),
    json::defaulted<&UpdateThreadRequest::folder_id>("folder_id"),
    json::defaulted<&UpdateThreadRequest::link_url>("link_url"),
    json::defaulted<&UpdateThreadRequest::pinned_message_id>("pinned_message_id"),
};
constexpr json::Shape<UpdateThreadRequest> kUpdateThread{"struct UpdateThreadRequest", kUpdateThreadFields};

// With a single required entry, an object without agent_id or an empty array is refused.
constexpr json::Field<AddMemberRequest> kAddMemberFields[] = {
    json::required<&AddMemberRequest::agent_id>("agent_id"),
};
constexpr json::Shape<AddMemberRequest> kAddMember{"struct AddMemberRequest", kAddMemberFields};

// All four entries are optional, so a PATCH may change any subset; a null config means no change
// to the configuration, not a cleared one.
constexpr json::Field<UpdateAgentRequest> kUpdateAgentFields[] = {
    json::optional<&UpdateAgentRequest::name>("name").leavable(),
    json::optional<&UpdateAgentRequest::pinned>("pinned").leavable(),
    json::optional<&UpdateAgentRequest::archived>("archived").leavable(),
    json::optional<&UpdateAgentRequest::config>("config").leavable(),
};
constexpr json::Shape<UpdateAgentRequest> kUpdateAgent{"struct UpdateAgentRequest", kUpdateAgentFields};

}  // namespace

// Each overload hands the reader, the value and its table straight to read_record and returns that
// call's result.
bool read_json(json::Reader& r, json::Value& v, CreateTeamRequest& out) {
  return json::read_record(r, v, out, kCreateTeam);
}
bool read_json(json::Reader& r, json::Value& v, UpdateTeamRequest& out) {
  return json::read_record(r, v, out, kUpdateTeam);
}
bool read_json(json::Reader& r, json::Value& v, UpdateThreadRequest& out) {
  return json::read_record(r, v, out, kUpdateThread);
}
bool read_json(json::Reader& r, json::Value& v, AddMemberRequest& out) {
  return json::read_record(r, v, out, kAddMember);
}
bool read_json(json::Reader& r, json::Value& v, UpdateAgentRequest& out) {
  return json::read_record(r, v, out, kUpdateAgent);
}

}  // namespace jov::proto::cross_bot
