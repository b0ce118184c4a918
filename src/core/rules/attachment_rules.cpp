/*
 * Validates uploads, derives on-disk names and storage paths, resolves a message's attachment ids,
 * and builds the references and provider lists for stored attachments. An upload passes through
 * `AttachmentLimits::validate_upload`, which calls `safe_filename` and then checks the MIME type
 * and the size. The cleaned name then feeds `stored_file_name` and the team or agent relative
 * path. Any later read goes through `resolve_storage_path`, which `provider_attachments` also
 * uses. Apart from the limits read once from a lookup, no state is shared; the failures are
 * returned as error variants, never thrown.
 */
#include "core/rules/attachment_rules.h"

#include <sys/stat.h>

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

#include "base/number.h"
#include "base/overloaded.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace jov::core {
namespace {

constexpr std::string_view kEmptyNameReason = "filename must not be empty or a relative path segment";

// C0 controls, DEL and the C1 range. A negative value, which U8_NEXT yields for an ill-formed byte
// sequence, does not count as a control.
bool is_control(UChar32 c) { return (c >= 0 && c < 32) || (c >= 127 && c <= 159); }

bool has_control(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t length = s.size();
  std::size_t i = 0;
  while (i < length) {
    UChar32 c;
    // Decodes whole UTF-8 code points, so a C1 control is seen as U+0080..U+009F and not as a
    // stray byte. Malformed bytes are stepped over without failing.
    U8_NEXT(p, i, length, c);
    if (is_control(c)) return true;
  }
  return false;
}

// `s` without the characters of `set` at both ends.
std::string_view trim_chars(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  // `set` is matched byte by byte, so it should hold only ASCII characters, as every caller here
  // does.
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

std::string sanitize_thread_dir(std::string_view thread) {
  std::string out;
  for (char c : thread) {
    const auto byte = static_cast<unsigned char>(c);
    // Skipping UTF-8 continuation bytes makes each multi-byte character one "_": "t/é" gives 't',
    // '_' for '/', '_' for the lead byte of é, and its second byte is dropped, so the result is
    // "t__".
    if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out.push_back(keep ? c : '_');
  }
  // An empty, "." or ".." directory name would not be a separate subdirectory, so a fixed name is
  // used instead.
  if (out.empty() || out == "." || out == "..") return "unknown";
  return out;
}

enum class EntryKind { absent, link, other, unreadable };

// What is at `path`, not following a link there.
EntryKind entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry, or a path through a non-directory, counts as absent. Any other lstat
    // failure (permissions, for example) is unreadable, and the caller then refuses the path.
    return errno == ENOENT || errno == ENOTDIR ? EntryKind::absent : EntryKind::unreadable;
  }
  return S_ISLNK(st.st_mode) ? EntryKind::link : EntryKind::other;
}

}  // namespace

std::string_view AttachmentError::code() const {
  return std::visit(base::Overloaded{
                        [](const InvalidFilename&) { return "invalid_filename"; },
                        [](const InvalidMime&) { return "invalid_mime"; },
                        [](const TooLarge&) { return "attachment_too_large"; },
                        [](const TooMany&) { return "too_many_attachments"; },
                    },
                    value);
}

std::string AttachmentError::to_string() const {
  return std::visit(
      base::Overloaded{
          [](const InvalidFilename& e) { return fmt::format("invalid attachment filename: {}", e.reason); },
          [](const InvalidMime& e) {
            return fmt::format("attachment MIME type {} is not allowed", base::quoted(e.mime));
          },
          [](const TooLarge& e) {
            return fmt::format("attachment is {} bytes; the limit is {} bytes", e.size, e.limit);
          },
          [](const TooMany& e) { return fmt::format("message has {} attachments; the limit is {}", e.count, e.limit); },
      },
      value);
}

std::string_view AttachmentRefError::code() const {
  return std::visit(base::Overloaded{
                        [](const Unknown&) { return "unknown_attachment"; },
                        [](const WrongThread&) { return "attachment_wrong_thread"; },
                        [](const AlreadySent&) { return "attachment_already_sent"; },
                        [](const Duplicate&) { return "duplicate_attachment"; },
                    },
                    value);
}

std::string AttachmentRefError::to_string() const {
  return std::visit(
      base::Overloaded{
          [](const Unknown& e) { return fmt::format("unknown attachment: {}", e.id); },
          [](const WrongThread& e) {
            return fmt::format("attachment {} does not belong to thread {}", e.id, e.thread);
          },
          [](const AlreadySent& e) { return fmt::format("attachment {} is already linked to a message", e.id); },
          [](const Duplicate& e) { return fmt::format("attachment {} is listed more than once", e.id); },
      },
      value);
}

