/*
 * Starts and stops the daemon. `spawn_with` works in a fixed order: it creates the data directory,
 * resolves it to an absolute path and locks it, loads the server id, decides authentication from
 * the bind class, binds the listener, then migrates, opens and seeds the store, builds the hub,
 * coordinator, auth state and router, and writes the control file. Only after all of that does it
 * spawn the forwarder, coordinator and HTTP tasks, so a failed step returns an error under "start
 * jovd" before any of those three runs. `ServerHandle::shutdown` then stops them one by one and
 * releases the directory last.
 */
#include "server/daemon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "base/log.h"
#include "coordinator/coordinator.h"
#include "core/rules/workspace.h"
#include "http/server.h"
#include "providers/codex/provider.h"
#include "providers/acp/factory.h"
#include "providers/fake.h"
#include "providers/registry.h"
#include "server/attachment_sweep.h"
#include "server/catalog.h"
#include "server/control_file.h"
#include "server/events.h"
#include "server/file_io.h"
#include "server/forwarder.h"
#include "server/identity.h"
#include "server/policy.h"
#include "server/routes.h"
#include "server/seeding.h"
#include "server/sequence.h"
#include "store/sqlite_store.h"

namespace jov::server {
namespace {

namespace asio = boost::asio;
using base::ContextError;

// Capacity of the queue of core events from the coordinator to the forwarder.
constexpr std::size_t kCoreEventCapacity = 256;
// How long an aborted task gets to end.
constexpr std::chrono::milliseconds kAbortWait{500};
// Sessions get this long after the coordinator stopped: a Codex session waits
// up to 5 s for its child after closing its input.
constexpr std::chrono::seconds kSessionGrace{6};

// Takes and returns the error by value so that a freshly built error can be given its context
// inline.
ContextError with_context(ContextError e, std::string phrase) {
  e.context(std::move(phrase));
  return e;
}

// Whether clients must authenticate, by the --auth mode and the bind class.
base::Result<bool> decide_auth(auth::AuthMode mode, policy::BindClass bind_class, std::string_view host) {
  // Traced: automatic on loopback gives false and elsewhere true; on is always true; off is false
  // on loopback and otherwise an error naming the host and its bind class.
  const bool loopback = bind_class == policy::BindClass::loopback;
  switch (mode) {
    case auth::AuthMode::automatic:
      return !loopback;
    case auth::AuthMode::on:
      return true;
    case auth::AuthMode::off:
      break;
  }
  if (loopback) return false;
  return std::unexpected(ContextError(fmt::format(
      "--auth off is only allowed on a loopback bind; {} is classified as {}. Use --auth auto/on for remote access.",
      host, policy::label(bind_class))));
}

// The coroutine keeps its own `shared_ptr` copy, so the server stays alive for as long as this
// task runs, even after `spawn_with` returns.
asio::awaitable<void> serve_http(std::shared_ptr<http::Server> server, http::Router router,
                                 rt::OneshotReceiver<bool> trigger, config::Seconds grace) {
  server->start(std::move(router));
  (void)co_await trigger.recv();
  // The stop is bounded by the shutdown grace, clamped through `to_duration`.
  co_await server->stop(config::to_duration(grace));
}

}  // namespace

// An invalid task returns at once. A join that succeeds, or that fails for any reason other than a
// timeout, also ends here. Only a timeout leads to a warning, an abort and at most `kAbortWait`
// more, whose result is ignored.
asio::awaitable<void> join_with_grace(config::Seconds grace, const rt::Task<void>& task, std::string_view name) {
  if (!task.valid()) co_return;
  auto joined = co_await task.join_for(config::to_duration(grace));
  if (joined || joined.error().code != rt::TaskErrc::timed_out) co_return;
  base::warn("{} did not stop within {}s; aborting task", name, grace.count());
  task.abort();
  (void)co_await task.join_for(kAbortWait);
}

// The one provider factory of the provider choice: every agent gets the fake
// echo, or the registry resolves each agent to its Codex, ACP or fake session.
static std::shared_ptr<core::ProviderFactory> make_factory(asio::any_io_executor ex, config::ProviderChoice choice,
                                                           std::shared_ptr<core::Store> store,
                                                           std::shared_ptr<rt::TaskGroup> sessions) {
  // The fake factory is built for both choices: with "real" it is handed to the registry as the
  // fallback for fake agents.
  auto fake = std::make_shared<::jov::providers::FakeProviderFactory>(sessions);
  if (choice == config::ProviderChoice::fake) return fake;
  auto catalog = std::make_shared<catalog::StoreProviderCatalog>(std::move(store));
  auto codex = std::make_shared<::jov::providers::codex::CodexProvider>(sessions);
  auto acp = std::make_shared<::jov::providers::acp::AcpProviderFactory>(ex, sessions);
  return std::make_shared<::jov::providers::Registry>(std::move(catalog), std::move(codex), std::move(acp),
                                                      std::move(fake));
}

base::Result<ServerHandle> spawn_with(asio::any_io_executor ex, rt::BlockingPool& blocking,
                                      const config::Config& config, const config::ServerOptions& options) {
  // An immediately invoked lambda, so every early return passes through the single place that adds
  // "start jovd".
  auto started = [&]() -> base::Result<ServerHandle> {
    ServerHandle h;
    h.grace_ = config.shutdown_grace;
    // The path as given, used in messages about steps that run before it is made absolute.
    const std::string named_dir = config.data_dir.string();

    if (auto made = files::create_private_dirs(config.data_dir); !made) {
      return std::unexpected(with_context(ContextError(made.error()), fmt::format("create data dir {}", named_dir)));
    }
    std::filesystem::path data_dir;
    {
      std::error_code ec;
      // An empty data directory is refused here with its own message instead of being resolved.
      if (config.data_dir.empty()) {
        return std::unexpected(with_context(ContextError("cannot make an empty path absolute"),
                                            fmt::format("resolve data dir {}", named_dir)));
      }
      data_dir = std::filesystem::absolute(config.data_dir, ec);
      if (ec) {
        return std::unexpected(
            with_context(ContextError(files::os_error(ec.value())), fmt::format("resolve data dir {}", named_dir)));
      }
    }
    // Every later step that writes in the directory (teams, server id, store, control file) runs
    // only once the lock is held.
    auto lock = DataDirLock::acquire(data_dir);
    if (!lock) {
      return std::unexpected(with_context(std::move(lock.error()), fmt::format("lock data dir {}", data_dir.string())));
    }
    h.lock_.emplace(std::move(*lock));
    if (auto made = files::create_private_dirs(data_dir / "teams"); !made) {
      return std::unexpected(
          with_context(ContextError(made.error()), fmt::format("create data dir {}", (data_dir / "teams").string())));
    }

    auto server_id = identity::load_or_create_server_id(data_dir);
    if (!server_id) {
      return std::unexpected(with_context(std::move(server_id.error()), "load or create persistent server id"));
    }
    h.server_id_ = *server_id;

    // --bind's trimmed text when given, else the address text. The same host is used for the bind
    // class, for error messages and for the routes' `bind_host`.
    const std::string host = options.bind_host.value_or(config.bind.to_string());
    auto plain = policy::decide_plain_http(host, config.bind);
    if (!plain) return std::unexpected(ContextError(plain.error().message));
    auto auth_required = decide_auth(options.auth_mode, *plain, host);
    if (!auth_required) return std::unexpected(std::move(auth_required.error()));
    h.auth_required_ = *auth_required;

    // For example, --ring-size 100 with a broadcast capacity of 256 sets replay to 100 and
    // broadcast to 100. A ring size of 0 is refused here.
    hub::HubConfig hub_config = config.hub;
    if (options.ring_size) {
      if (*options.ring_size == 0) return std::unexpected(ContextError("ring_size must be > 0"));
      hub_config.replay_capacity = *options.ring_size;
      hub_config.broadcast_capacity = std::min(*options.ring_size, config.hub.broadcast_capacity);
    }

    // The listener is bound before the store is touched, so a port in use fails before any
    // migration or store opening.
    const http::Endpoint at(config.bind, config.port);
    auto server = http::Server::bind(ex, at, options.http);
    if (!server) {
      return std::unexpected(with_context(std::move(server.error()), fmt::format("bind {}", http::endpoint_text(at))));
    }
    // The bound endpoint is read back so that a port of 0 yields the port the system chose, which
    // goes into the control file.
    auto bound = (*server)->local_endpoint();
    if (!bound) return std::unexpected(with_context(std::move(bound.error()), "read bound address"));
    h.bound_ = *bound;

    // The old layout is moved before jov.sqlite is opened in the new one.
    if (auto moved = core::migrate_legacy_layout(data_dir); !moved) {
      return std::unexpected(
          with_context(ContextError(moved.error().to_string()), "migrate the pre-Jov on-disk layout"));
    }
    auto opened = store::SqliteStore::open((data_dir / "jov.sqlite").string());
    if (!opened) return std::unexpected(with_context(ContextError(opened.error().to_string()), "open SQLite store"));
    std::shared_ptr<core::Store> store = std::move(*opened);

    if (auto seeded = providers::seed_if_empty(*store); !seeded) {
      return std::unexpected(with_context(std::move(seeded.error()), "seed default providers"));
    }
    // No upload runs before the server accepts: a part file now is one a
    // crash cut short. Quietly: the listening line is the first a start
    // writes.
    (void)attachment_files::remove_stray_part_files(data_dir, *store);
    // One task group is shared by every provider, so shutdown can stop all agent sessions
    // together.
    h.sessions_ = std::make_shared<rt::TaskGroup>(ex);
    std::shared_ptr<core::ProviderFactory> factory = make_factory(ex, config.provider, store, h.sessions_);

    auto first_seq = sequence::reserve_first_seq(data_dir);
    if (!first_seq) return std::unexpected(with_context(std::move(first_seq.error()), "reserve hub sequence"));
    // The hub numbers events from the reserved sequence, not from zero.
    auto hub = hub::Hub::with_start_seq(hub_config, *first_seq, app::sse_render(h.server_id_));
    if (!hub) return std::unexpected(ContextError(hub.error()));
    h.hub_ = *hub;

    // The coordinator gets the sender of this channel of 256 events, and the forwarder gets the
    // receiver.
    auto [core_tx, core_rx] = rt::channel<core::CoreEvent>(ex, kCoreEventCapacity);
    auto coordinator = coordinator::Coordinator::create(ex, store, factory, std::move(core_tx));
    if (!coordinator) {
      return std::unexpected(with_context(ContextError(coordinator.error().to_string()), "construct coordinator"));
    }
    (*coordinator)->with_workspace_root(data_dir / "agents");
    // The cross-bot receiver is taken now, before the coordinator is moved into its task.
    rt::Receiver<core::CrossBotEvent> cross_rx = (*coordinator)->take_cross_bot_events();
    auto team_states = std::make_shared<cross_bot::TeamStates>();

    // The same token is given to the auth bootstrap and written into the control file.
    const std::string admin_token = auth::new_admin_token();
    h.auth_ = auth::AuthState::bootstrap(auth::AuthOptions::from(options), h.auth_required_, admin_token).state;

    // The router reaches the command ports through the state; they are opened only once the
    // coordinator is spawned.
    h.ports_ = std::make_shared<app::CommandPorts>();
    auto state = std::make_shared<app::AppState>();
    state->hub = h.hub_;
    state->server_id = h.server_id_;
    state->display_name = config.display_name;
    state->store = store;
    state->commands = h.ports_;
    state->team_states = team_states;
    state->heartbeat = config.heartbeat;
    state->auth_required = h.auth_required_;
    state->auth = h.auth_;
    state->bind_host = host;
    state->data_dir = data_dir;
    state->attachment_limits = options.attachment_limits;
    // A raw pointer: `blocking` must outlive the app state and the router.
    state->blocking = &blocking;
    state->visibility_timeout = options.visibility_timeout;
    auto router = app::router(state);
    if (!router) return std::unexpected(with_context(std::move(router.error()), "build router"));

    control::ControlFile control_file{h.server_id_.str(),
                                      config.display_name,
                                      config.bind.to_string(),
                                      std::string(policy::label(*plain)),
                                      fmt::format("http://{}", http::endpoint_text(h.bound_)),
                                      h.bound_.port(),
                                      admin_token,
                                      static_cast<std::uint32_t>(::getpid()),
                                      data_dir.string(),
                                      h.auth_required_};
    // The control file is written last before the tasks start, and `data_dir_` is set only after
    // it is written, so shutdown removes only a file that was written.
    if (auto written = control::write(data_dir, control_file); !written) {
      return std::unexpected(with_context(ContextError(written.error()), "write control.json"));
    }
    h.data_dir_ = data_dir;

    // Nothing below fails: the tasks start.
    h.forwarder_task_ = rt::spawn(ex, forward_events(std::move(core_rx), std::move(cross_rx), h.hub_, team_states));
    coordinator::Coordinator::Started coord = coordinator::Coordinator::spawn_with_cross_bot(std::move(*coordinator));
    h.coordinator_task_ = coord.task;
    // The ports get the coordinator's command sender, and the handle keeps its own copy, which
    // shutdown drops.
    h.ports_->open(coord.commands, std::move(coord.cross_bot));
    h.commands_.emplace(std::move(coord.commands));
    // The handle keeps the sending end, and `serve_http` waits on the receiving end.
    auto [trigger_tx, trigger_rx] = rt::oneshot<bool>(ex);
    h.http_trigger_.emplace(std::move(trigger_tx));
    h.http_task_ = rt::spawn(ex, serve_http(*server, std::move(*router), std::move(trigger_rx), config.shutdown_grace));
    return h;
  }();
  // The context is added once, whichever step failed.
  if (!started) started.error().context("start jovd");
  return started;
}

// Shuts down in order: hub, HTTP, command senders and ports, coordinator, sessions, forwarder,
// then the control file and the lock.
asio::awaitable<void> ServerHandle::shutdown() {
  base::log("shutting down");
  hub_->close();
  if (http_trigger_) {
    (void)std::move(*http_trigger_).send(true);
    http_trigger_.reset();
  }
  // The HTTP server's stop bounds itself (the grace, then the forced close
  // and a short wait for aborted handlers), so its task is joined and never
  // aborted: aborting it would race the forced close it is running.
  if (http_task_.valid()) (void)co_await http_task_.join();
  // The handle's command sender and the ports are released before the coordinator is joined.
  commands_.reset();
  ports_->close();
  co_await join_with_grace(grace_, coordinator_task_, "coordinator");
  // The coordinator has told every session to end; what still runs now (a
  // child that ignores its closed input) is aborted, which kills its child.
  if (sessions_) {
    // Returns how many sessions were still running after `kSessionGrace` and had to be aborted.
    const std::size_t left = co_await sessions_->stop(kSessionGrace);
    if (left > 0) base::warn("{} agent sessions did not stop", left);
  }
  // The forwarder is joined after the coordinator, which held the core event sender.
  co_await join_with_grace(grace_, forwarder_task_, "event forwarder");
  // `data_dir_` is empty unless `spawn_with` reached the control file, so nothing is removed for a
  // start that did not write it.
  if (!data_dir_.empty()) control::remove(data_dir_);
  // The lock is released last, after the control file is gone.
  lock_.reset();
  base::log("stopped");
}

}  // namespace jov::server
