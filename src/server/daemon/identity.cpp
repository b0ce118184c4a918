#include "server/daemon/identity.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/text.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {

base::Result<proto::ids::ServerId> load_or_create_server_id(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / "server-id";
  auto text = files::read_file(path);
  if (text) {
    if (!base::is_valid_utf8(*text)) return std::unexpected(base::ContextError("stream did not contain valid UTF-8"));
    std::string id = base::trim_unicode(*text);
    if (id.empty()) return std::unexpected(base::ContextError(fmt::format("{} is empty", path.string())));
    return proto::ids::ServerId(std::move(id));
  }
  if (text.error() != ENOENT) return std::unexpected(base::ContextError(files::os_error(text.error())));

  if (auto made = files::create_private_dirs(data_dir); !made) return std::unexpected(base::ContextError(made.error()));
  proto::ids::ServerId id = proto::ids::new_server_id();
  if (auto written = files::write_file(path, id.str() + "\n", false); !written) {
    return std::unexpected(base::ContextError(written.error()));
  }
  return id;
}

}  // namespace jov::server::daemon
