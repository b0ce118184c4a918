#include "proto/responses.h"

#include "proto/emit.h"

namespace jov::proto::cross_bot {

void write_json(json::Writer& w, const CrossBotAck& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "ok", x.ok);
  emit::field(w, "user_id", x.user_id);
  emit::field_if_set(w, "thread_id", x.thread_id);
  emit::field_if_set(w, "delegation_id", x.delegation_id);
  emit::field_if_any(w, "members", x.members);
  w.end_object();
}

void write_json(json::Writer& w, const TeamResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "team", x.team);
  emit::field(w, "state", x.state);
  w.end_object();
}

void write_json(json::Writer& w, const TeamListResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "teams", x.teams);
  w.end_object();
}

void write_json(json::Writer& w, const DelegationResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "delegation", x.delegation);
  w.end_object();
}

void write_json(json::Writer& w, const DelegationListResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "delegations", x.delegations);
  w.end_object();
}

void write_json(json::Writer& w, const ProvidersResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "providers", x.providers);
  w.end_object();
}

void write_json(json::Writer& w, const ProviderResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "provider", x.provider);
  w.end_object();
}

ProviderCheckResponse ProviderCheckResponse::failed(std::string message) {
  ProviderCheckResponse x;
  x.error = std::move(message);
  return x;
}

void write_json(json::Writer& w, const ProviderCheckResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "ok", x.ok);
  emit::field_if_set(w, "protocol_version", x.protocol_version);
  emit::field_if_set(w, "agent_name", x.agent_name);
  emit::field_if_set(w, "agent_version", x.agent_version);
  emit::field(w, "capabilities", x.capabilities);
  emit::field(w, "model_count", x.model_count);
  emit::field(w, "thought_level_count", x.thought_level_count);
  emit::field(w, "models", x.models);
  emit::field_if_set(w, "error", x.error);
  w.end_object();
}

void write_json(json::Writer& w, const AgentResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "agent", x.agent);
  w.end_object();
}

void write_json(json::Writer& w, const AgentDeletedResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "agent_id", x.agent_id);
  emit::field(w, "thread_ids", x.thread_ids);
  emit::field(w, "team_ids", x.team_ids);
  w.end_object();
}

void write_json(json::Writer& w, const FoldersResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "agent_id", x.agent_id);
  emit::field(w, "folders", x.folders);
  w.end_object();
}

void write_json(json::Writer& w, const FolderDeletedResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "agent_id", x.agent_id);
  emit::field(w, "folder_id", x.folder_id);
  emit::field(w, "folders", x.folders);
  emit::field(w, "unfiled_thread_ids", x.unfiled_thread_ids);
  w.end_object();
}

void write_json(json::Writer& w, const AttachmentResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "attachment", x.attachment);
  w.end_object();
}

void write_json(json::Writer& w, const AttachmentsResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "thread_id", x.thread_id);
  emit::field(w, "attachments", x.attachments);
  w.end_object();
}

}  // namespace jov::proto::cross_bot
