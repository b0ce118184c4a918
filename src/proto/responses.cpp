/*
 * Binds each resource-route answer to a field table and writes it through json::write_record, one
 * write_json overload per type, each a single call. An entry's place in a table is its key's place
 * on the wire. An entry with no Emit flag is written every time, even when its list is empty or
 * its value is a default. Only failed builds a record rather than writing one.
 */
#include "proto/responses.h"

#include "json/shape.h"

namespace jov::proto::cross_bot {

namespace {

// Responses are written, never read.
constexpr json::Field<CrossBotAck> kCrossBotAckFields[] = {
    json::written<&CrossBotAck::v>("v"),
    json::written<&CrossBotAck::ok>("ok"),
    json::written<&CrossBotAck::user_id>("user_id"),
    json::written<&CrossBotAck::thread_id>("thread_id", json::Emit::omit_when_unset),
    json::written<&CrossBotAck::delegation_id>("delegation_id", json::Emit::omit_when_unset),
    json::written<&CrossBotAck::members>("members", json::Emit::omit_when_empty),
};
// thread_id and delegation_id drop out when unset and members when empty. A bare acknowledgement
// therefore writes three keys: v, ok (true by default) and user_id.
constexpr json::Shape<CrossBotAck> kCrossBotAck{"struct CrossBotAck", kCrossBotAckFields};

// team and state carry no Emit flag, so both keys appear in every team answer.
constexpr json::Field<TeamResponse> kTeamResponseFields[] = {
    json::written<&TeamResponse::v>("v"),
    json::written<&TeamResponse::team>("team"),
    json::written<&TeamResponse::state>("state"),
};
constexpr json::Shape<TeamResponse> kTeamResponse{"struct TeamResponse", kTeamResponseFields};

// An empty team list still writes the teams key.
constexpr json::Field<TeamListResponse> kTeamListResponseFields[] = {
    json::written<&TeamListResponse::v>("v"),
    json::written<&TeamListResponse::teams>("teams"),
};
constexpr json::Shape<TeamListResponse> kTeamListResponse{"struct TeamListResponse", kTeamListResponseFields};

// The delegation is embedded whole under one key, after v.
constexpr json::Field<DelegationResponse> kDelegationResponseFields[] = {
    json::written<&DelegationResponse::v>("v"),
    json::written<&DelegationResponse::delegation>("delegation"),
};
constexpr json::Shape<DelegationResponse> kDelegationResponse{"struct DelegationResponse", kDelegationResponseFields};

// delegations keeps the order the route supplies; nothing here sorts or filters it.
constexpr json::Field<DelegationListResponse> kDelegationListResponseFields[] = {
    json::written<&DelegationListResponse::v>("v"),
    json::written<&DelegationListResponse::delegations>("delegations"),
};
constexpr json::Shape<DelegationListResponse> kDelegationListResponse{"struct DelegationListResponse",
                                                                      kDelegationListResponseFields};

// providers is written as given, so an empty list still yields the providers key.
constexpr json::Field<ProvidersResponse> kProvidersResponseFields[] = {
    json::written<&ProvidersResponse::v>("v"),
    json::written<&ProvidersResponse::providers>("providers"),
};
constexpr json::Shape<ProvidersResponse> kProvidersResponse{"struct ProvidersResponse", kProvidersResponseFields};

// Same two-key form as the list answer, with one record under provider.
constexpr json::Field<ProviderResponse> kProviderResponseFields[] = {
    json::written<&ProviderResponse::v>("v"),
    json::written<&ProviderResponse::provider>("provider"),
};
constexpr json::Shape<ProviderResponse> kProviderResponse{"struct ProviderResponse", kProviderResponseFields};

// Four entries drop out when unset: the three agent facts and error. model_count and
// thought_level_count are written as stored, and nothing here ties model_count to the size of
// models, so the route sets both.
constexpr json::Field<ProviderCheckResponse> kProviderCheckResponseFields[] = {
    json::written<&ProviderCheckResponse::v>("v"),
    json::written<&ProviderCheckResponse::ok>("ok"),
    json::written<&ProviderCheckResponse::protocol_version>("protocol_version", json::Emit::omit_when_unset),
    json::written<&ProviderCheckResponse::agent_name>("agent_name", json::Emit::omit_when_unset),
    json::written<&ProviderCheckResponse::agent_version>("agent_version", json::Emit::omit_when_unset),
    json::written<&ProviderCheckResponse::capabilities>("capabilities"),
    json::written<&ProviderCheckResponse::model_count>("model_count"),
    json::written<&ProviderCheckResponse::thought_level_count>("thought_level_count"),
    json::written<&ProviderCheckResponse::models>("models"),
    json::written<&ProviderCheckResponse::error>("error", json::Emit::omit_when_unset),
};
constexpr json::Shape<ProviderCheckResponse> kProviderCheckResponse{"struct ProviderCheckResponse",
                                                                    kProviderCheckResponseFields};

// One embedded agent record; the agent's own writer decides how its fields, the working directory
// included, appear.
constexpr json::Field<AgentResponse> kAgentResponseFields[] = {
    json::written<&AgentResponse::v>("v"),
    json::written<&AgentResponse::agent>("agent"),
};
constexpr json::Shape<AgentResponse> kAgentResponse{"struct AgentResponse", kAgentResponseFields};

// thread_ids and team_ids are always written, so deleting an agent with no threads or teams still
// lists both keys, each empty.
constexpr json::Field<AgentDeletedResponse> kAgentDeletedResponseFields[] = {
    json::written<&AgentDeletedResponse::v>("v"),
    json::written<&AgentDeletedResponse::agent_id>("agent_id"),
    json::written<&AgentDeletedResponse::thread_ids>("thread_ids"),
    json::written<&AgentDeletedResponse::team_ids>("team_ids"),
};
constexpr json::Shape<AgentDeletedResponse> kAgentDeletedResponse{"struct AgentDeletedResponse",
                                                                  kAgentDeletedResponseFields};

// agent_id is written even when folders is empty.
constexpr json::Field<FoldersResponse> kFoldersResponseFields[] = {
    json::written<&FoldersResponse::v>("v"),
    json::written<&FoldersResponse::agent_id>("agent_id"),
    json::written<&FoldersResponse::folders>("folders"),
};
constexpr json::Shape<FoldersResponse> kFoldersResponse{"struct FoldersResponse", kFoldersResponseFields};

// All five keys are always written; folders and unfiled_thread_ids may each be empty and still
// appear.
constexpr json::Field<FolderDeletedResponse> kFolderDeletedResponseFields[] = {
    json::written<&FolderDeletedResponse::v>("v"),
    json::written<&FolderDeletedResponse::agent_id>("agent_id"),
    json::written<&FolderDeletedResponse::folder_id>("folder_id"),
    json::written<&FolderDeletedResponse::folders>("folders"),
    json::written<&FolderDeletedResponse::unfiled_thread_ids>("unfiled_thread_ids"),
};
constexpr json::Shape<FolderDeletedResponse> kFolderDeletedResponse{"struct FolderDeletedResponse",
                                                                    kFolderDeletedResponseFields};

// A single attachment record embedded under attachment.
constexpr json::Field<AttachmentResponse> kAttachmentResponseFields[] = {
    json::written<&AttachmentResponse::v>("v"),
    json::written<&AttachmentResponse::attachment>("attachment"),
};
constexpr json::Shape<AttachmentResponse> kAttachmentResponse{"struct AttachmentResponse", kAttachmentResponseFields};

// thread_id is written before attachments, so even an empty list names its thread.
constexpr json::Field<AttachmentsResponse> kAttachmentsResponseFields[] = {
    json::written<&AttachmentsResponse::v>("v"),
    json::written<&AttachmentsResponse::thread_id>("thread_id"),
    json::written<&AttachmentsResponse::attachments>("attachments"),
};
constexpr json::Shape<AttachmentsResponse> kAttachmentsResponse{"struct AttachmentsResponse",
                                                                kAttachmentsResponseFields};

}  // namespace

void write_json(json::Writer& w, const CrossBotAck& x) { json::write_record(w, x, kCrossBotAck); }

void write_json(json::Writer& w, const TeamResponse& x) { json::write_record(w, x, kTeamResponse); }

void write_json(json::Writer& w, const TeamListResponse& x) { json::write_record(w, x, kTeamListResponse); }

void write_json(json::Writer& w, const DelegationResponse& x) { json::write_record(w, x, kDelegationResponse); }

void write_json(json::Writer& w, const DelegationListResponse& x) { json::write_record(w, x, kDelegationListResponse); }

void write_json(json::Writer& w, const ProvidersResponse& x) { json::write_record(w, x, kProvidersResponse); }

void write_json(json::Writer& w, const ProviderResponse& x) { json::write_record(w, x, kProviderResponse); }

// Default-constructs the answer, so ok stays false, both counts stay 0, the lists stay empty and
// the agent facts stay unset; only error is filled. Written, that gives seven keys: v, ok,
// capabilities, model_count, thought_level_count, models and error.
ProviderCheckResponse ProviderCheckResponse::failed(std::string message) {
  ProviderCheckResponse x;
  x.error = std::move(message);
  return x;
}

// Writes whatever error holds, so a record with ok true and error set still writes both keys.
void write_json(json::Writer& w, const ProviderCheckResponse& x) { json::write_record(w, x, kProviderCheckResponse); }

void write_json(json::Writer& w, const AgentResponse& x) { json::write_record(w, x, kAgentResponse); }

void write_json(json::Writer& w, const AgentDeletedResponse& x) { json::write_record(w, x, kAgentDeletedResponse); }

void write_json(json::Writer& w, const FoldersResponse& x) { json::write_record(w, x, kFoldersResponse); }

void write_json(json::Writer& w, const FolderDeletedResponse& x) { json::write_record(w, x, kFolderDeletedResponse); }

void write_json(json::Writer& w, const AttachmentResponse& x) { json::write_record(w, x, kAttachmentResponse); }

void write_json(json::Writer& w, const AttachmentsResponse& x) { json::write_record(w, x, kAttachmentsResponse); }

}  // namespace jov::proto::cross_bot
