/*
 * Binds the four message, attachment, delegation and hold request bodies to field tables; each
 * read_json overload passes its table to json::read_record and returns that result. An entry's
 * place in a table is its position in the array form, so moving an entry changes what an array
 * body means.
 */
#include "proto/message_requests.h"

#include "json/shape.h"

namespace jov::proto::cross_bot {

namespace {

// Only body is required, and it sits at position 0. A one-value array holding just the body is
// therefore complete, with mentions and attachment_ids empty and all false.
constexpr json::Field<PostMessageRequest> kPostMessageFields[] = {
    json::required<&PostMessageRequest::body>("body"),
    json::defaulted<&PostMessageRequest::mentions>("mentions"),
    json::defaulted<&PostMessageRequest::all>("all"),
    json::optional<&PostMessageRequest::reply_to_id>("reply_to_id").leavable(),
    json::defaulted<&PostMessageRequest::attachment_ids>("attachment_ids"),
};
constexpr json::Shape<PostMessageRequest> kPostMessage{"struct PostMessageRequest", kPostMessageFields};

// All three entries are required, so any array shorter than three values is refused: two values
// names position 2.
constexpr json::Field<UploadAttachmentRequest> kUploadAttachmentFields[] = {
    json::required<&UploadAttachmentRequest::filename>("filename"),
    json::required<&UploadAttachmentRequest::mime>("mime"),
    json::required<&UploadAttachmentRequest::data_base64>("data_base64"),
};
constexpr json::Shape<UploadAttachmentRequest> kUploadAttachment{"struct UploadAttachmentRequest",
                                                                 kUploadAttachmentFields};

// assignee sits at position 4 and brief at 7. An array of five to seven values reaches assignee
// but not brief and is refused naming 7. Eight values complete it and leave done_when unset.
constexpr json::Field<DelegateRequest> kDelegateFields[] = {
    json::optional<&DelegateRequest::id>("id").leavable(),
    json::optional<&DelegateRequest::parent_id>("parent_id").leavable(),
    json::optional<&DelegateRequest::origin>("origin").leavable(),
    json::optional<&DelegateRequest::requester>("requester").leavable(),
    json::required<&DelegateRequest::assignee>("assignee"),
    json::optional<&DelegateRequest::mode>("mode").leavable(),
    json::optional<&DelegateRequest::reply>("reply").leavable(),
    json::required<&DelegateRequest::brief>("brief"),
    json::optional<&DelegateRequest::done_when>("done_when").leavable(),
};
constexpr json::Shape<DelegateRequest> kDelegate{"struct DelegateRequest", kDelegateFields};

// hold at position 0 is the one required entry. A body that sets both agents and all passes this
// table; which of them applies is not decided here.
constexpr json::Field<SetHoldRequest> kSetHoldFields[] = {
    json::required<&SetHoldRequest::hold>("hold"),
    json::defaulted<&SetHoldRequest::agents>("agents"),
    json::defaulted<&SetHoldRequest::all>("all"),
};
constexpr json::Shape<SetHoldRequest> kSetHold{"struct SetHoldRequest", kSetHoldFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, PostMessageRequest& out) {
  return json::read_record(r, v, out, kPostMessage);
}
bool read_json(json::Reader& r, json::Value& v, UploadAttachmentRequest& out) {
  return json::read_record(r, v, out, kUploadAttachment);
}
bool read_json(json::Reader& r, json::Value& v, DelegateRequest& out) {
  return json::read_record(r, v, out, kDelegate);
}
bool read_json(json::Reader& r, json::Value& v, SetHoldRequest& out) { return json::read_record(r, v, out, kSetHold); }

}  // namespace jov::proto::cross_bot
