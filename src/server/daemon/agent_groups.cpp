#include "server/daemon/agent_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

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
  if (ignored) return fmt::format("warning: {}; no process an earlier run left is ended", *ignored);
  if (ended == 0) return std::nullopt;
  return fmt::format("ended {} processes an earlier run left in its agents' process groups ({} groups recorded)", ended,
                     groups);
}

PreviousRunAgents end_previous_run_agents(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kName;
  PreviousRunAgents found;
  auto text = files::read_regular_file(path, kMaxRecord);
  if (!text) {
    if (text.error().err != ENOENT) found.ignored = fmt::format("cannot read {} ({})", path.string(), text.error().why);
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
  rt::observe_child_groups(std::move(record));
  return std::unique_ptr<RecordingChildGroups>(new RecordingChildGroups());
}

RecordingChildGroups::~RecordingChildGroups() { rt::observe_child_groups(nullptr); }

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
  std::lock_guard lock(record->mu_);
  record->write_locked();
  return record;
}

void AgentGroupRecord::started(int pgid, std::uint64_t start_ticks) noexcept {
  std::lock_guard lock(mu_);
  try {
    groups_.insert_or_assign(pgid, start_ticks);
  } catch (...) {
    return;  // out of memory: this group goes unrecorded
  }
  write_locked();
}

void AgentGroupRecord::ended(int pgid) noexcept {
  std::lock_guard lock(mu_);
  if (groups_.erase(pgid) > 0) write_locked();
}

std::optional<std::pair<std::string, std::string>> AgentGroupRecord::environment_mark() const {
  return std::pair<std::string, std::string>(kMarkVariable, mark_);
}

std::map<int, std::uint64_t> AgentGroupRecord::groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

void AgentGroupRecord::write_locked() noexcept {
  std::string failure;
  try {
    const std::filesystem::path path = data_dir_ / kName;
    const std::filesystem::path tmp = data_dir_ / fmt::format("{}.tmp", kName);
    // Not flushed to the disk: the record is for a daemon killed, not for a
    // machine that stopped (its processes stopped with it).
    if (auto written = files::write_file(tmp, agent_groups_text(boot_, mark_, groups_), false); !written) {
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
