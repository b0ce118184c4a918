#include "server/attachments/routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/secrets.h"
#include "base/text.h"
#include "core/clock.h"
#include "core/rules/workspace.h"
#include "http/extract.h"
#include "json/parse.h"
#include "json/read.h"
#include "proto/message_requests.h"
#include "proto/responses.h"
#include "server/attachments/files.h"
#include "server/requests/support.h"

namespace jov::server::attachments {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace attachments_impl {
// The resource routes' conventions, which these routes follow.
using namespace resources;  // NOLINT(google-build-using-namespace)
namespace {

core::AgentWorkspaces workspaces(const app::AppState& state) {
  return core::AgentWorkspaces(state.data_dir / "agents");
}

ApiErrorResponse no_such_attachment() {
  return ApiErrorResponse::make(http::Status::not_found, "unknown_attachment", "no such attachment");
}

ApiErrorResponse bytes_missing() {
  return ApiErrorResponse::make(http::Status::not_found, "unknown_attachment", "attachment bytes are missing");
}

// Creates a missing attachment root as the workspace rules create it; an
// existing one (or an entry in its place) is left to the walk below it.
// Whether this call created it.
Outcome<bool> ensure_root(const app::AppState& state, const core::ThreadId& thread, const AttachmentRoot& root) {
  struct stat st {};
  if (::lstat(root.dir.c_str(), &st) == 0 || errno != ENOENT) return false;
  const core::AgentWorkspaces layout = workspaces(state);
  auto made = root.team ? layout.ensure_team_dir(thread) : layout.ensure(*root.agent);
  if (!made)
    return std::unexpected(ApiErrorResponse::internal("create attachment directory: " + made.error().detail()));
  return true;
}

// Undoes `ensure_root` for an upload that stored nothing: what the workspace
// rules made there goes again, each piece only while it holds nothing else
// (an empty version file, then empty directories).
void remove_created_root(const AttachmentRoot& root) {
  if (!root.team) {
    const fs::path jov = root.dir / ".jov";
    struct stat st {};
    if (::lstat((jov / "version").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink((jov / "version").c_str());
    }
    ::rmdir(jov.c_str());
  }
  ::rmdir(root.dir.c_str());
}

// Whether the store, asked again, no longer holds the thread; a failed read
// counts as held (the caller's own failure then stands).
bool thread_gone(const app::AppState& state, const core::ThreadId& thread) {
  auto scope = reader(state).thread_scope(thread);
  return scope && !scope->has_value();
}

ApiErrorResponse no_such_thread() {
  return ApiErrorResponse::make(http::Status::not_found, "not_found", "no such thread");
}

// Whether `value` may stand as a header value: visible ASCII, spaces and tabs.
bool header_safe(std::string_view value) { return http::is_visible_ascii(value); }

bool is_fallback_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
         c == ')' || c == '-' || c == '.' || c == '_';
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

asio::awaitable<http::Response> list_attachments(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  core::ThreadId thread(std::move(*path));
  auto records = stored(reader(*state).load_attachments(thread));
  if (!records) co_return records.error().to_response();
  proto::cross_bot::AttachmentsResponse out;
  out.thread_id = std::move(thread);
  out.attachments = std::move(*records);
  co_return reply(Outcome<proto::cross_bot::AttachmentsResponse>(std::move(out)));
}

// The upload's body read as its record, with the base64 text left where it
// is: `data_base64` is handed back beside the record as a view of the body
// (or, had it escapes, as its unescaped copy), so that a large upload is not
// held twice before it is decoded. Refusals as `requests::parse_json` gives
// them.
struct UploadBody {
  proto::cross_bot::UploadAttachmentRequest request;  // data_base64 left empty
  json::DetachedString data;
};

Outcome<UploadBody> read_upload_body(const http::Request& req) {
  auto refuse = [](const http::Rejection& r) { return std::unexpected(ApiErrorResponse::bad_request("bad_request", r.message)); };
  if (auto refused = http::detail::check_json_body(req)) return refuse(*refused);
  // The member by name in the object form, the third value in the array form.
  auto parsed = json::parse_detached(req.body(), json::DetachSlot{"data_base64", 2});
  if (!parsed) return refuse(http::detail::syntax_rejection(parsed.error()));
  auto request = json::from_value<proto::cross_bot::UploadAttachmentRequest>(parsed->document);
  if (!request) return refuse(http::detail::data_rejection(request.error()));
  return UploadBody{std::move(*request), parsed->value ? std::move(*parsed->value) : json::DetachedString{}};
}

// The whole upload, synchronous: run on the blocking pool, it reads the body
// it borrows from `req`.
Outcome<proto::cross_bot::AttachmentResponse> upload(const app::AppState& state, const core::ThreadId& thread,
                                                     const http::Request& req) {
  auto body = read_upload_body(req);
  if (!body) return std::unexpected(body.error());
  auto root = attachment_root(state, thread);
  if (!root) return std::unexpected(root.error());

  const core::AttachmentLimits& limits = state.attachment_limits;
  const std::string_view text = body->data.text();
  if (auto bound = base64_length_bound(limits.max_bytes); bound && text.size() > *bound) {
    return std::unexpected(
        ApiErrorResponse::make(http::Status::payload_too_large, "attachment_too_large",
                               fmt::format("attachment is larger than the {} byte limit", limits.max_bytes)));
  }
  std::optional<std::string> bytes = base::base64_std_decode(text);
  if (!bytes)
    return std::unexpected(ApiErrorResponse::bad_request("invalid_base64", "attachment bytes are not valid base64"));
  // An escaped text's copy is no longer needed; an upload holds enough
  // memory as it is.
  std::string().swap(body->data.unescaped);
  if (auto valid = limits.validate_upload(body->request.filename, body->request.mime, bytes->size()); !valid) {
    return std::unexpected(attachment_error(valid.error()));
  }
  auto filename = core::safe_filename(body->request.filename, limits.max_filename_chars);
  if (!filename) return std::unexpected(attachment_error(filename.error()));
  std::string mime = base::ascii_lowercase(base::trim_unicode(body->request.mime));

  const core::AttachmentId id;
  const std::string relative = root->team ? core::team_storage_relative_path(id, *filename)
                                          : core::agent_storage_relative_path(thread, id, *filename);
  auto names = attachments::storage_names(relative);
  if (!names) return std::unexpected(ApiErrorResponse::internal("invalid attachment storage path"));

  // From here on the thread may be deleted at any moment, its directories
  // with it. The store refuses the record of a thread it no longer holds, so
  // an upload that lost that race stores nothing: it takes back its file and
  // the directories it made (the deletion may already have removed them, and
  // the walk may then fail on the way), and answers as for a thread that was
  // never there.
  auto made = ensure_root(state, thread, *root);
  if (!made) return std::unexpected(thread_gone(state, thread) ? no_such_thread() : made.error());
  auto undo = [&](std::size_t created_dirs) {
    attachments::remove_created_dirs(root->dir, *names, created_dirs);
    if (*made) remove_created_root(*root);
  };
  auto written = attachments::write_file(root->dir, *names, *bytes);
  if (!written) {
    undo(written.error().created_dirs);
    if (thread_gone(state, thread)) return std::unexpected(no_such_thread());
    using Step = attachments::WriteFailure::Step;
    const char* what = written.error().step == Step::directory ? "create attachment directory"
                       : written.error().step == Step::write   ? "write attachment"
                                                               : "commit attachment";
    return std::unexpected(ApiErrorResponse::internal(fmt::format("{}: {}", what, written.error().text)));
  }

  core::AttachmentRecord record =
      core::build_record(id, thread, std::move(*filename), std::move(mime), bytes->size(), relative, core::now_ms());
  if (auto saved = reader(state).save_attachment(record); !saved) {
    attachments::remove_file(root->dir, *names);
    undo(written->created_dirs);
    if (saved.error().kind() == core::CoreError::Kind::unknown_thread) return std::unexpected(no_such_thread());
    return std::unexpected(ApiErrorResponse::internal(saved.error().to_string()));
  }
  proto::cross_bot::AttachmentResponse out;
  out.attachment = std::move(record);
  return out;
}

asio::awaitable<http::Response> upload_attachment(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  const core::ThreadId thread(std::move(*path));
  // Reading up to 64 MiB of JSON, decoding it and writing the file would
  // hold an I/O thread for most of a second. Uploads take at most their
  // gate's places on the pool, so the snapshot renderings and the storage
  // walk always find a thread; this one waits for a place holding none. The
  // job borrows the request, so its wait outlasts a cancellation of this
  // handler.
  std::optional<app::UploadGate::Pass> place;
  if (state->uploads) place.emplace(co_await state->uploads->enter());
  auto done = co_await state->blocking->run_to_end([&] { return upload(*state, thread, req); });
  place.reset();
  co_return reply(std::move(done));
}

Outcome<http::Response> download(const app::AppState& state, const core::ThreadId& thread,
                                 const core::AttachmentId& id) {
  auto found = stored(reader(state).load_attachment(id));
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->thread_id != thread) return std::unexpected(no_such_attachment());
  const core::AttachmentRecord& record = **found;
  auto root = attachment_root(state, record.thread_id);
  if (!root) return std::unexpected(root.error());
  auto names = attachments::storage_names(record.storage_path);
  if (!names) {
    return std::unexpected(
        ApiErrorResponse::make(http::Status::not_found, "unknown_attachment", "attachment storage path is invalid"));
  }
  auto file = attachments::open_file(root->dir, *names);
  if (!file) return std::unexpected(bytes_missing());

  auto name = core::safe_filename(record.filename, state.attachment_limits.max_filename_chars);
  const std::string download_name = name ? std::move(*name) : std::string("attachment");
  // A type the upload would refuse for its length (a record from before it
  // did, or an edited database) is no type, and one too long could not go
  // out as a header at all.
  const bool mime_usable = !base::trim_unicode_view(record.mime).empty() && record.mime.size() <= core::kMimeMaxBytes &&
                           header_safe(record.mime);
  std::string disposition = content_disposition(download_name);
  if (!header_safe(disposition)) disposition = "attachment";

  http::Response res = http::Response::file(http::Status::ok, http::FileBody{std::move(file->fd), file->size});
  res.headers().set(http::Field::content_type, mime_usable ? record.mime : std::string("application/octet-stream"));
  res.headers().set(http::Field::content_disposition, disposition);
  res.headers().set("x-content-type-options", "nosniff");
  return res;
}

asio::awaitable<http::Response> download_attachment(app::SharedState state, const http::Request& req) {
  auto thread = path_text(req, "id");
  if (!thread) co_return std::move(thread.error());
  auto id = path_text(req, "attachment_id");
  if (!id) co_return std::move(id.error());
  auto res = download(*state, core::ThreadId(std::move(*thread)), core::AttachmentId(std::move(*id)));
  if (!res) co_return res.error().to_response();
  co_return std::move(*res);
}

}  // namespace
}  // namespace attachments_impl

resources::Outcome<AttachmentRoot> attachment_root(const app::AppState& state, const core::ThreadId& thread) {
  using namespace attachments_impl;
  auto scope = resources::stored(resources::reader(state).thread_scope(thread));
  if (!scope) return std::unexpected(scope.error());
  if (!*scope) return std::unexpected(no_such_thread());
  const core::AgentWorkspaces layout = workspaces(state);
  AttachmentRoot out;
  out.agent = (*scope)->direct_agent;
  if ((*scope)->kind == core::ThreadKind::team) {
    out.team = true;
    auto dir = layout.team_dir(thread);
    if (!dir) return std::unexpected(ApiErrorResponse::internal(dir.error().to_string()));
    out.dir = std::move(*dir);
    return out;
  }
  auto dir = out.agent ? layout.path_for(*out.agent) : std::expected<fs::path, core::CoreError>();
  if (!out.agent || !dir) return std::unexpected(ApiErrorResponse::internal("direct thread has no owning agent"));
  out.dir = std::move(*dir);
  return out;
}

ApiErrorResponse attachment_error(const core::AttachmentError& error) {
  using namespace attachments_impl;
  const http::Status status =
      std::visit(base::Overloaded{
                     [](const core::AttachmentError::InvalidFilename&) { return http::Status::bad_request; },
                     [](const core::AttachmentError::InvalidMime&) { return http::Status::unsupported_media_type; },
                     [](const core::AttachmentError::TooLarge&) { return http::Status::payload_too_large; },
                     [](const core::AttachmentError::TooMany&) { return http::Status::bad_request; },
                 },
                 error.value);
  return ApiErrorResponse::make(status, error.code(), error.to_string());
}

std::string content_disposition(std::string_view name) {
  using namespace attachments_impl;
  std::string fallback;
  std::string encoded;
  // The fallback goes character by character: one "_" per non-ASCII
  // character, whatever its length in bytes.
  std::size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    len = std::min(len, name.size() - i);
    fallback.push_back(len == 1 && is_fallback_char(c) ? static_cast<char>(c) : '_');
    i += len;
  }
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      encoded.push_back(ch);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

std::optional<std::uint64_t> base64_length_bound(std::uint64_t max_bytes) {
  using namespace attachments_impl;
  const std::uint64_t groups = max_bytes / 3 + (max_bytes % 3 != 0 ? 1 : 0);
  if (groups >= (std::uint64_t{1} << 62)) return std::nullopt;
  return groups * 4;
}

http::Routes routes(app::SharedState state) {
  using namespace attachments_impl;
  http::Routes routes;
  routes.get("/api/threads/{id}/attachments", bind(state, list_attachments));
  routes.post("/api/threads/{id}/attachments", bind(state, upload_attachment));
  routes.get("/api/threads/{id}/attachments/{attachment_id}", bind(state, download_attachment));
  routes.body_limit(kAttachmentBodyLimit);
  return routes;
}

}  // namespace jov::server::attachments
