/*
 * Serves the provider routes: list, create, patch, delete, refresh the model list and try an
 * unsaved configuration. Each changing route builds a whole record from the request, or from a
 * fresh copy of the stored one, sends an UpsertProvider or DeleteProvider command and then polls
 * the shared store through wait_for_provider or wait_visible until the change shows, answering
 * with the stored record. A patched or refreshed record goes through sanitize_defaults, which
 * repairs its default model and reasoning effort; a new record does not. The refresh and check
 * routes run the provider's program while the request stays open.
 */
#include "server/resources/providers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "core/clock.h"
#include "core/cross_bot_command.h"
#include "proto/provider_requests.h"
#include "proto/responses.h"
#include "providers/checks/draft.h"
#include "providers/checks/probe_models.h"
#include "providers/model_lists.h"
#include "server/resources/routes.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;
namespace checks = ::jov::providers::checks;
namespace model_lists = ::jov::providers::model_lists;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace providers_impl {
namespace {

using Providers = std::vector<core::ProviderRecord>;
using Found = std::expected<std::vector<core::ModelOption>, std::string>;
using proto::cross_bot::ProviderResponse;

constexpr std::string_view kProviderTimeout = "provider change did not become visible in the shared store";
// Used only by delete_provider; every other provider wait reports kProviderTimeout.
constexpr std::string_view kDeletionTimeout = "provider deletion did not become visible";

ApiErrorResponse invalid_provider(std::string_view message) {
  return ApiErrorResponse::bad_request("invalid_provider", message);
}

// Here a missing provider answers 400, not 404 as the folder routes do.
ApiErrorResponse unknown_provider() { return ApiErrorResponse::bad_request("unknown_provider", "no such provider"); }

Outcome<Providers> providers(const app::AppState& state) { return stored(reader(state).load_providers()); }

const core::ProviderRecord* find(const Providers& list, const core::ProviderId& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const core::ProviderRecord& p) { return p.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// Returns a reference into whichever alternative is active, so the caller can rewrite the default
// in place; std::visit requires every alternative to have a `default_model` member.
std::optional<std::string>& default_model(core::ProviderConfig& config) {
  return std::visit([](auto& c) -> std::optional<std::string>& { return c.default_model; }, config.value);
}

// Only the Codex and ACP configurations carry a default reasoning effort; for any other kind the
// result is nullptr, which sanitize_defaults treats as nothing to check.
std::optional<core::ReasoningEffort>* default_reasoning(core::ProviderConfig& config) {
  if (auto* c = std::get_if<core::ProviderConfig::Codex>(&config.value)) return &c->default_reasoning;
  if (auto* c = std::get_if<core::ProviderConfig::Acp>(&config.value)) return &c->default_reasoning;
  return nullptr;
}

// Passes a failed wait's error through unchanged and wraps only a found record.
Outcome<ProviderResponse> answer(Outcome<core::ProviderRecord> record) {
  if (!record) return std::unexpected(record.error());
  ProviderResponse out;
  out.provider = std::move(*record);
  return out;
}

// The first steps of the routes on one stored provider, in their order: the
// path's id, the acting user, then the record (a copy; "unknown_provider"
// when there is none).
struct ProviderTarget {
  // A copy rather than a pointer, because the list it was found in is gone once provider_target
  // returns.
  core::ProviderRecord record;
  proto::ids::UserId user;
};
std::expected<ProviderTarget, http::Response> provider_target(const app::AppState& state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) return std::unexpected(std::move(path.error()));
  const core::ProviderId id(std::move(*path));
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error().to_response());
  auto list = providers(state);
  if (!list) return std::unexpected(list.error().to_response());
  const core::ProviderRecord* existing = find(*list, id);
  if (existing == nullptr) return std::unexpected(unknown_provider().to_response());
  return ProviderTarget{*existing, std::move(*user)};
}

asio::awaitable<http::Response> list_providers(app::SharedState state, const http::Request& req) {
  auto user = acting_user(*state, req);
  if (!user) co_return user.error().to_response();
  auto list = providers(*state);
  if (!list) co_return list.error().to_response();
  proto::cross_bot::ProvidersResponse out;
  // Returned in the order the store yields them, without sorting.
  out.providers = std::move(*list);
  co_return reply(Outcome<proto::cross_bot::ProvidersResponse>(std::move(out)));
}

// The checked record a creation sends.
Outcome<core::ProviderRecord> new_record(proto::cross_bot::CreateProviderRequest body) {
  // Trimmed first, so a label made only of whitespace counts as empty and is refused.
  std::string label = base::trim_unicode(body.label);
  if (label.empty()) return std::unexpected(invalid_provider("provider name must not be empty"));
  if (!core::config_matches(body.kind, body.config)) {
    return std::unexpected(
        invalid_provider(fmt::format("provider kind {} does not match its configuration", core::debug(body.kind))));
  }
  // The command is only tested as trimmed; the configuration keeps it exactly as sent.
  if (const auto* acp = std::get_if<core::ProviderConfig::Acp>(&body.config.value);
      acp && base::trim_unicode(acp->command).empty()) {
    return std::unexpected(invalid_provider("an ACP provider needs a command"));
  }
  core::ProviderRecord record = core::ProviderRecord::create(body.kind, std::move(label), std::move(body.config));
  // An empty list is treated like no list: both fall back to the built-in list for the kind, with
  // the source left as create() set it.
  if (body.models && !body.models->empty()) {
    record.models = std::move(*body.models);
    record.models_source = core::ModelsSource::discovered;
    record.models_refreshed_at_ms = core::now_ms();
  } else {
    record.models = model_lists::fallback_models(record);
  }
  return record;
}

asio::awaitable<http::Response> create_provider(app::SharedState state, const http::Request& req) {
  auto user = acting_user(*state, req);
  if (!user) co_return user.error().to_response();
  auto body = requests::parse_json<proto::cross_bot::CreateProviderRequest>(req);
  if (!body) co_return body.error().to_response();
  auto record = new_record(std::move(*body));
  if (!record) co_return record.error().to_response();
  // Copied before the record is moved into the command; the id comes from ProviderRecord::create,
  // not from the request.
  const core::ProviderId id = record->id;
  core::cross_bot::UpsertProvider command{std::move(*record), actor(*user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // Matches on the id alone, since the id was just created and no earlier record can carry it.
  auto visible = [id](const core::ProviderRecord& p) { return p.id == id; };
  Outcome<core::ProviderRecord> now = co_await wait_for_provider(*state, visible);
  co_return reply(answer(std::move(now)));
}

// The changed record a PATCH sends, built on the stored one.
Outcome<core::ProviderRecord> changed_record(core::ProviderRecord record,
                                             proto::cross_bot::UpdateProviderRequest body) {
  if (body.label) {
    std::string label = base::trim_unicode(*body.label);
    if (label.empty()) return std::unexpected(invalid_provider("provider name must not be empty"));
    record.label = std::move(label);
  }
  if (body.config) {
    if (!core::config_matches(record.kind, *body.config)) {
      return std::unexpected(invalid_provider("provider configuration does not match its kind"));
    }
    record.config = std::move(*body.config);
  }
  // models_source_after runs on the record before its models are replaced, and before
  // `body.models` is moved from; swapping the two lines would hand it an emptied list.
  if (body.models) {
    record.models_source = record.models_source_after(*body.models);
    record.models = std::move(*body.models);
  }
  if (body.is_default) record.is_default = *body.is_default;
  // Run after every field is applied, so a new model list or configuration cannot leave a default
  // that names a missing or hidden model.
  return sanitize_defaults(std::move(record));
}

asio::awaitable<http::Response> update_provider(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::ProviderId, proto::cross_bot::UpdateProviderRequest>(*state, req);
  if (!in) co_return std::move(in.error());
  const core::ProviderId id = std::move(in->id);
  auto list = providers(*state);
  if (!list) co_return list.error().to_response();
  const core::ProviderRecord* existing = find(*list, id);
  if (existing == nullptr) co_return unknown_provider().to_response();
  // The stored record is copied and changed; fields the body leaves out keep their stored values.
  auto record = changed_record(*existing, std::move(in->body));
  if (!record) co_return record.error().to_response();

  const std::string label = record->label;
  // The stored stamp: the coordinator stamps the change later than it.
  const std::uint64_t stored_at = record->updated_at_ms;
  core::cross_bot::UpsertProvider command{std::move(*record), actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  auto visible = [&](const core::ProviderRecord& p) {
    // Example: if the store holds the record at 1000 ms, only a copy with the sent label and a
    // stamp above 1000 counts, so the unchanged stored record never ends the wait.
    return p.id == id && p.label == label && p.updated_at_ms > stored_at;
  };
  Outcome<core::ProviderRecord> now = co_await wait_for_provider(*state, visible);
  co_return reply(answer(std::move(now)));
}

asio::awaitable<http::Response> delete_provider(app::SharedState state, const http::Request& req) {
  auto target = provider_target(*state, req);
  if (!target) co_return std::move(target.error());
  const core::ProviderId id = target->record.id;
  const proto::ids::UserId& user = target->user;

  auto agents = stored(reader(*state).load_agents());
  if (!agents) co_return agents.error().to_response();
  std::vector<std::string> users;
  for (const core::AgentRecord& agent : *agents) {
    const auto* managed = std::get_if<core::AgentConfig::Managed>(&agent.config.value);
    // Only managed agents name a provider; an agent with any other configuration never blocks a
    // deletion.
    if (managed != nullptr && managed->provider_id == id) users.push_back(agent.name);
  }
  if (!users.empty()) {
    // 409 with the names of the agents still using the provider, joined with ", ", and no command
    // sent.
    co_return ApiErrorResponse::make(
        http::Status::conflict, "provider_in_use",
        fmt::format("provider is still used by {} — move them to another provider first", fmt::join(users, ", ")))
        .to_response();
  }

  core::cross_bot::DeleteProvider command{id, actor(user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  auto read = [&]() { return providers(*state); };
  auto gone = [&](const Providers& now) { return find(now, id) == nullptr; };
  // Waits on the whole list, not one record, because wait_for_provider needs a record that
  // matches, and a deleted one can never match.
  Outcome<Providers> now = co_await wait_visible<Providers>(*state, read, gone, kDeletionTimeout, kProviderPoll);
  if (!now) co_return now.error().to_response();
  // Answers with the record as it was read before the deletion, since the store no longer holds
  // it.
  co_return reply(answer(std::move(target->record)));
}

// The record a model refresh sends: the discovery's outcome written into
// `record` (models, their source, the error and the refresh time), then the
// default repair. A failure, or an empty list, keeps the record's models (or
// the built-in list of its kind) marked "seed".
core::ProviderRecord refreshed(core::ProviderRecord record, Found found, std::uint64_t now) {
  if (found && !found->empty()) {
    record.models = std::move(*found);
    record.models_source = core::ModelsSource::discovered;
    record.models_error.reset();
  } else {
    record.models = model_lists::fallback_models(record);
    record.models_source = core::ModelsSource::seed;
    // An empty but successful discovery gets a fixed message; a failed one keeps the probe's own
    // error text.
    record.models_error = found ? std::string("the runtime reported no models") : std::move(found.error());
  }
  // Set on success and failure alike; the route's wait recognises this refresh by this exact
  // stamp.
  record.models_refreshed_at_ms = now;
  return sanitize_defaults(std::move(record));
}

// Asks the provider's program for its models while the request is open (up
// to about 30 s for Codex), then stores the outcome. The record is read again
// after the discovery and only the model fields are written into that fresh
// copy, so a change made meanwhile (a PATCH, another refresh) is not undone.
asio::awaitable<http::Response> refresh_provider_models(app::SharedState state, const http::Request& req) {
  auto target = provider_target(*state, req);
  if (!target) co_return std::move(target.error());
  const core::ProviderId id = target->record.id;
  const proto::ids::UserId& user = target->user;
  const core::ProviderRecord& asked = target->record;

  auto discovering = checks::probe_models(asked, checks::ProbeTimeouts::from_env());
  // The request is held open until the probe finishes or its timeouts, read from the environment,
  // run out.
  Found found = co_await std::move(discovering);

  auto again = providers(*state);
  if (!again) co_return again.error().to_response();
  const core::ProviderRecord* current = find(*again, id);
  // Deleted while its program was asked: the refresh must not bring it back.
  if (current == nullptr) co_return unknown_provider().to_response();
  const std::uint64_t now = core::now_ms();
  // Built on `current`, the copy read after the probe, not on `asked`, so fields changed during
  // the probe are kept.
  core::cross_bot::UpsertProvider command{refreshed(*current, std::move(found), now), actor(user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // Recognised by the exact refresh time this handler stamped, not by a newer updated_at_ms.
  auto visible = [&](const core::ProviderRecord& p) { return p.id == id && p.models_refreshed_at_ms == now; };
  Outcome<core::ProviderRecord> stored_now = co_await wait_for_provider(*state, visible);
  co_return reply(answer(std::move(stored_now)));
}

proto::cross_bot::ProviderCheckResponse check_response(checks::CheckOutcome outcome) {
  if (!outcome.ok) {
    // A failure without an error text is answered with an empty message.
    return proto::cross_bot::ProviderCheckResponse::failed(outcome.error.value_or(std::string()));
  }
  proto::cross_bot::ProviderCheckResponse out;
  out.ok = true;
  out.protocol_version = outcome.protocol_version;
  out.agent_name = std::move(outcome.agent_name);
  out.agent_version = std::move(outcome.agent_version);
  out.capabilities = std::move(outcome.capabilities);
  // The counts are narrowed to 32 bits and taken before the models are moved out of the outcome.
  out.model_count = static_cast<std::uint32_t>(outcome.models.size());
  out.thought_level_count = static_cast<std::uint32_t>(outcome.thought_levels.size());
  out.models = std::move(outcome.models);
  return out;
}

// Tries an unsaved configuration while the request is open; whatever the
// program does, the answer is 200 with the outcome.
asio::awaitable<http::Response> check_provider(app::SharedState state, const http::Request& req) {
  auto user = acting_user(*state, req);
  if (!user) co_return user.error().to_response();
  auto body = requests::parse_json<proto::cross_bot::ProviderCheckRequest>(req);
  if (!body) co_return body.error().to_response();
  // Runs the draft's command, args and environment as sent; nothing is stored and no command is
  // queued.
  auto checking = checks::check_draft(body->kind, std::move(body->command), std::move(body->args), std::move(body->env),
                                      checks::ProbeTimeouts::from_env());
  checks::CheckOutcome outcome = co_await std::move(checking);
  co_return reply(Outcome<proto::cross_bot::ProviderCheckResponse>(check_response(std::move(outcome))));
}

}  // namespace
}  // namespace providers_impl

core::ProviderRecord sanitize_defaults(core::ProviderRecord record) {
  using namespace providers_impl;
  const std::vector<core::ModelOption>& models = record.models;
  std::optional<std::string>& model = default_model(record.config);
  const core::ModelOption* chosen = model ? record.model(*model) : nullptr;
  // Example: with models [a (hidden), b] and default "a", the default becomes "b"; if every model
  // is hidden or the list is empty, the default is cleared.
  if (chosen == nullptr || chosen->hidden) {
    auto visible = std::find_if(models.begin(), models.end(), [](const core::ModelOption& m) { return !m.hidden; });
    chosen = visible == models.end() ? nullptr : &*visible;
    model = chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
  }
  if (std::optional<core::ReasoningEffort>* reasoning = default_reasoning(record.config); reasoning && *reasoning) {
    // Reasoning is cleared only when the chosen model lists its supported efforts and this one is
    // not among them; with no chosen model, or an empty list, it is kept.
    if (chosen != nullptr && !chosen->supported_reasoning.empty() && !chosen->supports(**reasoning)) {
      reasoning->reset();
    }
  }
  return record;
}

asio::awaitable<Outcome<core::ProviderRecord>> wait_for_provider(
    const app::AppState& state, std::function<bool(const core::ProviderRecord&)> visible) {
  using namespace providers_impl;
  auto read = [&]() { return providers(state); };
  // Any record passing `visible` ends the wait; the read and the predicate hold the coroutine's
  // parameters by reference, so `state` must outlive the wait.
  auto shows = [&](const Providers& list) { return std::any_of(list.begin(), list.end(), visible); };
  Outcome<Providers> now = co_await wait_visible<Providers>(state, read, shows, kProviderTimeout, kProviderPoll);
  if (!now) co_return std::unexpected(std::move(now.error()));
  // Dereferencing is sound here: `shows` just found a match in this same list, and this returns
  // the first one.
  co_return *std::find_if(now->begin(), now->end(), visible);
}

http::Routes provider_routes(app::SharedState state) {
  using namespace providers_impl;
  http::Routes routes;
  routes.get("/api/providers", bind(state, list_providers));
  routes.post("/api/providers", bind(state, create_provider));
  routes.patch("/api/providers/{id}", bind(state, update_provider));
  routes.del("/api/providers/{id}", bind(state, delete_provider));
  routes.post("/api/providers/{id}/models/refresh", bind(state, refresh_provider_models));
  routes.post("/api/providers/check", bind(state, check_provider));
  return routes;
}

}  // namespace jov::server::resources
