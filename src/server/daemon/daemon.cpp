#include "server/daemon/daemon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "base/log.h"
#include "coordinator/coordinator.h"
#include "core/rules/workspace.h"
#include "http/server.h"
#include "providers/codex/factory.h"
#include "providers/acp/factory.h"
#include "providers/fake.h"
#include "providers/registry.h"
#include "server/attachments/sweep.h"
#include "server/daemon/catalog.h"
#include "server/daemon/control_file.h"
#include "server/app_routes/event_stream.h"
#include "server/files/file_io.h"
#include "server/hub/forwarder.h"
#include "server/daemon/identity.h"
#include "server/auth/state/network_policy.h"
#include "server/router.h"
#include "server/daemon/seeding.h"
#include "server/daemon/sequence.h"
#include "server/daemon/start_progress.h"
#include "store/sqlite_store.h"

namespace jov::server::daemon {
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

// The authentication settings of the command line.
auth::AuthOptions auth_options(const config::ServerOptions& o) {
  return auth::AuthOptions{o.session_ttl, o.ticket_ttl, o.lockout, o.pair_ttl, o.max_pair_attempts, o.cookie_secure};
}

// Whether clients must authenticate, by the --auth mode and the bind class.
base::Result<bool> decide_auth(config::AuthMode mode, auth::BindClass bind_class, std::string_view host) {
  const bool loopback = bind_class == auth::BindClass::loopback;
  switch (mode) {
    case config::AuthMode::automatic:
      return !loopback;
    case config::AuthMode::on:
      return true;
    case config::AuthMode::off:
      break;
  }
  if (loopback) return false;
  return std::unexpected(ContextError(fmt::format(
      "--auth off is only allowed on a loopback bind; {} is classified as {}. Use --auth auto/on for remote access.",
      host, auth::label(bind_class))));
}

asio::awaitable<void> serve_http(std::shared_ptr<http::Server> server, http::Router router,
                                 rt::OneshotReceiver<bool> trigger, config::Seconds grace) {
  server->start(std::move(router));
  (void)co_await trigger.recv();
  co_await server->stop(config::to_duration(grace));
}

}  // namespace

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
  auto fake = std::make_shared<providers::FakeProviderFactory>(sessions);
  if (choice == config::ProviderChoice::fake) return fake;
  auto catalog = std::make_shared<StoreProviderCatalog>(std::move(store));
  auto codex = std::make_shared<providers::codex::CodexProvider>(sessions);
  auto acp = std::make_shared<providers::acp::AcpProviderFactory>(ex, sessions);
  return std::make_shared<providers::Registry>(std::move(catalog), std::move(codex), std::move(acp), std::move(fake));
}

// The daemon's start-up as named steps, which `prepare_start` runs in the
// order they are declared here. Each step fills in the handle and the parts
// the later steps take, and tells the progress each part it enters, by the
// phrase its failure carries; the first failure ends the start-up, and
// destroying the Startup then releases everything built so far, the lock
// last (the handle is its first member). Lives on the start-up thread until
// every step has run, then on the main routine's task, which starts it.
class Startup {
 public:
  Startup(asio::any_io_executor ex, rt::BlockingPool& blocking, const config::Config& config,
          const config::ServerOptions& options, StartProgress& progress)
      : ex_(std::move(ex)), blocking_(blocking), config_(config), options_(options), progress_(progress) {
    h_.grace_ = config.shutdown_grace;
  }

  // Creates the data directory, makes its path absolute, locks it, ends what
  // a killed run left in its agents' process groups and records this run's,
  // creates its "teams" directory and loads or creates the server id kept
  // there.
  base::Result<void> prepare_data_dir();
  // The host the daemon names itself by, the class of its bind address and
  // whether clients must authenticate.
  base::Result<void> decide_exposure();
  // The hub's sizes: the configured ones, or the ring's from --ring-size.
  base::Result<void> size_hub();
  // Binds the listening socket (it accepts only once the tasks start).
  base::Result<void> listen();
  // Moves the legacy layout, opens the SQLite store, seeds the providers of
  // a fresh workspace and removes the part files crashed uploads left.
  base::Result<void> open_store();
  // Reserves the event numbers of this start and makes the hub.
  base::Result<void> open_hub();
  // The session group, the provider factory and the coordinator over them.
  base::Result<void> build_coordinator();
  // The team-state table, the authentication state, the command ports, the
  // state every route shares and the router over it.
  base::Result<void> build_app_state();
  // control.json, which `vize pair` and local clients read.
  base::Result<void> write_control_file();
  // Starts the event forwarder, the coordinator and the HTTP server, in that
  // order, so that no event and no request arrives before its consumer
  // exists; cannot fail. Call once, after every step above succeeded.
  ServerHandle start_tasks() &&;

