// The upload route against the deletions that can cut it off: the thread or
// its agent is deleted (rows first, then files, as the coordinator does it)
// between the route's check of the thread and the record's save. Whatever
// the order, the upload stores nothing and answers as for an unknown thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../coordinator/faulty_store.h"
#include "core/rules/workspace.h"
#include "json/parse.h"
#include "rt/blocking.h"
#include "server/attachments/routes.h"
#include "store/sqlite_store.h"
#include "temp_dir.h"

namespace jov::server::attachments {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Builds a thread whose title repeats its id. A direct thread names a1 as its agent and a team
// thread lists a1 as its only member, so deleting a1 reaches both d1 and t1.
core::ThreadRecord thread_record(const char* id, core::ThreadKind kind) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = id;
  t.kind = kind;
  if (kind == core::ThreadKind::direct) t.direct_agent = core::AgentId("a1");
  if (kind == core::ThreadKind::team) t.members.push_back(core::TeamMemberRecord{core::AgentId("a1"), 0});
  return t;
}

// The route over a real store seen through the faulty-store wrapper, with
// agent a1, its direct thread d1 and the team thread t1, and a1's workspace
// made as the coordinator makes it.
class UploadRig {
 public:
  // One SqliteStore is shared two ways. The route sees it only through the FaultyStore wrapper,
  // where hooks can run around its calls. The rig seeds rows and performs deletions on the plain
  // store, so those calls bypass the wrapper and its hooks.
  UploadRig() {
    auto opened = store::SqliteStore::open((data_.path() / "jov.sqlite").string());
    sqlite_ = std::shared_ptr<store::SqliteStore>(std::move(opened.value()));
    store_ = std::make_shared<coordinator::testing::FaultyStore>(sqlite_);
    core::AgentRecord a1;
    a1.id = core::AgentId("a1");
    a1.name = "Ann";
    a1.kind = core::AgentKind::fake;
    a1.config = core::AgentConfig{core::AgentConfig::Fake{"echo"}};
    EXPECT_TRUE(sqlite_->save_agent(a1));
    for (const auto& t : {thread_record("d1", core::ThreadKind::direct), thread_record("t1", core::ThreadKind::team)}) {
      EXPECT_TRUE(sqlite_->save_thread(t));
    }
    // teams/ must exist before any upload because tree() walks it with
    // recursive_directory_iterator, which throws on a missing directory. ensure() then makes a1's
    // workspace, which kWorkspace lists.
    fs::create_directories(data_.path() / "teams");
    EXPECT_TRUE(layout().ensure(core::AgentId("a1")));

    // The routes get the wrapped store, the data directory and the one-thread blocking pool.
    // value() assumes that building the router succeeds.
    auto state = std::make_shared<app::AppState>();
    state->store = store_;
    state->data_dir = data_.path();
    state->blocking = &pool_;
    router_.emplace(http::Router::build(routes(state)).value());
  }

  // A fresh view of the agent workspaces under <data>/agents. The rig uses it to create a1's
  // workspace and to remove files the way a deletion does.
  core::AgentWorkspaces layout() const { return core::AgentWorkspaces(data_.path() / "agents"); }

  // Sends a JSON POST to /api/threads/<thread>/attachments and drives the rig's own io_context
  // until the handler's future is ready.
  http::Response upload(std::string_view thread, std::string body) {
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    f.insert(http::Field::content_type, "application/json");
    http::Request req = http::Request::make(http::Verb::post, fmt::format("/api/threads/{}/attachments", thread),
                                            std::move(f), std::move(body))
                            .value();
    auto answer = asio::co_spawn(ctx_, router_->handle(req), asio::use_future);
    // The context runs the handler until it answers, for up to 20 s (a
    // failure's deadline).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The context is run in 5 ms slices instead of one run() call. It can run out of work while
    // the handler waits on the blocking pool's thread, and once stopped it must be restarted
    // before it runs again.
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the upload was never answered");
      ctx_.restart();
      ctx_.run_for(std::chrono::milliseconds(5));
    }
    return answer.get();
  }

  // Every entry below agents/ and teams/, relative to the data directory.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const char* top : {"agents", "teams"}) {
      for (const auto& e : fs::recursive_directory_iterator(data_.path() / top)) {
        out.push_back(e.path().lexically_relative(data_.path()).string());
      }
    }
    // Sorting makes the comparison with the expected lists independent of directory iteration
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The deletions as the coordinator makes them: the rows, then the files.
  void delete_direct_thread(bool files) {
    // Only the row goes here, through the plain store. With files false, the thread's files stay
    // in place, which models a deletion caught between its two steps.
    EXPECT_TRUE(sqlite_->delete_thread(core::ThreadId("d1")));
    if (files) {
      EXPECT_TRUE(layout().remove_agent_thread_data(core::AgentId("a1"), core::ThreadId("d1")));
    }
  }
  void delete_team_thread(bool files) {
    EXPECT_TRUE(sqlite_->delete_thread(core::ThreadId("t1")));
    if (files) {
      EXPECT_TRUE(core::remove_path(*layout().team_dir(core::ThreadId("t1"))));
    }
  }
  void delete_agent(bool files) {
    // d1 goes by id, and t1 is handed over with its member list emptied, the shape of a team that
    // has lost a1. With files true, a1's whole workspace is then removed.
    core::ThreadRecord team = thread_record("t1", core::ThreadKind::team);
    team.members.clear();
    EXPECT_TRUE(sqlite_->delete_agent(core::AgentId("a1"), {core::ThreadId("d1")}, {team}));
    if (files) {
      EXPECT_TRUE(layout().remove(core::AgentId("a1")));
    }
  }

  // Returned so a test can hang a deletion on one of the route's store calls.
  std::shared_ptr<coordinator::testing::FaultyStore> store() const { return store_; }
  store::SqliteStore& sqlite() const { return *sqlite_; }

 private:
  // Declaration order sets destruction order. The router (and the state it holds) goes first, then
  // the context, the pool and the stores, and the temporary directory goes last, after the
  // database is closed.
  testing::TempDir data_;
  std::shared_ptr<store::SqliteStore> sqlite_;
  std::shared_ptr<coordinator::testing::FaultyStore> store_;
  rt::BlockingPool pool_{1};
  asio::io_context ctx_;
  std::optional<http::Router> router_;
};

