// Checks of requests against the live state, and the context a turn or a
// reply needs: attachments, the unseen part of a team conversation, read
// state and display labels.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/agent_rules.h"
#include "core/coordinator.h"

namespace jov::core {

// Only a blank result falls back: for example, "  " (white space only) gives `fallback`, and "
// Plan " gives "Plan".
std::string normalize_title(std::string_view title, std::string_view fallback) {
  std::string trimmed = base::trim_unicode(title);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// The name is checked first, so its refusal wins over one for the emoji; an absent emoji is not
// checked and stays none.
std::expected<std::pair<std::string, std::optional<std::string>>, FolderError> validated_folder_fields(
    std::string_view name, const std::optional<std::string>& emoji) {
  auto trimmed = normalize_folder_name(name);
  if (!trimmed) return std::unexpected(trimmed.error());
  std::optional<std::string> kept;
  if (emoji) {
    auto checked = normalize_folder_emoji(*emoji);
    if (!checked) return std::unexpected(checked.error());
    kept = std::move(*checked);
  }
  return std::pair{std::move(*trimmed), std::move(kept)};
}

// Only managed configs are checked; any other kind passes with no text. The first failing check
// gives the refusal, in this order: the provider is known, the model is non-blank, the provider
// offers that model, then the model supports the reasoning level.
std::optional<std::string> Coordinator::validate_agent_config(const AgentConfig& config) const {
  const auto* managed = std::get_if<AgentConfig::Managed>(&config.value);
  if (managed == nullptr) return std::nullopt;
  auto provider = std::find_if(providers.begin(), providers.end(),
                               [&](const ProviderRecord& p) { return p.id == managed->provider_id; });
  if (provider == providers.end()) {
    return fmt::format("invalid input: unknown provider {} — choose a provider in Settings → Providers",
                       managed->provider_id);
  }
  if (base::trim_unicode(managed->model).empty()) return std::string("invalid input: choose a model for this agent");
  const ModelOption* model = provider->model(managed->model);
  if (model == nullptr) {
    return fmt::format("invalid input: provider {} no longer offers model {}", base::quoted(provider->label),
                       base::quoted(managed->model));
  }
  // A model that lists no supported reasoning levels accepts any requested level.
  if (managed->reasoning && !model->supported_reasoning.empty() && !model->supports(*managed->reasoning)) {
    return fmt::format("invalid input: model {} does not support thinking {}", base::quoted(model->id),
                       base::quoted(managed->reasoning->text()));
  }
  return std::nullopt;
}

// An empty list returns at once, without reading the store.
std::expected<std::vector<AttachmentRecord>, AttachmentRefError> Coordinator::resolve_attachments_for_send(
    const ThreadId& thread_id, const std::vector<AttachmentId>& ids) {
  if (ids.empty()) return std::vector<AttachmentRecord>{};
  std::vector<std::optional<AttachmentRecord>> found;
  found.reserve(ids.size());
  for (const AttachmentId& id : ids) {
    // A load that fails stops at this id and reports it as unknown. A load that succeeds with no
    // record keeps an empty slot, and `resolve_for_send` judges those slots against `ids` and the
    // thread.
    auto loaded = store->load_attachment(id);
    if (!loaded) return std::unexpected(AttachmentRefError{AttachmentRefError::Unknown{id}});
    found.push_back(std::move(*loaded));
  }
  return resolve_for_send(found, ids, thread_id);
}

// Everything past the agent's delivery cursor for this thread is the unseen part. Taking it moves
// the cursor to the end, so a second call right after returns an empty transcript.
std::pair<std::string, std::vector<ProviderAttachment>> Coordinator::take_team_context(const ThreadId& thread_id,
                                                                                       const AgentId& agent_id) {
  std::vector<MessageRecord> thread_messages;
  for (const MessageRecord& m : messages) {
    if (m.thread_id == thread_id) thread_messages.push_back(m);
  }
  const SessionKey key{thread_id, agent_id};
  std::uint64_t cursor = 0;
  if (auto it = cursors.find(key); it != cursors.end()) cursor = it->second;
  const std::size_t count = thread_messages.size();
  // The cursor is clamped to the thread's message count. For example, cursor 12 with 10 messages
  // gives from = 10, and nothing is unseen.
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, count));
  const std::span<const MessageRecord> unseen(thread_messages.data() + from, count - from);

