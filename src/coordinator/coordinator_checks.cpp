// Checks of requests against the live state, and the context a turn or a
// reply needs: attachments, the unseen part of a team conversation, read
// state and display labels.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/rules/agent_rules.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

// Trims the title with Unicode whitespace rules and uses the fallback when nothing remains, e.g. "
// " with fallback "Team" gives "Team".
std::string normalize_title(std::string_view title, std::string_view fallback) {
  std::string trimmed = base::trim_unicode(title);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// Returns the first error found, name before emoji. A missing emoji stays nullopt rather than
// being checked.
std::expected<std::pair<std::string, std::optional<std::string>>, core::FolderError> validated_folder_fields(
    std::string_view name, const std::optional<std::string>& emoji) {
  auto trimmed = core::normalize_folder_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  std::optional<std::string> kept;
  if (emoji) {
    auto checked = core::normalize_folder_emoji(*emoji);
    if (!checked) return std::unexpected(checked.error());
    kept = std::move(*checked);
  }
  return std::pair{std::move(*trimmed), std::move(kept)};
}

// Returns a message for the first problem, or nullopt when the config passes. Only Managed configs
// are checked; any other variant passes. The checks run in order: provider known, model not blank,
// model offered by that provider, thinking level supported.
std::optional<std::string> CoordinatorImpl::validate_agent_config(const core::AgentConfig& config) const {
  const auto* managed = std::get_if<core::AgentConfig::Managed>(&config.value);
  if (managed == nullptr) return std::nullopt;
  const core::ProviderRecord* provider = providers.find(managed->provider_id);
  if (provider == nullptr) {
    return fmt::format("invalid input: unknown provider {} — choose a provider in Settings → Providers",
                       managed->provider_id);
  }
  if (base::trim_unicode(managed->model).empty()) return std::string("invalid input: choose a model for this agent");
  const core::ModelOption* model = provider->model(managed->model);
  if (model == nullptr) {
    return fmt::format("invalid input: provider {} no longer offers model {}", base::quoted(provider->label),
                       base::quoted(managed->model));
  }
  // A model that lists no supported reasoning levels accepts any level, so the check runs only
  // when the list is not empty.
  if (managed->reasoning && !model->supported_reasoning.empty() && !model->supports(*managed->reasoning)) {
    return fmt::format("invalid input: model {} does not support thinking {}", base::quoted(model->id),
                       base::quoted(managed->reasoning->text()));
  }
  return std::nullopt;
}

std::expected<std::vector<core::AttachmentRecord>, core::AttachmentRefError>
CoordinatorImpl::resolve_attachments_for_send(const core::ThreadId& thread_id,
                                              const std::vector<core::AttachmentId>& ids) const {
  // An empty list returns at once, without touching the store.
  if (ids.empty()) return std::vector<core::AttachmentRecord>{};
  std::vector<std::optional<core::AttachmentRecord>> found;
  found.reserve(ids.size());
  for (const core::AttachmentId& id : ids) {
    auto loaded = store->load_attachment(id);
    // The first load that fails stops the resolution and is reported as Unknown for that id.
    if (!loaded) return std::unexpected(core::AttachmentRefError{core::AttachmentRefError::Unknown{id}});
    found.push_back(std::move(*loaded));
  }
  // The records are passed with the requested ids and the thread, so core::resolve_for_send can
  // judge each reference in its own order.
  return core::resolve_for_send(found, ids, thread_id);
}

// The cursor for the pair (thread, agent) counts how many messages this agent has been handed.
// Clamping it to the thread's count keeps a stale cursor from reading past the end. For example,
// cursor 5 and count 8 read from position 5 on, which is three messages.
std::pair<std::string, std::vector<core::ProviderAttachment>> CoordinatorImpl::take_team_context(
    const core::ThreadId& thread_id, const core::AgentId& agent_id) {
  const core::SessionKey key{thread_id, agent_id};
  std::uint64_t cursor = 0;
  if (auto it = cursors.find(key); it != cursors.end()) cursor = it->second;
  std::uint64_t count = 0;
  if (auto it = thread_messages.find(thread_id); it != thread_messages.end()) count = it->second.count;
  const std::uint64_t from = std::min(cursor, count);

  // Only the unseen tail is read. When it cannot be read the cursor stays,
  // so the next turn is handed what this one missed.
  std::vector<core::MessageRecord> unseen;
  if (from < count) {
    auto tail = store->load_thread_messages(thread_id, from);
    if (!tail) {
      base::warn("could not read the unseen messages of thread {}: {}", thread_id, tail.error());
      // Returns an empty transcript and no files. The cursor is not moved.
      return {std::string(), {}};
    }
    unseen = std::move(*tail);
  }

  // What a message replies to may lie anywhere in the workspace; looked up
  // only for the messages that reply, in the unseen part first.
  std::unordered_map<core::MessageId, const core::MessageRecord*> by_id;
  for (const core::MessageRecord& m : unseen) by_id.emplace(m.id, &m);
  // A deque keeps the addresses of earlier elements when push_back adds more, so the pointers
  // stored in by_id stay valid.
  std::deque<core::MessageRecord> fetched;
  core::team::ReplyLookup lookup = [&](const core::MessageId& id) -> const core::MessageRecord* {
    if (auto it = by_id.find(id); it != by_id.end()) return it->second;
    auto loaded = store->load_message(id);
    // A failed or empty load gives nullptr and is not cached, so a later lookup of the same id
    // asks the store again.
    if (!loaded || !*loaded) return nullptr;
    fetched.push_back(std::move(**loaded));
    by_id.emplace(id, &fetched.back());
    return &fetched.back();
  };
  std::string transcript = core::team::bounded_transcript_with(unseen, kTeamTranscriptBudget, lookup);

  std::vector<core::AttachmentRecord> files;
  for (const core::MessageRecord& m : unseen) files.insert(files.end(), m.attachments.begin(), m.attachments.end());

  // The cursor in memory moves to the count even if saving it fails; the save result is ignored.
  cursors[key] = count;
  (void)store->save_delivery_cursor(thread_id, agent_id, count);
  return {std::move(transcript), core::provider_attachments(files, attachment_root_for(thread_id))};
}

std::optional<core::MessageId> CoordinatorImpl::newest_message_id(const core::ThreadId& thread_id) const {
  auto it = thread_messages.find(thread_id);
  return it == thread_messages.end() ? std::nullopt : it->second.newest;
}

std::string CoordinatorImpl::agent_label(const core::AgentId& agent_id) const {
  const core::AgentRecord* agent = find_agent(agent_id);
  // An unknown id gives the label "Agent".
  return agent != nullptr ? agent->name : std::string("Agent");
}

// Bots show as "@label" or "@label@server", e.g. agent Ada on server s1 gives "@Ada@s1". Users
// show as "user:name" with "@server" appended when a server is set.
std::string CoordinatorImpl::requester_display(const core::Requester& requester) const {
  if (const auto* bot = std::get_if<core::Requester::Bot>(&requester.value)) {
    // A reference names the agent by id on this server.
    const std::string label = agent_label(bot->agent.agent);
    return bot->agent.server ? fmt::format("@{}@{}", label, *bot->agent.server) : fmt::format("@{}", label);
  }
  const core::UserRef& user = std::get<core::Requester::User>(requester.value).user;
  return user.server ? fmt::format("user:{}@{}", user.user, *user.server) : fmt::format("user:{}", user.user);
}

// True only when the turn is live and is also the turn recorded as running in its thread.
bool CoordinatorImpl::is_active(const core::TurnId& turn_id) const {
  auto turn = live_turns.find(turn_id);
  if (turn == live_turns.end()) return false;
  auto running = active.find(turn->second.thread_id);
  return running != active.end() && running->second.turn.id == turn_id;
}

std::optional<core::ThreadId> CoordinatorImpl::thread_of(const core::TurnId& turn_id) const {
  auto turn = live_turns.find(turn_id);
  if (turn == live_turns.end()) return std::nullopt;
  return turn->second.thread_id;
}

// Sorted, so refusal texts list the delegation ids in a fixed order.
std::vector<std::string> CoordinatorImpl::open_delegations_for_agent(
    const core::AgentId& agent_id, const std::vector<core::ThreadId>& thread_ids) const {
  std::vector<std::string> ids;
  for (const core::Delegation& d : jov::core::open_delegations_for_agent(ledger.delegations(), agent_id, thread_ids)) {
    ids.push_back(d.id.str());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace jov::coordinator