// What ensure() leaves for a1. A refused upload must leave exactly this, with no attachment file
// and no directory made for one.
const std::vector<std::string> kWorkspace = {"agents/a1", "agents/a1/.jov", "agents/a1/.jov/version"};

// The same small upload body for every case: a filename, a MIME type and base64 data.
constexpr std::string_view kBody = R"({"filename":"a.txt","mime":"text/plain","data_base64":"aGk="})";

// Each case hooks one deletion onto the wrapped store, either after its thread_scope call (the
// route's check of the thread) or before its save_attachment call. It then expects a 404 "no such
// thread", no record, and only what the deletion itself left on disk.
TEST(AttachmentUploadTest, AnUploadCutOffByADeletionStoresNothing) {
  enum class When { after_check, before_save };
  struct Case {
    const char* name;
    const char* thread;
    When when;
    void (UploadRig::*deletion)(bool files);
    bool files;  // whether the deletion's file removal came before the save
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"direct thread, gone after the check", "d1", When::after_check, &UploadRig::delete_direct_thread,
       true, kWorkspace},
      {"direct thread, gone between the write and the save", "d1", When::before_save,
       &UploadRig::delete_direct_thread, true, kWorkspace},
      {"direct thread, rows gone before the save, files not yet", "d1", When::before_save,
       &UploadRig::delete_direct_thread, false, kWorkspace},
      {"team thread, gone after the check", "t1", When::after_check, &UploadRig::delete_team_thread, true,
       kWorkspace},
      {"team thread, rows gone before the save, files not yet", "t1", When::before_save,
       &UploadRig::delete_team_thread, false, kWorkspace},
      {"agent, gone after the check", "d1", When::after_check, &UploadRig::delete_agent, true, {}},
      {"agent, rows gone before the save, files not yet", "d1", When::before_save,
       &UploadRig::delete_agent, false, kWorkspace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    // Captures rig and c by reference. Both outlive the upload call, during which the hook runs.
    auto deletion = [&rig, &c] { (rig.*c.deletion)(c.files); };
    if (c.when == When::after_check) rig.store()->after("thread_scope", deletion);
    if (c.when == When::before_save) rig.store()->before("save_attachment", deletion);

    http::Response res = rig.upload(c.thread, std::string(kBody));
    EXPECT_EQ(res.status(), http::Status::not_found) << res.body();
    auto body = json::parse(res.body());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->find("error")->as_string(), "not_found");
    EXPECT_EQ(body->find("message")->as_string(), "no such thread");
    // Read through the plain store so the check triggers no hook.
    auto records = rig.sqlite().load_attachments(core::ThreadId(c.thread));
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
    EXPECT_EQ(rig.tree(), c.left) << "neither the file nor a directory made for it is left";
  }
}

// The same rig with nothing deleted: the upload is stored, file and record.
TEST(AttachmentUploadTest, AnUploadNobodyCutsOffIsStored) {
  // Both thread kinds must succeed, so the refusals above come from the deletions and not from the
  // rig.
  for (const char* thread : {"d1", "t1"}) {
    SCOPED_TRACE(thread);
    UploadRig rig;
    http::Response res = rig.upload(thread, std::string(kBody));
    EXPECT_EQ(res.status(), http::Status::ok) << res.body();
    auto records = rig.sqlite().load_attachments(core::ThreadId(thread));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    // A storage path is relative to its owner's root: teams/t1/ for the team thread and agents/a1/
    // for a1's direct thread. For example, "attachments/x__a.txt" on t1 is looked for as
    // "teams/t1/attachments/x__a.txt".
    const std::string file = std::string(thread) == "t1" ? "teams/t1/" + (*records)[0].storage_path
                                                         : "agents/a1/" + (*records)[0].storage_path;
    const std::vector<std::string> tree = rig.tree();
    EXPECT_NE(std::find(tree.begin(), tree.end(), file), tree.end()) << file;
  }
}

}  // namespace
}  // namespace jov::server::attachments
