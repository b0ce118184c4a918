/*
 * Binds the three provider request bodies to field tables; each read_json overload passes its
 * table to json::read_record and returns that result. An entry's place in a table is its position
 * in the array form.
 */
#include "proto/provider_requests.h"

#include "json/shape.h"

namespace jov::proto::cross_bot {

namespace {

// kind, label and config fill positions 0 to 2, so a three-value array is complete and leaves
// models unset. Because kind is required, the struct's codex default never survives a successful
// read.
constexpr json::Field<CreateProviderRequest> kCreateProviderFields[] = {
    json::required<&CreateProviderRequest::kind>("kind"),
    json::required<&CreateProviderRequest::label>("label"),
    json::required<&CreateProviderRequest::config>("config"),
    json::optional<&CreateProviderRequest::models>("models").leavable(),
};
constexpr json::Shape<CreateProviderRequest> kCreateProvider{"struct CreateProviderRequest", kCreateProviderFields};

// Every entry is optional. is_default is an optional bool, so an explicit false differs from
// leaving the key out, which asks for no change.
constexpr json::Field<UpdateProviderRequest> kUpdateProviderFields[] = {
    json::optional<&UpdateProviderRequest::label>("label").leavable(),
    json::optional<&UpdateProviderRequest::config>("config").leavable(),
    json::optional<&UpdateProviderRequest::models>("models").leavable(),
    json::optional<&UpdateProviderRequest::is_default>("is_default").leavable(),
};
constexpr json::Shape<UpdateProviderRequest> kUpdateProvider{"struct UpdateProviderRequest", kUpdateProviderFields};

// Only kind is required. A one-value array holding the kind is complete, leaving command unset and
// args and env empty.
constexpr json::Field<ProviderCheckRequest> kProviderCheckFields[] = {
    json::required<&ProviderCheckRequest::kind>("kind"),
    json::optional<&ProviderCheckRequest::command>("command").leavable(),
    json::defaulted<&ProviderCheckRequest::args>("args"),
    json::defaulted<&ProviderCheckRequest::env>("env"),
};
constexpr json::Shape<ProviderCheckRequest> kProviderCheck{"struct ProviderCheckRequest", kProviderCheckFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, CreateProviderRequest& out) {
  return json::read_record(r, v, out, kCreateProvider);
}
bool read_json(json::Reader& r, json::Value& v, UpdateProviderRequest& out) {
  return json::read_record(r, v, out, kUpdateProvider);
}
bool read_json(json::Reader& r, json::Value& v, ProviderCheckRequest& out) {
  return json::read_record(r, v, out, kProviderCheck);
}

}  // namespace jov::proto::cross_bot
