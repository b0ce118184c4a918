#include "server/daemon/agent_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "base/log.h"
#include "base/secrets.h"
#include "rt/leftover_groups.h"
#include "rt/proc_stat.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {

namespace {

constexpr std::string_view kName = "agent-groups";
constexpr std::string_view kHeader = "vize agent groups";
constexpr std::string_view kBootPrefix = "boot ";
constexpr std::string_view kMarkPrefix = "mark ";
// The variable every child of a run carries (rt/process.h), with the run's mark.
constexpr std::string_view kMarkVariable = "JOV_AGENT_RUN";
// Far more than any run records (a group is a line of some 20 bytes).
constexpr std::size_t kMaxRecord = 1 << 20;
// Never a boot id: /proc/sys/kernel/random/boot_id could not be read.
constexpr std::string_view kUnknownBoot = "unknown";

std::string current_boot() { return rt::boot_id().value_or(std::string(kUnknownBoot)); }

struct Parsed {
  std::string boot;
  std::string mark;
  std::vector<rt::RecordedGroup> groups;
};

// A fresh mark: 128 random bits in hex.
std::string new_mark() {
  const std::string bytes = base::random_bytes(16);
  std::string mark;
  for (unsigned char b : bytes) mark += fmt::format("{:02x}", b);
  return mark;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The record in `text`, or what is wrong with it.
std::expected<Parsed, std::string> parse(std::string_view text) {
  Parsed parsed;
  std::size_t number = 0;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::unexpected(fmt::format("line {} is cut short", number + 1));
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    ++number;
    if (number == 1) {
      if (line != kHeader) return std::unexpected(fmt::format("it does not start with \"{}\"", kHeader));
    } else if (number == 2) {
      if (!line.starts_with(kBootPrefix) || line.size() == kBootPrefix.size()) {
        return std::unexpected("line 2 is not \"boot {id}\"");
      }
      parsed.boot = std::string(line.substr(kBootPrefix.size()));
    } else if (number == 3) {
      const std::string_view mark = line.substr(std::min(line.size(), kMarkPrefix.size()));
      if (!line.starts_with(kMarkPrefix) || mark.empty() || mark.find_first_of(" =") != std::string_view::npos) {
        return std::unexpected("line 3 is not \"mark {id}\"");
      }
      parsed.mark = std::string(mark);
    } else {
      const auto space = line.find(' ');
      rt::RecordedGroup group;
      if (space == std::string_view::npos || !parse_number(line.substr(0, space), group.pgid) || group.pgid <= 0 ||
          !parse_number(line.substr(space + 1), group.leader_start_ticks)) {
        return std::unexpected(fmt::format("line {} is not \"{{pgid}} {{start ticks}}\"", number));
      }
      parsed.groups.push_back(group);
    }
  }
  if (number < 3) return std::unexpected("it is cut short");
  return parsed;
}

}  // namespace

std::optional<std::string> PreviousRunAgents::note() const {
  if (ignored) {
    return fmt::format("warning: {}; no process an earlier run left is ended{}", *ignored,
                       unwritable ? ", and this run's agents' process groups cannot be recorded there" : "");
  }
  if (ended == 0) return std::nullopt;
  return fmt::format("ended {} {} an earlier run left in its agents' process groups ({} {} recorded)", ended,
                     ended == 1 ? "process" : "processes", groups, groups == 1 ? "group" : "groups");
}

PreviousRunAgents end_previous_run_agents(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kName;
  PreviousRunAgents found;
  auto text = files::read_regular_file(path, kMaxRecord);
  if (!text) {
    if (text.error().err != ENOENT) found.ignored = fmt::format("cannot read {} ({})", path.string(), text.error().why);
    // A rename replaces anything else, a directory never.
    found.unwritable = text.error().err == EISDIR;
    return found;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    found.ignored = fmt::format("{} is not a record of agent process groups: {}", path.string(), parsed.error());
    return found;
  }
  found.groups = parsed->groups.size();
  if (parsed->boot == kUnknownBoot || parsed->boot != current_boot()) return found;  // another boot: all gone
  found.ended = rt::end_leftover_groups(parsed->groups, fmt::format("{}={}", kMarkVariable, parsed->mark));
  return found;
}

std::unique_ptr<RecordingChildGroups> RecordingChildGroups::install(std::shared_ptr<AgentGroupRecord> record) {
  rt::observe_child_groups(record);
  return std::unique_ptr<RecordingChildGroups>(new RecordingChildGroups(std::move(record)));
}

RecordingChildGroups::~RecordingChildGroups() {
  rt::observe_child_groups(nullptr);
  // A start under way may still tell the record (it holds it): once
  // stopped, the record writes nothing more, so nothing is written once
  // the lock is gone.
  record_->stop();
}

