// The attachment routes: upload a file into a thread, list a thread's
// attachments, download one attachment's bytes.
//
//   GET  /api/threads/{id}/attachments                  list (200, possibly empty)
//   POST /api/threads/{id}/attachments                  upload {filename, mime, data_base64}
//   GET  /api/threads/{id}/attachments/{attachment_id}  the bytes, streamed from the file
//
// A download's content-type is the stored type, or "application/octet-stream"
// when that is blank, longer than `core::kMimeMaxBytes` or no header value
// (anything but visible ASCII, spaces and tabs).
//
// The group reads bodies up to 64 MiB. None of the routes looks at the caller
// (the authentication layer in front of them does). The upload is the one
// resource route that writes by itself: the file first (files.h:
// part file, rename, no link followed below the thread's attachment root),
// then the record through the store; it sends no command. A thread's
// attachment root is its agent's workspace for a direct thread and the team
// directory for a team thread; a missing root is created as the workspace
// rules create it (mode 0700, with ".jov" for an agent).
//
// The list and the download run on their connection's task, with
// synchronous store calls there. The upload runs whole on the blocking pool
// (rt/blocking.h; its handler waits for it even when cancelled, as the job
// reads the request's body in place): reading the body, decoding it
// straight from the body's bytes, the file and the record. Nothing is
// locked across steps: two uploads never share a path, the record is saved
// only once its file is in place, and the store refuses the record of a
// thread deleted meanwhile, whereupon the upload takes its file back and
// answers 404 "no such thread".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/rules/attachment_rules.h"
#include "core/ids.h"
#include "http/router.h"
#include "server/app/app_state.h"
#include "server/resources/conventions.h"

namespace jov::server::attachments {

// The body limit of the attachment routes.
inline constexpr std::size_t kAttachmentBodyLimit = 64 * 1024 * 1024;

// Where a thread's attachments live.
struct AttachmentRoot {
  std::optional<core::AgentId> agent;  // the direct thread's agent
  bool team = false;
  std::filesystem::path dir;  // neither checked nor created
};

// The thread's attachment root: 404 "not_found" "no such thread" for a
// thread the store does not hold; 500 "internal" for a failed read, a team
// id the workspace rules refuse (their text), or a direct thread without a
// usable agent ("direct thread has no owning agent").
resources::Outcome<AttachmentRoot> attachment_root(const app::AppState& state, const core::ThreadId& thread);

// 400 "invalid_filename", 415 "invalid_mime", 413 "attachment_too_large" or
// 400 "too_many_attachments", with the error's own text.
ApiErrorResponse attachment_error(const core::AttachmentError& error);

// `attachment; filename="{ASCII fallback}"; filename*=UTF-8''{percent-encoded}`:
// the fallback keeps ASCII letters, digits, space and "()-._" and writes "_"
// for every other character; the encoded name keeps ASCII letters, digits
// and "-._~" and escapes every other byte as %XX.
std::string content_disposition(std::string_view name);

// The upload's base64 length bound for a limit of `max_bytes`: 4 *
// ceil(max_bytes / 3), unset when that does not fit (no bound then).
std::optional<std::uint64_t> base64_length_bound(std::uint64_t max_bytes);

http::Routes routes(app::SharedState state);

}  // namespace jov::server::attachments