AttachmentLimits AttachmentLimits::from_lookup(const Lookup& lookup) {
  AttachmentLimits limits;
  limits.max_bytes = base::read_lenient(kMaxBytesSetting, lookup(kMaxBytesSetting.name)).value;
  static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));
  // `read_lenient` yields 64-bit values; the assertion ensures that narrowing the count to size_t
  // cannot drop bits.
  limits.max_count = static_cast<std::size_t>(base::read_lenient(kMaxCountSetting, lookup(kMaxCountSetting.name)).value);
  if (auto raw = lookup("JOV_ATTACHMENT_ALLOWED_MIME")) {
    std::vector<std::string> patterns;
    std::string_view rest = *raw;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string piece = base::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) patterns.push_back(base::ascii_lowercase(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!patterns.empty()) limits.allowed_mime = std::move(patterns);
  }
  return limits;
}

AttachmentLimits AttachmentLimits::from_env() {
  return from_lookup(base::env_value);
}

bool AttachmentLimits::mime_allowed(std::string_view mime) const {
  const std::string type = base::ascii_lowercase(base::trim_unicode(mime));
  if (type.empty()) return false;
  for (const std::string& raw : allowed_mime) {
    // `allowed_mime` is a public field and may hold patterns that did not come through
    // `from_lookup`, so each one is lower-cased again here.
    const std::string pattern = base::ascii_lowercase(raw);
    if (pattern == type || pattern == "*/*") return true;
    if (pattern.ends_with("/*") && type.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) {
      return true;
    }
  }
  return false;
}

std::expected<void, AttachmentError> AttachmentLimits::validate_upload(std::string_view filename, std::string_view mime,
                                                                       std::uint64_t size_bytes) const {
  // The file name is checked first, so a request that is bad in both the name and the MIME type
  // reports the name.
  if (auto name = safe_filename(filename, max_filename_chars); !name) return std::unexpected(name.error());
  std::string trimmed = base::trim_unicode(mime);
  const bool too_long = trimmed.size() > kMimeMaxBytes;
  // The control check runs on the raw value, so control characters that trimming would remove
  // still fail. Length is measured in bytes of the trimmed value.
  if (too_long || has_control(mime) || !mime_allowed(mime)) {
    // A long type is shown by its start: the error's text stays short
    // however long a text the client sent.
    if (too_long) trimmed = std::string(base::cut_at_char_boundary(trimmed, kMimeMaxBytes)) + "\u2026";
    return std::unexpected(AttachmentError{AttachmentError::InvalidMime{std::move(trimmed)}});
  }
  // The size is checked last. A size equal to `max_bytes` is accepted.
  if (size_bytes > max_bytes) return std::unexpected(AttachmentError{AttachmentError::TooLarge{size_bytes, max_bytes}});
  return {};
}

std::expected<std::string, AttachmentError> safe_filename(std::string_view filename, std::size_t max_chars) {
  auto invalid = [](std::string reason) {
    return std::unexpected(AttachmentError{AttachmentError::InvalidFilename{std::move(reason)}});
  };
  const std::string trimmed = base::trim_unicode(filename);
  // Leading and trailing slashes and backslashes are removed first, so "dir/" yields "dir" rather
  // than an empty last segment.
  const std::string_view path = trim_chars(trimmed, "/\\");
  const std::size_t cut = path.find_last_of("/\\");
  std::string name = base::trim_unicode(cut == std::string_view::npos ? path : path.substr(cut + 1));
  // Controls are refused before dots are trimmed, so a control character anywhere in the last
  // segment fails, even one at the edge.
  if (has_control(name)) return invalid("control characters are not allowed");
  // Dots, then white space, off both ends, again until neither is left
  // there: a single pass would turn ". .. ." into "..".
  for (;;) {
    // Tracing ". .. .": dots come off to leave " .. ", trimming leaves "..", the next pass gives
    // "", and a third pass changes nothing. The result is empty and the name is refused below.
    std::string next = base::trim_unicode(trim_chars(name, "."));
    if (next == name) break;
    name = std::move(next);
  }
  if (name.empty()) return invalid(std::string(kEmptyNameReason));
  // The limit counts characters, not bytes. The byte length on disk is bounded separately by
  // `stored_file_name`.
  if (base::char_count(name) > max_chars) {
    return invalid(fmt::format("filename must be at most {} characters", max_chars));
  }
  return name;
}

AttachmentRecord build_record(const AttachmentId& id, const ThreadId& thread, std::string filename, std::string mime,
                              std::uint64_t size_bytes, std::string storage_path, std::uint64_t created_at_ms) {
  AttachmentRecord record{id,
                          thread,
                          std::nullopt,
                          std::move(filename),
                          std::move(mime),
                          size_bytes,
                          std::move(storage_path),
                          AttachmentRecord::url_for(thread, id),
                          created_at_ms};
  return record;
}

