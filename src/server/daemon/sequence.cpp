#include "server/daemon/sequence.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {

base::Result<std::uint64_t> reserve_first_seq(const std::filesystem::path& data_dir) {
  if (auto made = files::create_private_dirs(data_dir); !made) return std::unexpected(base::ContextError(made.error()));
  std::filesystem::path path = data_dir / "hub-seq";

  std::uint64_t stored = 0;
  auto text = files::read_file(path);
  if (!text && text.error() != ENOENT) return std::unexpected(base::ContextError(files::os_error(text.error())));
  if (text) {
    if (!base::is_valid_utf8(*text)) return std::unexpected(base::ContextError("stream did not contain valid UTF-8"));
    std::string trimmed = base::trim_unicode(*text);
    std::string_view digits = trimmed;
    if (!digits.empty()) {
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
  if (stored > std::numeric_limits<std::uint64_t>::max() - kBlock) {
    return std::unexpected(base::ContextError("hub sequence overflow"));
  }

  std::filesystem::path tmp = data_dir / fmt::format("{}.tmp", "hub-seq");
  if (auto written = files::write_file(tmp, fmt::format("{}\n", stored + kBlock), true); !written) {
    return std::unexpected(base::ContextError(written.error()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(base::ContextError(files::os_error(ec.value())));
  if (auto synced = files::sync_dir(data_dir); !synced) return std::unexpected(base::ContextError(synced.error()));
  return stored + 1;
}

}  // namespace jov::server::daemon
