// The request bodies that post a person's message to a team, upload an
// attachment, hand work to an agent (a delegation) and hold or release team
// members.
//
// Read only, by the field tables of json/shape.h: keys matched exactly,
// unknown keys skipped, a repeated key refused, the first missing required
// field refused after the object, and an array of the values in declaration
// order that may stop before any trailing optional or defaulted field (the
// refusal names the position of the first required field the array does not
// reach, so a `DelegateRequest` array of four values or fewer names 4):
//   PostMessageRequest      {"body" (required), "mentions" (default empty),
//                            "all" (default false), "reply_to_id" (optional),
//                            "attachment_ids" (default empty)}
//                            "struct PostMessageRequest with 5 elements"
//   UploadAttachmentRequest {"filename","mime","data_base64"}, all required
//                            "struct UploadAttachmentRequest with 3 elements"
//   DelegateRequest         {"id","parent_id","origin","requester"} optional,
//                            "assignee" required, {"mode","reply"} optional,
//                            "brief" required, "done_when" optional
//                            "struct DelegateRequest with 9 elements"
//   SetHoldRequest          {"hold" (required), "agents" (default empty),
//                            "all" (default false)}
//                            "struct SetHoldRequest with 3 elements"
// Only optional fields take null (as unset); a list or flag given as null is
// a type error. The nested references keep their own readers. Nothing is
// checked beyond the shape: unknown ids, file names, MIME types, base64,
// brief lengths and references to other servers are judged by the routes,
// the attachment rules and the delegation ledger.
//
// Plain values: safe to copy and move between threads. Reading fails only
// with the reader's texts and the path of the offending value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/delegation.h"
#include "core/ids.h"
#include "core/origin.h"
#include "core/refs.h"
#include "json/read.h"

namespace jov::proto::cross_bot {

// The body of POST /api/teams/{id}/messages.
struct PostMessageRequest {
  std::string body;
  std::vector<core::AgentId> mentions;  // members addressed by id
  bool all = false;                     // address every member
  std::optional<core::MessageId> reply_to_id;
  std::vector<core::AttachmentId> attachment_ids;

  friend bool operator==(const PostMessageRequest&, const PostMessageRequest&) = default;
};

// The body of POST /api/threads/{id}/attachments.
struct UploadAttachmentRequest {
  std::string filename;     // as the client gives it
  std::string mime;         // as the client gives it
  std::string data_base64;  // undecoded; the route decodes it

  friend bool operator==(const UploadAttachmentRequest&, const UploadAttachmentRequest&) = default;
};

// The body of POST /api/delegations.
struct DelegateRequest {
  std::optional<core::DelegationId> id;         // the id the caller wants
  std::optional<core::DelegationId> parent_id;  // the delegation this is a step of
  std::optional<core::Origin> origin;
  std::optional<core::Requester> requester;
  core::Assignee assignee;
  std::optional<core::DelegationMode> mode;
  std::optional<core::DelegationReply> reply;
  std::string brief;
  std::optional<std::string> done_when;

  friend bool operator==(const DelegateRequest&, const DelegateRequest&) = default;
};

// The body of POST /api/teams/{id}/hold.
struct SetHoldRequest {
  bool hold = false;  // true holds, false releases
  std::vector<core::AgentId> agents;
  bool all = false;  // every member of the team

  friend bool operator==(const SetHoldRequest&, const SetHoldRequest&) = default;
};

bool read_json(json::Reader& r, json::Value& v, PostMessageRequest& out);
bool read_json(json::Reader& r, json::Value& v, UploadAttachmentRequest& out);
bool read_json(json::Reader& r, json::Value& v, DelegateRequest& out);
bool read_json(json::Reader& r, json::Value& v, SetHoldRequest& out);

}  // namespace jov::proto::cross_bot
