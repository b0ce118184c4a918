// The rules about files people attach to messages.
//
// The limits read from the environment at start (`AttachmentLimits`), the
// checks on an upload (file name, MIME type, size), the safe file name and
// the storage path of a stored file, the record that describes it, the
// resolution of the attachment ids a message names, the references appended
// to a message when an agent reads it, and the list handed to a provider
// with a turn.
//
// A storage path is relative: to the team's directory for a team thread
// ("attachments/{id}__{name}"), to the agent's workspace for a direct thread
// (".jov/attachments/{thread}/{id}__{name}"). `resolve_storage_path` is the
// one way from such a path to a file: it refuses anything that could lead
// outside the root, lexically and through symbolic links below the root.
//
// Failures are values: `AttachmentError` for uploads (only the HTTP routes
// raise it), `AttachmentRefError` for a message's attachment ids. Everything
// here is pure except `AttachmentLimits::from_env`, which reads the process
// environment, and `resolve_storage_path` (and so `provider_attachments`),
// which inspect the entries below the root without changing them. All are
// safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/number.h"
#include "core/attachment.h"
#include "core/ids.h"
#include "core/thread.h"
#include "core/turn.h"

namespace jov::core {

struct AttachmentError {
  // "invalid attachment filename: {reason}"
  struct InvalidFilename {
    std::string reason;
    friend bool operator==(const InvalidFilename&, const InvalidFilename&) = default;
  };
  // "attachment MIME type {mime quoted} is not allowed"
  struct InvalidMime {
    std::string mime;
    friend bool operator==(const InvalidMime&, const InvalidMime&) = default;
  };
  // "attachment is {size} bytes; the limit is {limit} bytes"
  struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // "message has {count} attachments; the limit is {limit}"
  struct TooMany {
    std::size_t count = 0;
    std::size_t limit = 0;
    friend bool operator==(const TooMany&, const TooMany&) = default;
  };

  std::variant<InvalidFilename, InvalidMime, TooLarge, TooMany> value;

  // "invalid_filename", "invalid_mime", "attachment_too_large",
  // "too_many_attachments".
  std::string_view code() const;
  std::string to_string() const;

  friend bool operator==(const AttachmentError&, const AttachmentError&) = default;
};

struct AttachmentRefError {
  // "unknown attachment: {id}"
  struct Unknown {
    AttachmentId id;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  // "attachment {id} does not belong to thread {thread}", the message's thread
  struct WrongThread {
    AttachmentId id;
    ThreadId thread;
    friend bool operator==(const WrongThread&, const WrongThread&) = default;
  };
  // "attachment {id} is already linked to a message"
  struct AlreadySent {
    AttachmentId id;
    friend bool operator==(const AlreadySent&, const AlreadySent&) = default;
  };
  // "attachment {id} is listed more than once"
  struct Duplicate {
    AttachmentId id;
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
  };

  std::variant<Unknown, WrongThread, AlreadySent, Duplicate> value;

  // "unknown_attachment", "attachment_wrong_thread", "attachment_already_sent",
  // "duplicate_attachment".
  std::string_view code() const;
  std::string to_string() const;

  friend bool operator==(const AttachmentRefError&, const AttachmentRefError&) = default;
};

// The longest MIME type taken, in bytes, after trimming: a registered type
// and subtype are at most 127 characters each (RFC 6838, 4.2), so
// "type/subtype" is at most 255. A longer text is no type, and the download
// could not send it as its content-type.
inline constexpr std::size_t kMimeMaxBytes = 255;

// The numeric limits' variables, with their defaults.
inline constexpr base::LenientSetting kMaxBytesSetting{"JOV_ATTACHMENT_MAX_BYTES", 26'214'400};
inline constexpr base::LenientSetting kMaxCountSetting{"JOV_ATTACHMENT_MAX_COUNT", 10};
inline constexpr std::array kAttachmentSettings{kMaxBytesSetting, kMaxCountSetting};

// The server keeps one copy for its whole run.
struct AttachmentLimits {
  // The value of a named setting, or unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view)>;

  std::uint64_t max_bytes = kMaxBytesSetting.fallback;  // the largest upload
  std::size_t max_count = kMaxCountSetting.fallback;    // the most attachments one message may name
  std::size_t max_filename_chars = 180;  // not configurable
  // Lower-case patterns: a type, "type/*" or "*/*".
  std::vector<std::string> allowed_mime = {"text/*",           "image/*",           "application/json",
                                           "application/xml",  "application/pdf",   "application/zip",
                                           "application/gzip", "application/x-tar", "application/octet-stream"};