 private:
  ServerHandle h_;  // first: destroyed last, the lock with it
  asio::any_io_executor ex_;
  rt::BlockingPool& blocking_;
  const config::Config& config_;
  const config::ServerOptions& options_;
  StartProgress& progress_;

  // Tells the progress that the start enters `name`; returns it, the
  // context of that part's failure.
  std::string enter(std::string name) {
    progress_.enter(name);
    return name;
  }

  std::filesystem::path data_dir_;  // absolute
  std::string host_;                // the bind host as the daemon names itself
  auth::BindClass bind_class_{};
  hub::HubConfig hub_config_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<core::Store> store_;
  std::unique_ptr<coordinator::Coordinator> coordinator_;
  std::optional<rt::Receiver<core::CoreEvent>> core_events_;
  std::optional<rt::Receiver<core::CrossBotEvent>> cross_bot_events_;
  std::shared_ptr<hub::TeamStates> team_states_;
  std::string admin_token_;
  std::optional<http::Router> router_;
};

base::Result<void> Startup::prepare_data_dir() {
  const std::string named = config_.data_dir.string();
  std::string at = enter(fmt::format("create data dir {}", named));
  if (auto made = files::create_private_dirs(config_.data_dir); !made) {
    return std::unexpected(ContextError(made.error()).context(at));
  }
  at = enter(fmt::format("resolve data dir {}", named));
  if (config_.data_dir.empty()) return std::unexpected(ContextError("cannot make an empty path absolute").context(at));
  std::error_code ec;
  data_dir_ = std::filesystem::absolute(config_.data_dir, ec);
  if (ec) return std::unexpected(ContextError(files::os_error(ec.value())).context(at));
  at = enter(fmt::format("lock data dir {}", data_dir_.string()));
  auto lock = DataDirLock::acquire(data_dir_);
  if (!lock) return std::unexpected(std::move(lock.error()).context(at));
  h_.lock_.emplace(std::move(*lock));
  // Before any child starts: what a killed run left in its agents' groups
  // is ended, then this run's groups are recorded in its place.
  enter("end what an earlier run left in its agents' process groups");
  h_.previous_run_note_ = end_previous_run_agents(data_dir_).note();
  enter("record this run's agent process groups");
  h_.recording_ = RecordingChildGroups::install(AgentGroupRecord::start(data_dir_));
  const std::filesystem::path teams = data_dir_ / "teams";
  at = enter(fmt::format("create data dir {}", teams.string()));
  if (auto made = files::create_private_dirs(teams); !made) {
    return std::unexpected(ContextError(made.error()).context(at));
  }
  at = enter("load or create persistent server id");
  auto server_id = load_or_create_server_id(data_dir_);
  if (!server_id) return std::unexpected(std::move(server_id.error()).context(at));
  h_.server_id_ = *server_id;
  return {};
}

base::Result<void> Startup::decide_exposure() {
  enter("decide the exposure");
  host_ = options_.bind_host.value_or(config_.bind.to_string());
  auto plain = auth::decide_plain_http(host_, config_.bind);
  if (!plain) return std::unexpected(ContextError(plain.error().message));
  bind_class_ = *plain;
  auto auth_required = decide_auth(options_.auth_mode, bind_class_, host_);
  if (!auth_required) return std::unexpected(std::move(auth_required.error()));
  h_.auth_required_ = *auth_required;
  return {};
}

base::Result<void> Startup::size_hub() {
  enter("size the hub");
  hub_config_ = config_.hub;
  if (options_.ring_size) {
    if (*options_.ring_size == 0) return std::unexpected(ContextError("ring_size must be > 0"));
    hub_config_.replay_capacity = *options_.ring_size;
    hub_config_.broadcast_capacity = std::min(*options_.ring_size, config_.hub.broadcast_capacity);
  }
  return {};
}

