/*
 * Reserves one block of event sequence numbers for each start. It reads the last reserved value
 * from hub-seq, writes that value plus 2^32 back durably and returns the first number of the new
 * block. The write ends before the return, so the numbers are recorded before any of them is
 * handed out.
 */
#include "server/daemon/sequence.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {
namespace {

// A number and white space; a larger file is not one this daemon wrote.
constexpr std::size_t kMaxSeqFile = 4096;

}  // namespace

base::Result<std::uint64_t> reserve_first_seq(const std::filesystem::path& data_dir) {
  if (auto made = files::create_private_dirs(data_dir); !made) return std::unexpected(base::ContextError(made.error()));
  std::filesystem::path path = data_dir / "hub-seq";

  std::uint64_t stored = 0;
  auto text = files::read_regular_file(path, kMaxSeqFile);
  if (!text && text.error().err != ENOENT) return std::unexpected(base::ContextError(text.error().text(path)));
  if (text) {
    if (!base::is_valid_utf8(*text)) return std::unexpected(base::ContextError("stream did not contain valid UTF-8"));
    std::string trimmed = base::trim_unicode(*text);
    std::string_view digits = trimmed;
    if (!digits.empty()) {
      // An optional + is dropped and only digits may remain, so a minus sign, inner spaces or hex
      // text are refused. from_chars then refuses values above 2^64-1.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
      if (ok) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stored);
        ok = ec == std::errc() && end == digits.data() + digits.size();
      }
      if (!ok) {
        return std::unexpected(base::ContextError(fmt::format("{} does not contain a u64 sequence", path.string())));
      }
    }
  }
  // Checked before adding, so the sum never wraps. A stored value of 2^64-1-2^32 still passes and
  // writes exactly 2^64-1.
  if (stored > std::numeric_limits<std::uint64_t>::max() - kBlock) {
    return std::unexpected(base::ContextError("hub sequence overflow"));
  }

  if (auto written = files::replace_file(path, fmt::format("{}\n", stored + kBlock), files::Access::shared, true);
      !written) {
    return std::unexpected(base::ContextError(written.error()));
  }
  // For example, a stored 0 writes 4294967296 and returns 1; the next start then returns
  // 4294967297.
  return stored + 1;
}

}  // namespace jov::server::daemon