std::string agent_groups_text(const std::string& boot, const std::string& mark,
                              const std::map<int, std::uint64_t>& groups) {
  std::string text = fmt::format("{}\n{}{}\n{}{}\n", kHeader, kBootPrefix, boot, kMarkPrefix, mark);
  for (const auto& [pgid, start] : groups) text += fmt::format("{} {}\n", pgid, start);
  return text;
}

AgentGroupRecord::AgentGroupRecord(std::filesystem::path data_dir, std::string boot, std::string mark)
    : data_dir_(std::move(data_dir)), boot_(std::move(boot)), mark_(std::move(mark)) {}

std::shared_ptr<AgentGroupRecord> AgentGroupRecord::start(const std::filesystem::path& data_dir) {
  std::shared_ptr<AgentGroupRecord> record(new AgentGroupRecord(data_dir, current_boot(), new_mark()));
  // A directory there was reported as the last run's record was looked for.
  std::error_code ec;
  record->warned_ = std::filesystem::is_directory(std::filesystem::symlink_status(data_dir / kName, ec));
  record->write(agent_groups_text(record->boot_, record->mark_, {}));
  try {
    record->writer_ = std::thread([raw = record.get()] { raw->write_loop(); });
    record->has_writer_ = true;
  } catch (const std::system_error&) {
    // No thread: every change is written by whoever makes it.
  }
  return record;
}

AgentGroupRecord::~AgentGroupRecord() { stop(); }

void AgentGroupRecord::started(int pgid, std::uint64_t start_ticks) noexcept {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  try {
    groups_.insert_or_assign(pgid, start_ticks);
  } catch (...) {
    return;  // out of memory: this group goes unrecorded
  }
  changed_locked();
  const std::uint64_t mine = version_;
  written_.wait(lock, [&] { return written_version_ >= mine || stopped_; });
}

void AgentGroupRecord::ended(int pgid) noexcept {
  std::lock_guard lock(mu_);
  if (stopped_ || groups_.erase(pgid) == 0) return;
  changed_locked();
}

void AgentGroupRecord::changed_locked() noexcept {
  ++version_;
  if (has_writer_) {
    wake_writer_.notify_one();
    return;
  }
  // Without a writer, under the lock: one write at a time.
  try {
    write(agent_groups_text(boot_, mark_, groups_));
  } catch (...) {
    // Out of memory: the record stays as last written.
  }
  written_version_ = version_;
}

void AgentGroupRecord::write_loop() noexcept {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_writer_.wait(lock, [&] { return version_ != written_version_ || stopping_; });
    if (version_ == written_version_) break;  // stopping, and everything is written
    const std::uint64_t taken = version_;
    std::string text;
    try {
      text = agent_groups_text(boot_, mark_, groups_);
    } catch (...) {
      // Out of memory: the record stays as last written.
    }
    lock.unlock();
    if (!text.empty()) write(text);
    lock.lock();
    written_version_ = taken;
    written_.notify_all();
  }
  stopped_ = true;
  written_.notify_all();
}

void AgentGroupRecord::stop() noexcept {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!has_writer_) stopped_ = true;
  }
  wake_writer_.notify_one();
  if (writer_.joinable()) writer_.join();
}

std::optional<std::pair<std::string, std::string>> AgentGroupRecord::environment_mark() const {
  return std::pair<std::string, std::string>(kMarkVariable, mark_);
}

std::map<int, std::uint64_t> AgentGroupRecord::groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

void AgentGroupRecord::write(const std::string& text) noexcept {
  std::string failure;
  try {
    const std::filesystem::path path = data_dir_ / kName;
    const std::filesystem::path tmp = data_dir_ / fmt::format("{}.tmp", kName);
    // Whatever stands at the temporary name goes first: a FIFO left there
    // would hold the write's open for ever.
    (void)::unlink(tmp.c_str());
    // Not flushed to the disk: the record is for a daemon killed, not for a
    // machine that stopped (its processes stopped with it).
    if (auto written = files::write_file(tmp, text, false); !written) {
      failure = written.error();
    } else {
      std::error_code ec;
      std::filesystem::rename(tmp, path, ec);
      if (ec) failure = files::os_error(ec.value());
    }
    if (failure.empty()) {
      warned_ = false;
    } else if (!warned_) {
      warned_ = true;
      base::warn("cannot write {}: {}; the agents' helpers may outlive a killed daemon", path.string(), failure);
    }
  } catch (...) {
    // Out of memory: the record stays as last written.
  }
}

}  // namespace jov::server::daemon