base::Result<void> Startup::listen() {
  const http::Endpoint at(config_.bind, config_.port);
  std::string step = enter(fmt::format("bind {}", http::endpoint_text(at)));
  auto server = http::Server::bind(ex_, at, options_.http);
  if (!server) return std::unexpected(std::move(server.error()).context(step));
  server_ = std::move(*server);
  step = enter("read bound address");
  auto bound = server_->local_endpoint();
  if (!bound) return std::unexpected(std::move(bound.error()).context(step));
  h_.bound_ = *bound;
  return {};
}

base::Result<void> Startup::open_store() {
  std::string step = enter("migrate the pre-Jov on-disk layout");
  if (auto moved = core::migrate_legacy_layout(data_dir_); !moved) {
    return std::unexpected(ContextError(moved.error().to_string()).context(step));
  }
  step = enter("open SQLite store");
  auto opened = store::SqliteStore::open((data_dir_ / "jov.sqlite").string());
  if (!opened) return std::unexpected(ContextError(opened.error().to_string()).context(step));
  store_ = std::move(*opened);
  step = enter("seed default providers");
  if (auto seeded = seed_if_empty(*store_); !seeded) return std::unexpected(std::move(seeded.error()).context(step));
  enter("remove the files of uploads cut short");
  // No upload runs before the server accepts: an upload's file without its
  // record now is one a crash cut short. Quietly: the listening line is the
  // first a start writes.
  (void)attachments::remove_stray_files(data_dir_, *store_);
  return {};
}

base::Result<void> Startup::open_hub() {
  const std::string step = enter("reserve hub sequence");
  auto first_seq = reserve_first_seq(data_dir_);
  if (!first_seq) return std::unexpected(std::move(first_seq.error()).context(step));
  enter("make the hub");
  auto hub = hub::Hub::with_start_seq(hub_config_, *first_seq, app_routes::sse_render(h_.server_id_));
  if (!hub) return std::unexpected(ContextError(hub.error()));
  h_.hub_ = std::move(*hub);
  return {};
}

base::Result<void> Startup::build_coordinator() {
  const std::string step = enter("construct coordinator");
  h_.sessions_ = std::make_shared<rt::TaskGroup>(ex_);
  std::shared_ptr<core::ProviderFactory> factory = make_factory(ex_, config_.provider, store_, h_.sessions_);
  auto [core_tx, core_rx] = rt::channel<core::CoreEvent>(ex_, kCoreEventCapacity);
  auto coordinator = coordinator::Coordinator::create(ex_, store_, std::move(factory), std::move(core_tx));
  if (!coordinator) {
    return std::unexpected(ContextError(coordinator.error().to_string()).context(step));
  }
  coordinator_ = std::move(*coordinator);
  coordinator_->with_workspace_root(data_dir_ / "agents");
  cross_bot_events_.emplace(coordinator_->take_cross_bot_events());
  core_events_.emplace(std::move(core_rx));
  return {};
}

base::Result<void> Startup::build_app_state() {
  const std::string step = enter("build router");
  team_states_ = std::make_shared<hub::TeamStates>();
  admin_token_ = auth::new_admin_token();
  h_.auth_ = auth::AuthState::bootstrap(auth_options(options_), h_.auth_required_, admin_token_).state;
  h_.ports_ = std::make_shared<app::CommandPorts>();

  auto state = std::make_shared<app::AppState>();
  state->hub = h_.hub_;
  state->server_id = h_.server_id_;
  state->display_name = config_.display_name;
  state->store = store_;
  state->commands = h_.ports_;
  state->team_states = team_states_;
  state->heartbeat = config_.heartbeat;
  state->auth_required = h_.auth_required_;
  state->auth = h_.auth_;
  state->bind_host = host_;
  state->data_dir = data_dir_;
  state->attachment_limits = options_.attachment_limits;
  state->blocking = &blocking_;
  state->uploads = app::UploadGate::make(ex_, app::UploadGate::for_pool(blocking_.threads()));
  state->visibility_timeout = options_.visibility_timeout;
  auto router = server::router(std::move(state));
  if (!router) return std::unexpected(std::move(router.error()).context(step));
  router_.emplace(std::move(*router));
  return {};
}

