#include "server/daemon/start_progress.h"

#include <system_error>

#include "server/files/file_io.h"

namespace jov::server::daemon {

void StartProgress::enter(std::string_view name) {
  std::lock_guard lock(mu_);
  step_.assign(name);
}

std::string StartProgress::step() const {
  std::lock_guard lock(mu_);
  return step_;
}

std::expected<void, std::string> StartProgress::place(const std::filesystem::path& staged,
                                                      const std::filesystem::path& target, bool durable) {
  {
    std::lock_guard lock(mu_);
    if (given_up_) {
      std::error_code ec;
      std::filesystem::remove(staged, ec);  // never placed: it goes too
      return std::unexpected(std::string("interrupted"));
    }
    if (auto moved = files::place_staged(staged, target, false); !moved) return moved;
    placed_.push_back(target);
  }
  // The directory's flush may wait on the disk; giving up need not wait
  // for it, the file is in place either way.
  if (durable) return files::sync_dir(target.parent_path());
  return {};
}

std::string StartProgress::give_up() {
  std::lock_guard lock(mu_);
  given_up_ = true;
  for (const std::filesystem::path& target : placed_) {
    std::error_code ec;
    std::filesystem::remove(target, ec);  // nothing more to do if it fails
  }
  placed_.clear();
  return step_;
}

}  // namespace jov::server::daemon