std::string stored_file_name(const AttachmentId& id, std::string_view safe_name) {
  std::string out = fmt::format("{}__", id);
  // The room is computed with a guard, so a prefix of 250 bytes or more gives zero room instead of
  // wrapping around.
  const std::size_t room = kStoredNameMaxBytes > out.size() ? kStoredNameMaxBytes - out.size() : 0;
  if (safe_name.size() <= room) return out.append(safe_name);
  std::string_view extension;
  // A dot at index 0 starts a hidden-style name rather than an extension, so ".bashrc" is treated
  // as having no extension.
  if (const std::size_t dot = safe_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    extension = safe_name.substr(dot);
    // Example: with a 40-byte prefix there are 210 bytes of room. A 300-byte name ending ".pdf"
    // keeps ".pdf" and its stem is cut to at most 206 bytes. An extension longer than 105 bytes
    // would be dropped instead.
    if (extension.size() > room / 2) extension = {};
  }
  // `extension.size()` is at most `room / 2` here, so the subtraction cannot wrap.
  out.append(base::cut_at_char_boundary(safe_name.substr(0, safe_name.size() - extension.size()), room - extension.size()));
  return out.append(extension);
}

std::string team_storage_relative_path(const AttachmentId& id, std::string_view safe_name) {
  return "attachments/" + stored_file_name(id, safe_name);
}

std::string agent_storage_relative_path(const ThreadId& thread, const AttachmentId& id, std::string_view safe_name) {
  return fmt::format(".jov/attachments/{}/{}", sanitize_thread_dir(thread.str()), stored_file_name(id, safe_name));
}

std::optional<fs::path> resolve_storage_path(const fs::path& root, const fs::path& relative) {
  // A path such as "/x", or on Windows "C:x", is refused before any component is examined.
  if (relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const fs::path& part : relative) {
    // Iterating a path with a trailing separator produces an empty element, which is skipped just
    // like ".".
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;

  // Below the root no entry on the way may be a link; the check stops at
  // the first missing entry, as nothing exists below it.
  fs::path full = root;
  // The root itself is never inspected; only entries created below it are checked for links.
  bool checking = true;
  for (const fs::path& part : parts) {
    full /= part;
    if (!checking) continue;
    switch (entry_kind(full)) {
      case EntryKind::absent:
        checking = false;
        break;
      case EntryKind::other:
        break;
      case EntryKind::link:
      case EntryKind::unreadable:
        return std::nullopt;
    }
  }
  // The path is returned even when the file does not exist yet, so it also serves for writing a
  // new upload.
  return full;
}

std::unordered_map<MessageId, std::vector<AttachmentRecord>> group_by_message(
    std::span<const AttachmentRecord> records) {
  std::unordered_map<MessageId, std::vector<AttachmentRecord>> groups;
  for (const AttachmentRecord& record : records) {
    // Records that no message has taken are left out, and each grouped record is a copy.
    if (record.message_id) groups[*record.message_id].push_back(record);
  }
  return groups;
}

void append_references(std::string& text, const MessageRecord& message) {
  for (const AttachmentRecord& a : message.attachments) {
    fmt::format_to(std::back_inserter(text), "[Attachment: {} ({}, {} B)]\n", a.filename, a.mime, a.size_bytes);
  }
}

std::expected<std::vector<AttachmentRecord>, AttachmentRefError> resolve_for_send(
    std::span<const std::optional<AttachmentRecord>> found, std::span<const AttachmentId> ids, const ThreadId& thread) {
  auto fail = [](auto error) { return std::unexpected(AttachmentRefError{std::move(error)}); };
  std::unordered_set<AttachmentId> seen;
  std::vector<AttachmentRecord> resolved;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const AttachmentId& id = ids[i];
    // The duplicate check comes before the lookup, so in [a, a] with `a` valid, the second `a`
    // fails as Duplicate.
    if (!seen.insert(id).second) return fail(AttachmentRefError::Duplicate{id});
    // `found` is matched to `ids` by position; a missing position counts as not found.
    if (i >= found.size() || !found[i]) return fail(AttachmentRefError::Unknown{id});
    const AttachmentRecord& record = *found[i];
    if (record.thread_id != thread) return fail(AttachmentRefError::WrongThread{id, thread});
    if (record.message_id) return fail(AttachmentRefError::AlreadySent{id});
    resolved.push_back(record);
  }
  return resolved;
}

std::vector<ProviderAttachment> provider_attachments(std::span<const AttachmentRecord> records,
                                                     const std::optional<fs::path>& root) {
  std::vector<ProviderAttachment> out;
  out.reserve(records.size());
  for (const AttachmentRecord& record : records) {
    std::optional<std::string> path;
    if (root) {
      // A record whose path does not resolve is still listed, but with no path, so the count of
      // entries always equals the count of records.
      if (auto full = resolve_storage_path(*root, record.storage_path)) path = full->string();
    }
    out.push_back(ProviderAttachment{record.filename, record.mime, std::move(path), record.size_bytes});
  }
  return out;
}

}  // namespace jov::core