base::Result<void> Startup::write_control_file() {
  const std::string step = enter("write control.json");
  const ControlFile file{h_.server_id_.str(),
                         config_.display_name,
                         config_.bind.to_string(),
                         std::string(auth::label(bind_class_)),
                         fmt::format("http://{}", http::endpoint_text(h_.bound_)),
                         h_.bound_.port(),
                         admin_token_,
                         static_cast<std::uint32_t>(::getpid()),
                         data_dir_.string(),
                         h_.auth_required_};
  // Placed through the progress: a start given up once the file is there
  // removes it, since it names a daemon that will not answer.
  const std::filesystem::path target = data_dir_ / kFileName;
  auto staged = files::stage_file(target, control_file_text(file), files::Access::private_, true);
  if (!staged) return std::unexpected(ContextError(staged.error()).context(step));
  if (auto placed = progress_.place(*staged, target, true); !placed) {
    return std::unexpected(ContextError(placed.error()).context(step));
  }
  h_.data_dir_ = data_dir_;
  return {};
}

ServerHandle Startup::start_tasks() && {
  h_.forwarder_task_ = rt::spawn(
      ex_, hub::forward_events(std::move(*core_events_), std::move(*cross_bot_events_), h_.hub_, std::move(team_states_)));
  coordinator::Coordinator::Started coord = coordinator::Coordinator::spawn_with_cross_bot(std::move(coordinator_));
  h_.coordinator_task_ = coord.task;
  h_.ports_->open(coord.commands);
  h_.commands_.emplace(std::move(coord.commands));
  auto [trigger_tx, trigger_rx] = rt::oneshot<bool>(ex_);
  h_.http_trigger_.emplace(std::move(trigger_tx));
  h_.http_task_ = rt::spawn(
      ex_, serve_http(std::move(server_), std::move(*router_), std::move(trigger_rx), config_.shutdown_grace));
  return std::move(h_);
}

PreparedStart::PreparedStart(std::unique_ptr<Startup> startup) : startup_(std::move(startup)) {}
PreparedStart::PreparedStart(PreparedStart&&) noexcept = default;
PreparedStart& PreparedStart::operator=(PreparedStart&&) noexcept = default;
PreparedStart::~PreparedStart() = default;

base::Result<PreparedStart> prepare_start(asio::any_io_executor ex, rt::BlockingPool& blocking,
                                          const config::Config& config, const config::ServerOptions& options,
                                          StartProgress& progress) {
  auto startup = std::make_unique<Startup>(std::move(ex), blocking, config, options, progress);
  base::Result<void> built = startup->prepare_data_dir();
  if (built) built = startup->decide_exposure();
  if (built) built = startup->size_hub();
  if (built) built = startup->listen();
  if (built) built = startup->open_store();
  if (built) built = startup->open_hub();
  if (built) built = startup->build_coordinator();
  if (built) built = startup->build_app_state();
  if (built) built = startup->write_control_file();
  if (!built) return std::unexpected(std::move(built.error()).context("start jovd"));
  progress.enter("start the tasks");
  return PreparedStart(std::move(startup));
}

ServerHandle start_prepared(PreparedStart prepared) { return std::move(*prepared.startup_).start_tasks(); }

asio::awaitable<void> ServerHandle::shutdown() {
  base::log("shutting down");
  // Every event stream ends with the hub's close; the close is remembered,
  // so a stream whose request comes in before the server stops taking
  // requests ends too instead of holding the stop.
  hub_->close();
  if (http_trigger_) {
    (void)std::move(*http_trigger_).send(true);
    http_trigger_.reset();
  }
  // The HTTP server's stop bounds itself (the grace, then the forced close
  // and a short wait for aborted handlers), so its task is joined and never
  // aborted: aborting it would race the forced close it is running.
  if (http_task_.valid()) (void)co_await http_task_.join();
  commands_.reset();
  ports_->close();
  co_await join_with_grace(grace_, coordinator_task_, "coordinator");
  // The coordinator has told every session to end; what still runs now (a
  // child that ignores its closed input) is aborted, which kills its child.
  if (sessions_) {
    const std::size_t left = co_await sessions_->stop(kSessionGrace);
    if (left > 0) base::warn("{} agent sessions did not stop", left);
  }
  co_await join_with_grace(grace_, forwarder_task_, "event forwarder");
  if (!data_dir_.empty()) remove_control_file(data_dir_);
  recording_.reset();
  lock_.reset();
  base::log("stopped");
}

}  // namespace jov::server::daemon
