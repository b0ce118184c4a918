/*
 * Binds the three folder request bodies to field tables; each read_json overload hands one table
 * to json::read_record and returns its result. The table is therefore the whole contract for its
 * body, and an entry's place in it is its position in the array form.
 */
#include "proto/folder_requests.h"

#include "json/shape.h"

namespace jov::proto::cross_bot {

namespace {

// name is required at position 0, so an array form needs at least one value: a one-value array is
// complete and leaves emoji unset.
constexpr json::Field<CreateFolderRequest> kCreateFolderFields[] = {
    json::required<&CreateFolderRequest::name>("name"),
    json::optional<&CreateFolderRequest::emoji>("emoji").leavable(),
};
constexpr json::Shape<CreateFolderRequest> kCreateFolder{"struct CreateFolderRequest", kCreateFolderFields};

constexpr json::Field<UpdateFolderRequest> kUpdateFolderFields[] = {
    json::optional<&UpdateFolderRequest::name>("name").leavable(),
    json::optional<&UpdateFolderRequest::emoji>("emoji").leavable(),
};
constexpr json::Shape<UpdateFolderRequest> kUpdateFolder{"struct UpdateFolderRequest", kUpdateFolderFields};

// The array form wraps the id list as its one value, so a bare list of ids puts a single id where
// the list belongs.
constexpr json::Field<ReorderFoldersRequest> kReorderFoldersFields[] = {
    json::required<&ReorderFoldersRequest::folder_ids>("folder_ids"),
};
constexpr json::Shape<ReorderFoldersRequest> kReorderFolders{"struct ReorderFoldersRequest", kReorderFoldersFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, CreateFolderRequest& out) {
  return json::read_record(r, v, out, kCreateFolder);
}
bool read_json(json::Reader& r, json::Value& v, UpdateFolderRequest& out) {
  return json::read_record(r, v, out, kUpdateFolder);
}
bool read_json(json::Reader& r, json::Value& v, ReorderFoldersRequest& out) {
  return json::read_record(r, v, out, kReorderFolders);
}

}  // namespace jov::proto::cross_bot
