// Checks of requests against the live state, and the context a turn or a
// reply needs: attachments, the unseen part of a team conversation, read
// state and display labels.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/rules/agent_rules.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

std::string normalize_title(std::string_view title, std::string_view fallback) {
  std::string trimmed = base::trim_unicode(title);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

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

std::optional<std::string> CoordinatorImpl::validate_agent_config(const core::AgentConfig& config) const {
  const auto* managed = std::get_if<core::AgentConfig::Managed>(&config.value);
  if (managed == nullptr) return std::nullopt;
  auto provider = std::find_if(providers.begin(), providers.end(),
                               [&](const core::ProviderRecord& p) { return p.id == managed->provider_id; });
  if (provider == providers.end()) {
    return fmt::format("invalid input: unknown provider {} — choose a provider in Settings → Providers",
                       managed->provider_id);
  }
  if (base::trim_unicode(managed->model).empty()) return std::string("invalid input: choose a model for this agent");
  const core::ModelOption* model = provider->model(managed->model);
  if (model == nullptr) {
    return fmt::format("invalid input: provider {} no longer offers model {}", base::quoted(provider->label),
                       base::quoted(managed->model));
  }
  if (managed->reasoning && !model->supported_reasoning.empty() && !model->supports(*managed->reasoning)) {
    return fmt::format("invalid input: model {} does not support thinking {}", base::quoted(model->id),
                       base::quoted(managed->reasoning->text()));
  }
  return std::nullopt;
}

std::expected<std::vector<core::AttachmentRecord>, core::AttachmentRefError>
CoordinatorImpl::resolve_attachments_for_send(const core::ThreadId& thread_id,
                                              const std::vector<core::AttachmentId>& ids) {
  if (ids.empty()) return std::vector<core::AttachmentRecord>{};
  std::vector<std::optional<core::AttachmentRecord>> found;
  found.reserve(ids.size());
  for (const core::AttachmentId& id : ids) {
    auto loaded = store->load_attachment(id);
    if (!loaded) return std::unexpected(core::AttachmentRefError{core::AttachmentRefError::Unknown{id}});
    found.push_back(std::move(*loaded));
  }
  return core::resolve_for_send(found, ids, thread_id);
}

std::pair<std::string, std::vector<core::ProviderAttachment>> CoordinatorImpl::take_team_context(
    const core::ThreadId& thread_id, const core::AgentId& agent_id) {
  std::vector<core::MessageRecord> thread_messages;
  for (const core::MessageRecord& m : messages) {
    if (m.thread_id == thread_id) thread_messages.push_back(m);
  }
  const core::SessionKey key{thread_id, agent_id};
  std::uint64_t cursor = 0;
  if (auto it = cursors.find(key); it != cursors.end()) cursor = it->second;
  const std::size_t count = thread_messages.size();
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, count));
  const std::span<const core::MessageRecord> unseen(thread_messages.data() + from, count - from);

  // What a message replies to may lie anywhere in the workspace; looked up
  // only for the messages that reply.
  core::team::ReplyLookup lookup = [this](const core::MessageId& id) -> const core::MessageRecord* {
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (m->id == id) return &*m;
    }
    return nullptr;
  };
  std::string transcript = core::team::bounded_transcript_with(unseen, kTeamTranscriptBudget, lookup);

  std::vector<core::AttachmentRecord> files;
  for (const core::MessageRecord& m : unseen) files.insert(files.end(), m.attachments.begin(), m.attachments.end());

  cursors[key] = count;
  (void)store->save_delivery_cursor(thread_id, agent_id, count);
  return {std::move(transcript), core::provider_attachments(files, attachment_root_for(thread_id))};
}

std::optional<core::ViewerThreadState> CoordinatorImpl::viewer_state_for(const core::UserId& user,
                                                                         const core::ThreadId& thread_id) {
  auto states = store->load_viewer_state(user);
  if (!states) return std::nullopt;
  for (core::ViewerThreadState& state : *states) {
    if (state.thread_id == thread_id) return std::move(state);
  }
  return std::nullopt;
}

std::optional<core::MessageId> CoordinatorImpl::newest_message_id(const core::ThreadId& thread_id) const {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->thread_id == thread_id) return m->id;
  }
  return std::nullopt;
}

std::string CoordinatorImpl::agent_label(const core::AgentId& agent_id) const {
  const core::AgentRecord* agent = find_agent(agent_id);
  return agent != nullptr ? agent->name : std::string("Agent");
}

std::string CoordinatorImpl::requester_display(const core::Requester& requester) const {
  if (const auto* bot = std::get_if<core::Requester::Bot>(&requester.value)) {
    // A reference names the agent by id on this server.
    const std::string label = agent_label(bot->agent.agent);
    return bot->agent.server ? fmt::format("@{}@{}", label, *bot->agent.server) : fmt::format("@{}", label);
  }
  const core::UserRef& user = std::get<core::Requester::User>(requester.value).user;
  return user.server ? fmt::format("user:{}@{}", user.user, *user.server) : fmt::format("user:{}", user.user);
}

bool CoordinatorImpl::is_active(const core::TurnId& turn_id) const {
  return std::any_of(active.begin(), active.end(), [&](const auto& entry) { return entry.second.turn.id == turn_id; });
}

std::optional<core::ThreadId> CoordinatorImpl::thread_of(const core::TurnId& turn_id) const {
  for (auto t = turns.rbegin(); t != turns.rend(); ++t) {
    if (t->id == turn_id) return t->thread_id;
  }
  for (const auto& [thread, running] : active) {
    if (running.turn.id == turn_id) return thread;
  }
  return std::nullopt;
}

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
