// The request bodies that create and change teams, change threads, add team
// members and change agents.
//
// Read only, by the field tables of json/shape.h: keys matched exactly,
// unknown keys skipped, a repeated key refused, the first missing required
// field refused after the object, and an array of the values in declaration
// order that may stop before any trailing optional or defaulted field (the
// refusal names the position of the first required field the array does not
// reach):
//   CreateTeamRequest   {"title","members"}, both required
//                       "struct CreateTeamRequest with 2 elements"
//   UpdateTeamRequest   {"title","default_responder"}, both optional
//   UpdateThreadRequest {"title","description","pinned","archived"} optional,
//                       then the patch fields {"folder_id","link_url",
//                       "pinned_message_id"}
//   AddMemberRequest    {"agent_id"} required
//                       "struct AddMemberRequest with 1 element"
//   UpdateAgentRequest  {"name","pinned","archived","config"}, all optional
// An optional field given as null is unset (no change). A patch field is
// keep when its key is left out (or beyond the end of the array), clear when
// given as null and set when given a value. Anything else given as null is a
// type error. Nothing is checked beyond the shape: empty titles, unknown
// agents, folders or messages and unrunnable configurations are for the
// routes and the coordinator to judge.
//
// Plain values: safe to copy and move between threads. Reading fails only
// with the reader's texts and the path of the offending value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/agent.h"
#include "core/ids.h"
#include "core/three_way.h"
#include "json/read.h"

namespace jov::proto::cross_bot {

// The body of POST /api/teams.
struct CreateTeamRequest {
  std::string title;
  std::vector<core::AgentId> members;

  friend bool operator==(const CreateTeamRequest&, const CreateTeamRequest&) = default;
};

// The body of PATCH /api/teams/{id}.
struct UpdateTeamRequest {
  std::optional<std::string> title;
  std::optional<core::AgentId> default_responder;

  friend bool operator==(const UpdateTeamRequest&, const UpdateTeamRequest&) = default;
};

// The body of PATCH /api/threads/{id}.
struct UpdateThreadRequest {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  core::ThreeWay<core::FolderId> folder_id;
  core::ThreeWay<std::string> link_url;
  core::ThreeWay<core::MessageId> pinned_message_id;

  friend bool operator==(const UpdateThreadRequest&, const UpdateThreadRequest&) = default;
};

// The body of POST /api/teams/{id}/members.
struct AddMemberRequest {
  core::AgentId agent_id;

  friend bool operator==(const AddMemberRequest&, const AddMemberRequest&) = default;
};

// The body of PATCH /api/agents/{id}.
struct UpdateAgentRequest {
  std::optional<std::string> name;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  std::optional<core::AgentConfig> config;

  friend bool operator==(const UpdateAgentRequest&, const UpdateAgentRequest&) = default;
};

bool read_json(json::Reader& r, json::Value& v, CreateTeamRequest& out);
bool read_json(json::Reader& r, json::Value& v, UpdateTeamRequest& out);
bool read_json(json::Reader& r, json::Value& v, UpdateThreadRequest& out);
bool read_json(json::Reader& r, json::Value& v, AddMemberRequest& out);
bool read_json(json::Reader& r, json::Value& v, UpdateAgentRequest& out);

}  // namespace jov::proto::cross_bot