  // The defaults changed by JOV_ATTACHMENT_MAX_BYTES and
  // JOV_ATTACHMENT_MAX_COUNT (`base::read_lenient`: trimmed, one optional
  // leading "+", then a decimal number above 0 that fits in 64 bits;
  // anything else keeps the default, of which the daemon warns at start) and JOV_ATTACHMENT_ALLOWED_MIME (comma-separated; pieces trimmed
  // and ASCII lower-cased, empty ones dropped; an empty list keeps the
  // default). Bad values never fail.
  static AttachmentLimits from_lookup(const Lookup& lookup);
  // `from_lookup` over the process environment.
  static AttachmentLimits from_env();

  // Whether the type (trimmed, ASCII lower-cased, not empty) matches a
  // pattern: equal, "*/*", or "type/*" by prefix ("text/*" allows "text/").
  bool mime_allowed(std::string_view mime) const;

  // In order: the file name (`safe_filename`), the MIME type (printable, at
  // most `kMimeMaxBytes` once trimmed, and allowed; the error carries it
  // trimmed, and a longer one cut to its first `kMimeMaxBytes` bytes and
  // an ellipsis, U+2026), the size (at most `max_bytes`).
  std::expected<void, AttachmentError> validate_upload(std::string_view filename, std::string_view mime,
                                                       std::uint64_t size_bytes) const;
};

// The last path segment of `filename` with white space and dots trimmed off
// both ends, or `InvalidFilename` when it holds a control character (code
// point below 32 or 127 to 159), is empty or a relative path segment, or has
// more than `max_chars` characters.
std::expected<std::string, AttachmentError> safe_filename(std::string_view filename, std::size_t max_chars);

// A record of an upload not yet taken by a message, with its url.
AttachmentRecord build_record(const AttachmentId& id, const ThreadId& thread, std::string filename, std::string mime,
                              std::uint64_t size_bytes, std::string storage_path, std::uint64_t created_at_ms);

// The longest name of a stored file in bytes: a file system's 255, less the
// five bytes by which the part file's name ("{stem}.part") can be longer.
inline constexpr std::size_t kStoredNameMaxBytes = 250;

// "{id}__{safe name}", the name of the file on disk. A name that would make
// it longer than `kStoredNameMaxBytes` is cut to whole UTF-8 characters: its
// extension (from the last "." on, when that is at most half of the room
// left) is kept and the part before it shortened. The record keeps the
// client's name; only the disk sees the cut one.
std::string stored_file_name(const AttachmentId& id, std::string_view safe_name);

// "attachments/{stored file name}", relative to the team's directory.
std::string team_storage_relative_path(const AttachmentId& id, std::string_view safe_name);

// ".jov/attachments/{thread}/{stored file name}", relative to the agent's
// workspace. The thread id keeps ASCII letters, digits, "-", "." and "_";
// every other character becomes one "_"; an empty, "." or ".." result
// becomes "unknown".
std::string agent_storage_relative_path(const ThreadId& thread, const AttachmentId& id, std::string_view safe_name);

// `root` joined with the normal components of `relative` ("." skipped), or
// unset when `relative` is absolute, has a ".." component or no normal
// component, or when an existing entry below `root` on the way is a
// symbolic link (or cannot be inspected).
std::optional<std::filesystem::path> resolve_storage_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative);

// The records taken by messages, per message id, in input order.
std::unordered_map<MessageId, std::vector<AttachmentRecord>> group_by_message(
    std::span<const AttachmentRecord> records);

// Appends "[Attachment: {filename} ({mime}, {size} B)]\n" for each of the
// message's attachments, in order.
void append_references(std::string& text, const MessageRecord& message);

// The records of a message's attachment ids, in the order named. `found`
// holds, per id, the stored record with that id or none. The ids are checked
// one by one and the first failure decides: named before (Duplicate), not
// found (Unknown), of another thread (WrongThread with `thread`), already
// taken by a message (AlreadySent). The count limit is not applied here.
std::expected<std::vector<AttachmentRecord>, AttachmentRefError> resolve_for_send(
    std::span<const std::optional<AttachmentRecord>> found, std::span<const AttachmentId> ids, const ThreadId& thread);

// One entry per record, in order; the path is the record's storage path
// resolved under `root`, unset without a root or when it does not resolve.
std::vector<ProviderAttachment> provider_attachments(std::span<const AttachmentRecord> records,
                                                     const std::optional<std::filesystem::path>& root);

}  // namespace jov::core

template <>
struct fmt::formatter<jov::core::AttachmentError> : fmt::formatter<std::string> {
  auto format(const jov::core::AttachmentError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<jov::core::AttachmentRefError> : fmt::formatter<std::string> {
  auto format(const jov::core::AttachmentRefError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
