// The answers of the resource routes: the acknowledgement of changes handed
// to the coordinator, and the bodies that carry teams, delegations,
// providers, provider checks, agents, folders and attachments.
//
// Written only, compact, keys in declaration order with "v" first, every key
// always written unless noted; embedded records by their own writers; lists
// in the order the route supplies:
//   CrossBotAck            {"v","ok","user_id","thread_id","delegation_id",
//                           "members"} ("thread_id", "delegation_id" left out
//                           when unset, "members" when empty)
//   TeamResponse           {"v","team","state"}
//   TeamListResponse       {"v","teams"}
//   DelegationResponse     {"v","delegation"}
//   DelegationListResponse {"v","delegations"}
//   ProvidersResponse      {"v","providers"}
//   ProviderResponse       {"v","provider"}
//   ProviderCheckResponse  {"v","ok","protocol_version","agent_name",
//                           "agent_version","capabilities","model_count",
//                           "thought_level_count","models","error"}
//                           (the three agent facts and "error" left out when
//                           unset)
//   AgentResponse          {"v","agent"}
//   AgentDeletedResponse   {"v","agent_id","thread_ids","team_ids"}
//   FoldersResponse        {"v","agent_id","folders"}
//   FolderDeletedResponse  {"v","agent_id","folder_id","folders",
//                           "unfiled_thread_ids"}
//   AttachmentResponse     {"v","attachment"}
//   AttachmentsResponse    {"v","thread_id","attachments"}
// A record's "v" starts as `kWireVersion`.
//
// Plain values: safe to copy and move between threads. Writing an
// `AgentResponse` fails only when the agent's working directory is not valid
// UTF-8 (write it with `json::try_to_text`); the others cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/agent.h"
#include "core/attachment.h"
#include "core/cross_bot_command.h"
#include "core/delegation.h"
#include "core/folder.h"
#include "core/ids.h"
#include "core/model.h"
#include "core/provider_record.h"
#include "core/thread.h"
#include "core/turn.h"
#include "json/write.h"
#include "proto/ids.h"
#include "proto/version.h"

namespace jov::proto::cross_bot {

struct CrossBotAck {
  std::uint32_t v = kWireVersion;
  bool ok = true;
  ids::UserId user_id;  // the acting user
  std::optional<core::ThreadId> thread_id;
  std::optional<core::DelegationId> delegation_id;
  std::vector<core::TeamMemberRecord> members;
};

struct TeamResponse {
  std::uint32_t v = kWireVersion;
  core::ThreadRecord team;
  core::TeamState state;
};

struct TeamListResponse {
  std::uint32_t v = kWireVersion;
  std::vector<core::ThreadRecord> teams;
};

struct DelegationResponse {
  std::uint32_t v = kWireVersion;
  core::Delegation delegation;
};

struct DelegationListResponse {
  std::uint32_t v = kWireVersion;
  std::vector<core::Delegation> delegations;
};

struct ProvidersResponse {
  std::uint32_t v = kWireVersion;
  std::vector<core::ProviderRecord> providers;
};

struct ProviderResponse {
  std::uint32_t v = kWireVersion;
  core::ProviderRecord provider;
};

// The outcome of checking an agent program.
struct ProviderCheckResponse {
  std::uint32_t v = kWireVersion;
  bool ok = false;
  std::optional<std::uint32_t> protocol_version;  // as the agent negotiated it
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  std::vector<std::string> capabilities;
  std::uint32_t model_count = 0;
  std::uint32_t thought_level_count = 0;
  std::vector<core::ModelOption> models;
  std::optional<std::string> error;  // why the check failed

  // A failed check: not ok, nothing found, `error` the message.
  static ProviderCheckResponse failed(std::string message);
};

struct AgentResponse {
  std::uint32_t v = kWireVersion;
  core::AgentRecord agent;
};

struct AgentDeletedResponse {
  std::uint32_t v = kWireVersion;
  core::AgentId agent_id;
  std::vector<core::ThreadId> thread_ids;
  std::vector<core::ThreadId> team_ids;
};

struct FoldersResponse {
  std::uint32_t v = kWireVersion;
  core::AgentId agent_id;
  std::vector<core::FolderRecord> folders;
};

struct FolderDeletedResponse {
  std::uint32_t v = kWireVersion;
  core::AgentId agent_id;
  core::FolderId folder_id;
  std::vector<core::FolderRecord> folders;
  std::vector<core::ThreadId> unfiled_thread_ids;
};

struct AttachmentResponse {
  std::uint32_t v = kWireVersion;
  core::AttachmentRecord attachment;
};

struct AttachmentsResponse {
  std::uint32_t v = kWireVersion;
  core::ThreadId thread_id;
  std::vector<core::AttachmentRecord> attachments;
};

void write_json(json::Writer& w, const CrossBotAck& x);
void write_json(json::Writer& w, const TeamResponse& x);
void write_json(json::Writer& w, const TeamListResponse& x);
void write_json(json::Writer& w, const DelegationResponse& x);
void write_json(json::Writer& w, const DelegationListResponse& x);
void write_json(json::Writer& w, const ProvidersResponse& x);
void write_json(json::Writer& w, const ProviderResponse& x);
void write_json(json::Writer& w, const ProviderCheckResponse& x);
void write_json(json::Writer& w, const AgentResponse& x);
void write_json(json::Writer& w, const AgentDeletedResponse& x);
void write_json(json::Writer& w, const FoldersResponse& x);
void write_json(json::Writer& w, const FolderDeletedResponse& x);
void write_json(json::Writer& w, const AttachmentResponse& x);
void write_json(json::Writer& w, const AttachmentsResponse& x);

}  // namespace jov::proto::cross_bot
