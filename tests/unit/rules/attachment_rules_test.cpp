/*
 * Checks for the attachment rules: limits read from a name lookup or the process environment with
 * fallbacks, matching against the MIME allow-list, upload validation and its order, filename
 * cleaning, and the storage paths built from ids, threads and names. Long names are shortened for
 * disk only. Storage paths resolve under a root, lexically and, in a temp-dir fixture, past
 * symlinks. Records are built, grouped by message, written as agent references, resolved for
 * sending and mapped to provider attachments. Most tests are tables whose results become "ok" or
 * "code: text" strings.
 */
#include "core/rules/attachment_rules.h"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// The list used when no usable MIME list is configured. A default-constructed AttachmentLimits
// carries it too.
const std::vector<std::string> kDefaultMime = {"text/*",           "image/*",           "application/json",
                                               "application/xml",  "application/pdf",   "application/zip",
                                               "application/gzip", "application/x-tar", "application/octet-stream"};

// Serves a map as the environment lookup, with absent names giving nullopt, so tests never touch
// the process environment.
AttachmentLimits limits_from(const std::map<std::string, std::string>& env) {
  return AttachmentLimits::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(AttachmentLimits, Defaults) {
  const AttachmentLimits limits = limits_from({});
  // 26214400 is 25 × 1024 × 1024 bytes.
  EXPECT_EQ(limits.max_bytes, 26214400u);
  EXPECT_EQ(limits.max_count, 10u);
  EXPECT_EQ(limits.max_filename_chars, 180u);
  EXPECT_EQ(limits.allowed_mime, kDefaultMime);
  EXPECT_EQ(AttachmentLimits{}.allowed_mime, kDefaultMime);
}

TEST(AttachmentLimits, NumbersFromTheEnvironment) {
  struct Case {
    std::string value;
    std::uint64_t want_bytes;
  };
  // Any value that is not accepted falls back silently to the default; no case reports an error.
  const std::uint64_t fallback = 26214400;
  // Accepted values have surrounding whitespace trimmed, at most one leading '+', only ASCII
  // digits (leading zeros allowed), and a result above zero that fits uint64. 18446744073709551615
  // is accepted; one more falls back.
  const std::vector<Case> cases = {
      {"+1048576", 1048576},
      {" 2048\t", 2048},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", fallback},
      {" 0 ", fallback},
      {"-1", fallback},
      {"1e6", fallback},
      {"12k", fallback},
      {"", fallback},
      {"+", fallback},
      {"++5", fallback},
      {"+ 5", fallback},
      {"\xd9\xa3", fallback},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const Case& c : cases) {
    const AttachmentLimits limits =
        limits_from({{"JOV_ATTACHMENT_MAX_BYTES", c.value}, {"JOV_ATTACHMENT_MAX_COUNT", c.value}});
    EXPECT_EQ(limits.max_bytes, c.want_bytes) << c.value;
    EXPECT_EQ(limits.max_count, c.want_bytes == fallback ? 10u : c.want_bytes) << c.value;
  }
}

TEST(AttachmentLimits, MimeListFromTheEnvironment) {
  // Entries are split on commas, trimmed and lowercased, and empty ones are dropped. A list with
  // no entries left gives the defaults; duplicates are kept.
  EXPECT_EQ(limits_from({{"JOV_ATTACHMENT_ALLOWED_MIME", " Text/*, ,APPLICATION/PDF "}}).allowed_mime,
            (std::vector<std::string>{"text/*", "application/pdf"}));
  EXPECT_EQ(limits_from({{"JOV_ATTACHMENT_ALLOWED_MIME", ", ,"}}).allowed_mime, kDefaultMime);
  EXPECT_EQ(limits_from({{"JOV_ATTACHMENT_ALLOWED_MIME", ""}}).allowed_mime, kDefaultMime);
  EXPECT_EQ(limits_from({{"JOV_ATTACHMENT_ALLOWED_MIME", "a/b,a/b"}}).allowed_mime,
            (std::vector<std::string>{"a/b", "a/b"}));
}

TEST(AttachmentLimits, FromEnvReadsTheProcessEnvironment) {
  ::setenv("JOV_ATTACHMENT_MAX_COUNT", "+3", 1);
  ::setenv("JOV_ATTACHMENT_ALLOWED_MIME", "image/png", 1);
  // The variables are unset right after the read, so later tests in the process see the defaults
  // again.
  const AttachmentLimits limits = AttachmentLimits::from_env();
  ::unsetenv("JOV_ATTACHMENT_MAX_COUNT");
  ::unsetenv("JOV_ATTACHMENT_ALLOWED_MIME");
  EXPECT_EQ(limits.max_count, 3u);
  EXPECT_EQ(limits.allowed_mime, (std::vector<std::string>{"image/png"}));
}

TEST(AttachmentMime, PatternsMatchExactlyOrByTypePrefix) {
  AttachmentLimits limits;
  limits.allowed_mime = {"text/*", "Application/PDF"};
  struct Case {
    std::string mime;
    bool want;
  };
  const std::vector<Case> cases = {
      {"text/plain", true},      {"TEXT/Plain ", true},       {"text/", true}, {"text", false}, {"texts/plain", false},
      {"application/pdf", true}, {"application/pdfx", false}, {"", false},     {"  ", false},   {"image/png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(limits.mime_allowed(c.mime), c.want) << c.mime;
  limits.allowed_mime = {"*/*"};
  EXPECT_TRUE(limits.mime_allowed("application/x-sh"));
  EXPECT_FALSE(limits.mime_allowed(" "));
}

// "ok" or "code: text".
std::string attachment_outcome(const std::expected<void, AttachmentError>& r) {
  return r ? "ok" : std::string(r.error().code()) + ": " + r.error().to_string();
}

TEST(AttachmentUpload, ChecksNameThenMimeThenSize) {
  const AttachmentLimits limits;
  // "type/subtype" at its registered longest, 255 bytes, and past it; the
  // refusal shows the first 255 bytes of a longer type.
  const std::string longest = "text/" + std::string(250, 'x');
  // A type over 255 bytes is refused and shown as its first 255 bytes followed by an ellipsis.
  const std::string too_long = "invalid_mime: attachment MIME type \"" + longest + "\u2026\" is not allowed";
  std::string bells_shown;
  for (int i = 0; i < 250; ++i) bells_shown += "\\u{7}";
  struct Case {
    std::string filename;
    std::string mime;
    std::uint64_t size;
    std::string want;
  };
  // The size limit is inclusive: 26214400 passes and 26214401 is refused. The last two cases carry
  // several faults; only the filename is reported for "..", and only the MIME type for "a.txt",
  // which shows the order name, MIME, size.
  const std::vector<Case> cases = {
      {"report.pdf", "application/pdf", 26214400, "ok"},
      {"notes.txt", "TEXT/Plain ", 0, "ok"},
      {"report.pdf", "application/pdf", 26214401,
       "attachment_too_large: attachment is 26214401 bytes; the limit is 26214400 bytes"},
      {"run.sh", "application/x-sh", 1, "invalid_mime: attachment MIME type \"application/x-sh\" is not allowed"},
      {"a.txt",
       " text/pl\x07"
       "ain ",
       1, "invalid_mime: attachment MIME type \"text/pl\\u{7}ain\" is not allowed"},
      {"a.txt", "text/plain\xc2\x85", 1, "invalid_mime: attachment MIME type \"text/plain\" is not allowed"},
      {"a.txt", "", 1, "invalid_mime: attachment MIME type \"\" is not allowed"},
      {"a.txt", longest, 1, "ok"},
      {"a.txt", "  " + longest + " ", 1, "ok"},
      {"a.txt", longest + "x", 1, too_long},
      {"a.txt", "text/" + std::string(65530, 'x'), 1, too_long},
      {"a.txt", "text/" + std::string(65530, '\x07'), 1,
       "invalid_mime: attachment MIME type \"text/" + bells_shown + "\u2026\" is not allowed"},
      {"..", "application/x-sh", 99999999999,
       "invalid_filename: invalid attachment filename: filename must not be empty or a relative path segment"},
      {"a.txt", "application/x-sh", 99999999999,
       "invalid_mime: attachment MIME type \"application/x-sh\" is not allowed"},
  };
  for (const Case& c : cases) {
    // Shown by their start: the long cases would fill pages.
    const std::string got = attachment_outcome(limits.validate_upload(c.filename, c.mime, c.size));
    EXPECT_TRUE(got == c.want) << base::truncate_chars(c.mime, 60) << "\n got: " << base::truncate_chars(got, 400)
                               << "\nwant: " << base::truncate_chars(c.want, 400);
  }
}

// Both '/' and '\' separate segments, and only the last non-empty segment is kept, trimmed of
// spaces and dots at its ends. A segment that ends up empty, ".", ".." or blank is refused.
TEST(AttachmentFilename, KeepsTheLastSegmentTrimmed) {
  struct Case {
    std::string name;
    std::string want;  // "=name" or the reason
  };
  const std::string empty = "filename must not be empty or a relative path segment";
  const std::string control = "control characters are not allowed";
  // Control characters are refused only in the kept segment. The length limit counts characters.
  const std::vector<Case> cases = {
      {"C:\\docs\\q3\\report.pdf", "=report.pdf"},
      {"../../etc/passwd", "=passwd"},
      {"  /tmp/dir/ ", "=dir"},
      {"\\\\server\\share\\x.txt\\\\", "=x.txt"},
      {".env", "=env"},
      {"notes.txt.", "=notes.txt"},
      {" . archive.tar.gz . ", "=archive.tar.gz"},
      {"a / b.txt", "=b.txt"},
      {"caf\xc3\xa9 \xe2\x98\x95.txt", "=caf\xc3\xa9 \xe2\x98\x95.txt"},
      {"..", empty},
      {".", empty},
      {"/", empty},
      {"   ", empty},
      {"", empty},
      {"dir/..", empty},
      {". .. .", empty},  // trimming once would leave ".."
      {"a\tb.txt", control},
      {"a\x7f.txt", control},
      {"a\xc2\x9f.txt", control},
      {"evil\x01/ok.txt", "=ok.txt"},  // only the last segment is checked
      {std::string(180, 'n'), "=" + std::string(180, 'n')},
      {std::string(181, 'n'), "filename must be at most 180 characters"},
  };
  for (const Case& c : cases) {
    // 180 matches the default max_filename_chars but is passed explicitly here.
    auto r = safe_filename(c.name, 180);
    if (r) {
      EXPECT_EQ("=" + *r, c.want) << c.name;
    } else {
      // A refusal must be InvalidFilename with exactly the reason string, not just any error.
      EXPECT_EQ(r.error(), (AttachmentError{AttachmentError::InvalidFilename{c.want}})) << c.name;
    }
  }
  std::string wide;
  for (int i = 0; i < 180; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(safe_filename(wide, 180));
  // 180 two-byte characters (360 bytes) pass; one more character fails, so the limit is in
  // characters.
  EXPECT_EQ(safe_filename(wide + "e", 180).error().to_string(),
            "invalid attachment filename: filename must be at most 180 characters");
}

TEST(AttachmentPaths, RelativeStoragePaths) {
  // Team storage is "attachments/{id}__{name}".
  EXPECT_EQ(team_storage_relative_path(AttachmentId("at1"), "a.txt"), "attachments/at1__a.txt");
  struct Case {
    std::string thread;
    std::string want;
  };
  // Agent storage sits under ".jov/attachments/{thread}/". Each thread character outside letters,
  // digits, '-', '.' and '_' becomes one underscore, whatever its byte length. Only a thread that
  // is exactly ".", ".." or empty becomes "unknown"; "../.." keeps its dots.
  const std::vector<Case> cases = {
      {"t-1.x_Y", ".jov/attachments/t-1.x_Y/at1__a.txt"},
      {"a/b", ".jov/attachments/a_b/at1__a.txt"},
      {"../..", ".jov/attachments/.._../at1__a.txt"},
      {"..", ".jov/attachments/unknown/at1__a.txt"},
      {".", ".jov/attachments/unknown/at1__a.txt"},
      {"", ".jov/attachments/unknown/at1__a.txt"},
      {"caf\xc3\xa9 \xe2\x98\x95", ".jov/attachments/caf___/at1__a.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_storage_relative_path(ThreadId(c.thread), AttachmentId("at1"), "a.txt"), c.want) << c.thread;
  }
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A name the upload accepts (180 characters) can take 720 bytes; the file on
// disk, "{id}__{name}" and its ".part" beside it, must fit a file system's
// 255 bytes. The name is cut to whole UTF-8 characters with its extension
// kept; a short name is used as it is.
TEST(AttachmentPaths, LongNamesAreShortenedOnDiskOnly) {
  // A 36-character id makes a 38-byte prefix, which leaves 255 - 38 - len(".part") = 212 bytes for
  // the name.
  const AttachmentId id("0b6e2f4c-9a51-4d0e-8c3b-2f1a7d9e6c58");
  const std::string prefix = id.str() + "__";
  struct Case {
    std::string name;
    std::string extension;  // what the stored name must end with
  };
  const Case cases[] = {
      {repeat("Ã©", 180), ""},                    // 180 x e-acute: 360 bytes
      {repeat("ð", 100), ""},              // 100 emoji: 400 bytes
      {repeat("ð", 96) + ".pdf", ".pdf"},  // the extension survives the cut
      {repeat("a", 175) + "." + repeat("Ã©", 4), "." + repeat("Ã©", 4)},
      {"x." + repeat("â", 177), ""},          // an "extension" too long to keep
      {repeat("â", 71) + "a.tar.gz", ".gz"},  // exactly 221 bytes: fits, unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = stored_file_name(id, c.name);
    ASSERT_TRUE(stored.starts_with(prefix));
    const std::string kept = stored.substr(prefix.size());
    EXPECT_TRUE(base::is_valid_utf8(stored));
    EXPECT_LE(stored.size() + std::string_view(".part").size(), 255u) << "the part file fits too";
    EXPECT_TRUE(kept.ends_with(c.extension));
    // The cut keeps the beginning of the name: what is left, less the
    // extension, starts the client's name.
    EXPECT_TRUE(c.name.starts_with(std::string_view(kept).substr(0, kept.size() - c.extension.size())));
    // Names that fit the 212-byte budget are stored unchanged.
    if (prefix.size() + c.name.size() + 5 <= 255) {
      EXPECT_EQ(kept, c.name);
    } else {
      // kept.size() + 4 > 212 means the cut name is at least 209 bytes. It falls short of the
      // budget by less than one four-byte UTF-8 character.
      EXPECT_GT(kept.size() + 4, 255 - prefix.size() - 5) << "cut by at most one character's bytes";
    }
    // Both path builders embed the same stored_file_name, so the shortening reaches team and agent
    // storage alike.
    EXPECT_EQ(team_storage_relative_path(id, c.name), "attachments/" + stored);
    EXPECT_EQ(agent_storage_relative_path(ThreadId("t1"), id, c.name), ".jov/attachments/t1/" + stored);
  }
}

TEST(AttachmentPaths, ResolveStaysUnderTheRootLexically) {
  // The root does not exist, so these results can come only from the path text.
  const fs::path root = "/nonexistent/vize-root";
  struct Case {
    std::string relative;
    std::optional<fs::path> want;
  };
  // Empty and "." segments and doubled slashes are dropped. A ".." that climbs above the root or
  // returns to it is refused, as are absolute paths and paths naming the root itself. "x__.." is
  // an ordinary name.
  const std::vector<Case> cases = {
      {"./a/b", root / "a" / "b"},
      {"a//b/./c", root / "a" / "b" / "c"},
      {"attachments/x__..", root / "attachments" / "x__.."},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/x", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_storage_path(root, c.relative), c.want) << c.relative;
}

// Each test gets a fresh temp dir holding a root with one stored file and an "outside" dir with a
// secret file. Links out of the root can then be planted.
class AttachmentFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vize-attach-XXXXXX").string();
    // mkdtemp fills in the X's of the pattern in place. If it fails, SetUp stops and the test body
    // does not run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    root_ = tmp_ / "root";
    fs::create_directories(root_ / ".jov" / "attachments" / "t1");
    fs::create_directories(tmp_ / "outside" / "t1");
    std::ofstream(tmp_ / "outside" / "secret") << "secret";
    std::ofstream(root_ / ".jov" / "attachments" / "t1" / "at1__a.txt") << "a";
  }
  void TearDown() override {
    std::error_code e;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    fs::remove_all(tmp_, e);
  }
  fs::path tmp_;
  fs::path root_;
};

TEST_F(AttachmentFs, ResolveRefusesLinksBelowTheRoot) {
  EXPECT_EQ(resolve_storage_path(root_, ".jov/attachments/t1/at1__a.txt"), root_ / ".jov/attachments/t1/at1__a.txt");
  // Entries that do not exist yet (an upload about to be written) resolve.
  EXPECT_EQ(resolve_storage_path(root_, ".jov/attachments/t2/at2__b.txt"), root_ / ".jov/attachments/t2/at2__b.txt");

  // A file link inside the root pointing outside it is refused, even though its lexical path is
  // under the root.
  fs::create_symlink(tmp_ / "outside" / "secret", root_ / ".jov" / "attachments" / "t1" / "at9__s.txt");
  EXPECT_EQ(resolve_storage_path(root_, ".jov/attachments/t1/at9__s.txt"), std::nullopt);

  // A directory link on the way to the entry is refused as well, whether or not the final entry
  // exists behind it.
  fs::create_directory_symlink(tmp_ / "outside", root_ / "attachments");
  EXPECT_EQ(resolve_storage_path(root_, "attachments/t1/x"), std::nullopt);
  EXPECT_EQ(resolve_storage_path(root_, "attachments/secret"), std::nullopt);

  // The root itself may be reached through a link.
  fs::create_directory_symlink(root_, tmp_ / "root-link");
  // The result keeps the linked root as given rather than its target, so only links below the root
  // are followed in the check.
  EXPECT_EQ(resolve_storage_path(tmp_ / "root-link", ".jov/attachments/t1/at1__a.txt"),
            tmp_ / "root-link" / ".jov/attachments/t1/at1__a.txt");
}

// Each record is named id + ".txt", is 3 bytes, is created at 100 and uses the team storage path.
// A message id is set only when one is given.
AttachmentRecord record(std::string id, std::string thread, std::optional<std::string> message = std::nullopt) {
  AttachmentRecord r = build_record(AttachmentId(id), ThreadId(thread), id + ".txt", "text/plain", 3,
                                    team_storage_relative_path(AttachmentId(id), id + ".txt"), 100);
  if (message) r.message_id = MessageId(*message);
  return r;
}

TEST(AttachmentRecords, BuiltWithoutMessageAndWithItsUrl) {
  const AttachmentRecord r =
      build_record(AttachmentId("at1"), ThreadId("t1"), "a.txt", "text/plain", 42, "attachments/at1__a.txt", 1700);
  // The URL is built as "/api/threads/{thread}/attachments/{id}", and a new record has no message.
  EXPECT_EQ(r, (AttachmentRecord{AttachmentId("at1"), ThreadId("t1"), std::nullopt, "a.txt", "text/plain", 42,
                                 "attachments/at1__a.txt", "/api/threads/t1/attachments/at1", 1700}));
}

TEST(AttachmentRecords, GroupedByMessageInInputOrder) {
  const std::vector<AttachmentRecord> records = {record("a", "t", "m1"), record("b", "t"), record("c", "t", "m2"),
                                                 record("d", "t", "m1")};
  // Records without a message are left out. Within a group, input order is kept.
  auto groups = group_by_message(records);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[MessageId("m1")], (std::vector<AttachmentRecord>{records[0], records[3]}));
  EXPECT_EQ(groups[MessageId("m2")], (std::vector<AttachmentRecord>{records[2]}));
}

TEST(AttachmentRecords, ReferencesForAgents) {
  MessageRecord m;
  m.body = "see files";
  std::string text = "[You]\nsee files\n";
  // With no attachments the text is left as it was. Each attachment then adds one "[Attachment:
  // name (mime, size B)]" line, with the size in plain bytes.
  append_references(text, m);
  EXPECT_EQ(text, "[You]\nsee files\n");
  m.attachments = {record("a", "t"),
                   build_record(AttachmentId("b"), ThreadId("t"), "r (1).pdf", "application/pdf", 26214400, "x", 0)};
  append_references(text, m);
  EXPECT_EQ(text,
            "[You]\nsee files\n[Attachment: a.txt (text/plain, 3 B)]\n"
            "[Attachment: r (1).pdf (application/pdf, 26214400 B)]\n");
}

TEST(AttachmentRecords, ResolveForSendChecksIdByIdInOrder) {
  const std::optional<AttachmentRecord> a = record("a", "t1");
  const std::optional<AttachmentRecord> b = record("b", "t1");
  const std::optional<AttachmentRecord> other = record("o", "t2");
  const std::optional<AttachmentRecord> sent = record("s", "t1", "m1");
  const std::optional<AttachmentRecord> none;
  struct Case {
    std::vector<std::optional<AttachmentRecord>> found;
    std::vector<std::string> ids;
    std::string want;  // resolved ids, or "code: text"
  };
  // found[i] is the lookup result for ids[i]; a missing or empty entry means unknown. Ids are
  // checked one by one, and the first failing id decides the error. That is why "x","x" reports
  // unknown rather than duplicate, and "s","s" reports already sent.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{b, a}, {"b", "a"}, "b a"},
      {{a, a}, {"a", "a"}, "duplicate_attachment: attachment a is listed more than once"},
      {{none, none}, {"x", "x"}, "unknown_attachment: unknown attachment: x"},
      {{a}, {"a", "b"}, "unknown_attachment: unknown attachment: b"},
      {{a, other}, {"a", "o"}, "attachment_wrong_thread: attachment o does not belong to thread t1"},
      {{sent}, {"s"}, "attachment_already_sent: attachment s is already linked to a message"},
      {{other, sent}, {"o", "s"}, "attachment_wrong_thread: attachment o does not belong to thread t1"},
      {{sent, sent}, {"s", "s"}, "attachment_already_sent: attachment s is already linked to a message"},
  };
  for (const Case& c : cases) {
    std::vector<AttachmentId> ids;
    for (const std::string& id : c.ids) ids.emplace_back(id);
    auto r = resolve_for_send(c.found, ids, ThreadId("t1"));
    std::string got;
    if (r) {
      // Resolved ids are joined with single spaces in the returned order, which follows the
      // requested ids.
      for (const AttachmentRecord& x : *r) got += (got.empty() ? "" : " ") + x.id.str();
    } else {
      got = std::string(r.error().code()) + ": " + r.error().to_string();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(AttachmentFs, ProviderAttachmentsResolveUnderTheRoot) {
  AttachmentRecord ok = record("at1", "t1");
  ok.storage_path = ".jov/attachments/t1/at1__a.txt";
  AttachmentRecord escaping = record("at2", "t1");
  escaping.storage_path = "../outside/secret";
  const std::vector<AttachmentRecord> records = {ok, escaping};

  // A record whose storage path resolves under the root gets its absolute path. One that escapes
  // stays in the list with no path, and without a root no record gets a path.
  EXPECT_EQ(provider_attachments(records, root_),
            (std::vector<ProviderAttachment>{
                {"at1.txt", "text/plain", (root_ / ".jov/attachments/t1/at1__a.txt").string(), 3},
                {"at2.txt", "text/plain", std::nullopt, 3}}));
  EXPECT_EQ(provider_attachments(records, std::nullopt),
            (std::vector<ProviderAttachment>{{"at1.txt", "text/plain", std::nullopt, 3},
                                             {"at2.txt", "text/plain", std::nullopt, 3}}));
}

TEST(AttachmentErrors, TooManyIsTheMessageRoutesText) {
  const AttachmentError e{AttachmentError::TooMany{11, 10}};
  EXPECT_EQ(e.code(), "too_many_attachments");
  // The formatted text does not include the code, which is checked separately.
  EXPECT_EQ(fmt::format("{}", e), "message has 11 attachments; the limit is 10");
}

}  // namespace
}  // namespace jov::core