  // What a message replies to may lie anywhere in the workspace; looked up
  // only for the messages that reply.
  team::ReplyLookup lookup = [this](const MessageId& id) -> const MessageRecord* {
    // The search runs newest first, so the most recent record with this id is the one returned.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (m->id == id) return &*m;
    }
    return nullptr;
  };
  std::string transcript = team::bounded_transcript_with(unseen, kTeamTranscriptBudget, lookup);

  std::vector<AttachmentRecord> files;
  // The files of every unseen message are handed on, not only those that fit the transcript
  // budget.
  for (const MessageRecord& m : unseen) files.insert(files.end(), m.attachments.begin(), m.attachments.end());

  // The in-memory cursor advances even when the store save fails; that failure is ignored here.
  cursors[key] = count;
  (void)store->save_delivery_cursor(thread_id, agent_id, count);
  return {std::move(transcript), provider_attachments(files, attachment_root_for(thread_id))};
}

// A failed read of the person's states and a missing entry for the thread both give none.
std::optional<ViewerThreadState> Coordinator::viewer_state_for(const UserId& user, const ThreadId& thread_id) {
  auto states = store->load_viewer_state(user);
  if (!states) return std::nullopt;
  for (ViewerThreadState& state : *states) {
    if (state.thread_id == thread_id) return std::move(state);
  }
  return std::nullopt;
}

// "Newest" means the last one in list order.
std::optional<MessageId> Coordinator::newest_message_id(const ThreadId& thread_id) const {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->thread_id == thread_id) return m->id;
  }
  return std::nullopt;
}

std::string Coordinator::agent_label(const AgentId& agent_id) const {
  const AgentRecord* agent = find_agent(agent_id);
  return agent != nullptr ? agent->name : std::string("Agent");
}

// A bot requester shows as "@label", or "@label@server" when it names a server.
std::string Coordinator::requester_display(const Requester& requester) const {
  if (const auto* bot = std::get_if<Requester::Bot>(&requester.value)) {
    // A reference names the agent by id on this server.
    const std::string label = agent_label(bot->agent.agent);
    return bot->agent.server ? fmt::format("@{}@{}", label, *bot->agent.server) : fmt::format("@{}", label);
  }
  // Any requester that is not a bot is read as a user. For example, user "u1" on server "s" shows
  // as "user:u1@s".
  const UserRef& user = std::get<Requester::User>(requester.value).user;
  return user.server ? fmt::format("user:{}@{}", user.user, *user.server) : fmt::format("user:{}", user.user);
}

bool Coordinator::is_active(const TurnId& turn_id) const {
  return std::any_of(active.begin(), active.end(), [&](const auto& entry) { return entry.second.turn.id == turn_id; });
}

// Saved turns are searched last-first, then the running turns of `active`.
std::optional<ThreadId> Coordinator::thread_of(const TurnId& turn_id) const {
  for (auto t = turns.rbegin(); t != turns.rend(); ++t) {
    if (t->id == turn_id) return t->thread_id;
  }
  for (const auto& [thread, running] : active) {
    if (running.turn.id == turn_id) return thread;
  }
  return std::nullopt;
}

std::vector<std::string> Coordinator::open_delegations_for_agent(const AgentId& agent_id,
                                                                 const std::vector<ThreadId>& thread_ids) const {
  std::vector<std::string> ids;
  // The free function of the same name is named in full so that this member does not call itself.
  // Sorting makes the order independent of the ledger's order.
  for (const Delegation& d : jov::core::open_delegations_for_agent(ledger.delegations(), agent_id, thread_ids)) {
    ids.push_back(d.id.str());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace jov::core
