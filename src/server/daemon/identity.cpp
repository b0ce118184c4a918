#include "server/daemon/identity.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {
namespace {

// Far more than an id needs; a larger file is not one this daemon wrote.
constexpr std::size_t kMaxServerIdFile = 64 * 1024;

}  // namespace

base::Result<proto::ids::ServerId> load_or_create_server_id(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / "server-id";
  auto text = files::read_regular_file(path, kMaxServerIdFile);
  if (text) {
    if (!base::is_valid_utf8(*text)) return std::unexpected(base::ContextError("stream did not contain valid UTF-8"));
    std::string id = base::trim_unicode(*text);
    if (id.empty()) return std::unexpected(base::ContextError(fmt::format("{} is empty", path.string())));
    return proto::ids::ServerId(std::move(id));
  }
  if (text.error().err != ENOENT) return std::unexpected(base::ContextError(text.error().text(path)));

  if (auto made = files::create_private_dirs(data_dir); !made) return std::unexpected(base::ContextError(made.error()));
  proto::ids::ServerId id = proto::ids::new_server_id();
  // Whole or not at all: a start cut short here must not leave an empty
  // file that every later start refuses.
  if (auto written = files::replace_file(path, id.str() + "\n", files::Access::shared, true); !written) {
    return std::unexpected(base::ContextError(written.error()));
  }
  return id;
}

}  // namespace jov::server::daemon
