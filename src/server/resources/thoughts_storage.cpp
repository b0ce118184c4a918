// Two reading routes that look at no caller, send nothing and write nothing:
//
//   GET /api/thoughts/{turn_id}  the turn's stored reasoning (a bare trail, no "v")
//   GET /api/storage             disk use of every agent workspace and team directory
//
// The storage route reads the agents and the team threads once, then
// measures every directory in one job on the runtime's blocking pool
// (storage_walk.h) and waits for it without holding anything; concurrent
// requests measure independently.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/rules/workspace.h"
#include "proto/wire.h"
#include "server/resources/conventions.h"
#include "server/resources/routes.h"
#include "server/files/storage_walk.h"

namespace jov::server::resources {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace thoughts_storage_impl {
namespace {

asio::awaitable<http::Response> turn_thoughts(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "turn_id");
  if (!path) co_return std::move(path.error());
  co_return reply(stored(reader(*state).load_thoughts(core::TurnId(std::move(*path)))));
}

// One directory to measure, by the id it is reported under.
struct Tree {
  std::string id;
  fs::path dir;
};

struct Measured {
  std::vector<proto::wire::AgentStorage> agents;
  std::vector<proto::wire::TeamStorage> teams;
};

Measured measure(const std::vector<Tree>& agents, const std::vector<Tree>& teams) {
  Measured out;
  for (const Tree& t : agents) {
    const files::TreeSize size = files::measure_tree(t.dir);
    out.agents.push_back(proto::wire::AgentStorage{core::AgentId(t.id), size.bytes, size.complete});
  }
  for (const Tree& t : teams) {
    const files::TreeSize size = files::measure_tree(t.dir);
    out.teams.push_back(proto::wire::TeamStorage{core::ThreadId(t.id), size.bytes, size.complete});
  }
  return out;
}

asio::awaitable<http::Response> storage_usage(app::SharedState state, const http::Request&) {
  auto agents = stored(reader(*state).load_agents());
  if (!agents) co_return agents.error().to_response();
  auto teams = stored(reader(*state).load_team_threads());
  if (!teams) co_return teams.error().to_response();

  // Ids the workspace rules refuse as directory names are left out.
  const core::AgentWorkspaces layout(state->data_dir / "agents");
  std::vector<Tree> agent_trees;
  for (const core::AgentRecord& agent : *agents) {
    if (auto dir = layout.path_for(agent.id)) agent_trees.push_back(Tree{agent.id.str(), std::move(*dir)});
  }
  std::vector<Tree> team_trees;
  for (const core::ThreadRecord& thread : *teams) {
    if (auto dir = layout.team_dir(thread.id)) team_trees.push_back(Tree{thread.id.str(), std::move(*dir)});
  }

  std::exception_ptr failure;
  Measured measured;
  try {
    auto job = [agents = std::move(agent_trees), teams = std::move(team_trees)] { return measure(agents, teams); };
    measured = co_await state->blocking->run(std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return ApiErrorResponse::internal("measure storage: " + base::exception_text(failure)).to_response();
  auto body = proto::wire::StorageResponse::create(std::move(measured.agents), std::move(measured.teams));
  co_return reply(Outcome<proto::wire::StorageResponse>(std::move(body)));
}

}  // namespace
}  // namespace thoughts_storage_impl

http::Routes thought_storage_routes(app::SharedState state) {
  using namespace thoughts_storage_impl;
  http::Routes routes;
  routes.get("/api/thoughts/{turn_id}", bind(state, turn_thoughts));
  routes.get("/api/storage", bind(state, storage_usage));
  return routes;
}

}  // namespace jov::server::resources
