/*
 * Exercises the workspace rules on a real filesystem. AgentWorkspaces maps checked agent and
 * thread ids to directories under a root and a teams directory beside it. It creates private
 * areas, points an agent's configured working directory at its workspace, and removes agent and
 * per-thread data. The free functions remove_path, sweep_dir and migrate_legacy_layout delete,
 * prune and rename entries. Results are std::expected with a CoreError, which the helpers flatten
 * to "ok", a value or the error's display text. The WorkspaceFs fixture gives each test a fresh
 * tree whose outside directory must survive links planted toward it.
 */
#include "core/rules/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace jov::core {
namespace {

namespace fs = std::filesystem;

// "ok" on success, else the error's display text.
template <class T>
std::string workspace_outcome(const std::expected<T, CoreError>& r) {
  return r ? "ok" : r.error().to_string();
}

// The value as text on success, else the error's display text.
template <class T>
std::string value_of(const std::expected<T, CoreError>& r) {
  // fmt renders the value, so bool results read "true" or "false" and counts read as decimal
  // numbers.
  return r ? fmt::format("{}", *r) : r.error().to_string();
}

void write_file(const fs::path& p, std::string_view text) {
  // Binary mode keeps the text byte for byte, so content comparisons are exact.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat reports the entry itself rather than a link's target, and masking with 07777 keeps the
// permission, setuid, setgid and sticky bits but drops the file type.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool present(const fs::path& p) {
  std::error_code e;
  // symlink_status does not follow links, so a dangling link still counts as present; with the
  // error_code overload a failed lookup yields a status that exists reports as false.
  return fs::exists(fs::symlink_status(p, e));
}

// Two names in UUID form: kStale is swept when not kept, and kKept is passed in the keep list.
constexpr std::string_view kStale = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr std::string_view kKept = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// Each test gets its own temporary directory holding "data" (the data
// directory) and "outside" (a directory no operation may touch, with one
// file in it, for planted links to point at).
class WorkspaceFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vize-workspace-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory, so pattern holds the real
    // path afterwards; the ASSERT stops the test if creation fails.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    data_ = tmp_ / "data";
    outside_ = tmp_ / "outside";
    fs::create_directories(data_);
    fs::create_directories(outside_);
    write_file(outside_ / "precious.txt", "keep me");
  }
  void TearDown() override {
    std::error_code e;
    // The error_code form keeps cleanup from throwing, even after a test changed modes or left
    // links behind.
    fs::remove_all(tmp_, e);
  }

  // The outside directory and its file are as SetUp left them.
  void expect_outside_intact() const {
    EXPECT_TRUE(fs::is_directory(outside_));
    EXPECT_EQ(read_file(outside_ / "precious.txt"), "keep me");
  }

  fs::path tmp_;
  fs::path data_;
  fs::path outside_;
};

// The rows accept letters, digits, '_' and '-' up to 128 bytes. They refuse empty ids, 129 bytes,
// dots, slashes, spaces, non-ASCII bytes and quotes or newlines, with the id quoted and escaped in
// the message. path_for and team_dir give the same verdict for each id.
TEST(WorkspaceNames, OnlySafeIdsBecomeDirectories) {
  struct Case {
    std::string id;
    std::string want;  // "ok" or the error text
  };
  const std::string refused = " is not a safe workspace directory name";
  const std::vector<Case> cases = {
      {"A_z-09", "ok"},
      {std::string(kStale), "ok"},
      {std::string(128, 'a'), "ok"},
      {std::string(129, 'a'), "invalid input: id \"" + std::string(129, 'a') + "\"" + refused},
      {"", "invalid input: id \"\"" + refused},
      {"a.b", "invalid input: id \"a.b\"" + refused},
      {"..", "invalid input: id \"..\"" + refused},
      {"a/b", "invalid input: id \"a/b\"" + refused},
      {"../etc", "invalid input: id \"../etc\"" + refused},
      {"a b", "invalid input: id \"a b\"" + refused},
      {"caf\xc3\xa9", "invalid input: id \"caf\xc3\xa9\"" + refused},
      {"say \"hi\"\n", "invalid input: id \"say \\\"hi\\\"\\n\"" + refused},
  };
  const AgentWorkspaces ws("/srv/data/agents");
  for (const Case& c : cases) {
    auto agent = ws.path_for(AgentId(c.id));
    auto team = ws.team_dir(ThreadId(c.id));
    EXPECT_EQ(workspace_outcome(agent), c.want) << c.id;
    EXPECT_EQ(workspace_outcome(team), c.want) << c.id;
    if (agent) {
      // An accepted id lands directly under the root for agents and under the teams directory
      // beside it for threads.
      EXPECT_EQ(*agent, fs::path("/srv/data/agents") / c.id);
      EXPECT_EQ(*team, fs::path("/srv/data/teams") / c.id);
    } else {
      EXPECT_EQ(agent.error().kind(), CoreError::Kind::invalid_input);
    }
  }
}

// The given root is made absolute against the working directory, dropping "." parts and doubled or
// trailing separators. ".." parts stay as written. teams_dir is the root's sibling named teams,
// and for "/" that is "/teams".
TEST(WorkspaceLayout, RootIsAbsoluteAndCleanedAndTeamsSitBesideIt) {
  struct Case {
    fs::path given;
    fs::path root;
    fs::path teams;
  };
  const fs::path cwd = fs::current_path();
  const std::vector<Case> cases = {
      {"/", "/", "/teams"},
      {"agents", cwd / "agents", cwd / "teams"},
      {"./x/../agents", cwd / "x/../agents", cwd / "x/../teams"},
      {"/data/./x//agents/", "/data/x/agents", "/data/x/teams"},
      {"/data/../agents", "/data/../agents", "/data/../teams"},
  };
  for (const Case& c : cases) {
    const AgentWorkspaces ws(c.given);
    EXPECT_EQ(ws.root(), c.root) << c.given;
    EXPECT_EQ(ws.teams_dir(), c.teams) << c.given;
  }
  // An empty path stays empty rather than becoming the working directory.
  EXPECT_EQ(absolute_path(""), fs::path(""));
}

// The first call creates the workspace and its .jov area at mode 0700 with an empty version file.
// A repeat call returns the same path, tightens widened modes back to 0700 and leaves the version
// file's content alone.
TEST_F(WorkspaceFs, EnsureCreatesPrivateDirectoriesOnceAndKeepsTheVersionFile) {
  const AgentWorkspaces ws(data_ / "agents");
  const mode_t old_mask = ::umask(0);  // the creation mask must not decide the modes
  auto first = ws.ensure(AgentId("a1"));
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, data_ / "agents" / "a1");
  EXPECT_EQ(mode_of(*first), 0700u);
  EXPECT_EQ(mode_of(*first / ".jov"), 0700u);
  EXPECT_TRUE(fs::is_regular_file(*first / ".jov" / "version"));
  EXPECT_EQ(read_file(*first / ".jov" / "version"), "");

  // Writing a version and widening both modes sets up the check that ensure repairs modes without
  // rewriting the file.
  write_file(*first / ".jov" / "version", "3");
  fs::permissions(*first, fs::perms(0755));
  fs::permissions(*first / ".jov", fs::perms(0750));
  auto second = ws.ensure(AgentId("a1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(mode_of(*first), 0700u);
  EXPECT_EQ(mode_of(*first / ".jov"), 0700u);
  EXPECT_EQ(read_file(*first / ".jov" / "version"), "3");
}

// A version entry that is a dangling link counts as existing, so ensure neither replaces the link
// nor creates its target outside the data directory.
TEST_F(WorkspaceFs, EnsureLeavesADanglingVersionLinkAlone) {
  const AgentWorkspaces ws(data_ / "agents");
  fs::create_directories(data_ / "agents" / "a1" / ".jov");
  fs::create_symlink(outside_ / "planted", data_ / "agents" / "a1" / ".jov" / "version");
  ASSERT_TRUE(ws.ensure(AgentId("a1")));
  EXPECT_FALSE(present(outside_ / "planted"));
  EXPECT_TRUE(fs::is_symlink(data_ / "agents" / "a1" / ".jov" / "version"));
}

// A symbolic link in place of .jov fails with a storage error naming that path. The link's target
// keeps mode 0755 and gets no version file, so nothing is changed through the link.
TEST_F(WorkspaceFs, EnsureRefusesALinkPlantedInPlaceOfThePrivateArea) {
  const AgentWorkspaces ws(data_ / "agents");
  const fs::path home = data_ / "agents" / "a1";
  fs::create_directories(home);
  fs::create_directories(outside_ / "target");
  fs::permissions(outside_ / "target", fs::perms(0755));
  fs::create_symlink(outside_ / "target", home / ".jov");
  auto r = ws.ensure(AgentId("a1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::storage);
  EXPECT_EQ(r.error().to_string(), fmt::format("storage error: \"{}\" is a symbolic link, not a directory; remove it",
                                               (home / ".jov").string()));
  EXPECT_EQ(mode_of(outside_ / "target"), 0755u) << "the link's target must not be touched";
  EXPECT_FALSE(present(outside_ / "target" / "version"));

  // A link in place of a team directory is refused the same way.
  fs::create_directories(data_ / "teams");
  fs::create_symlink(outside_ / "target", data_ / "teams" / "t1");
  EXPECT_FALSE(ws.ensure_team_dir(ThreadId("t1")));
  EXPECT_EQ(mode_of(outside_ / "target"), 0755u);
}

// Team directories are created at 0700 under teams beside the root, whatever the umask;
// remove_path reports true when it removed the directory.
TEST_F(WorkspaceFs, TeamDirectoriesArePrivate) {
  const AgentWorkspaces ws(data_ / "agents");
  const mode_t old_mask = ::umask(0);
  auto dir = ws.ensure_team_dir(ThreadId("t1"));
  ::umask(old_mask);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, data_ / "teams" / "t1");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(workspace_outcome(ws.ensure_team_dir(ThreadId("t 1"))),
            "invalid input: id \"t 1\" is not a safe workspace directory name");
  EXPECT_EQ(value_of(remove_path(*dir)), "true");
}

// The id is checked first, so a refused id leaves not even the agents root created, let alone a
// directory outside it.
TEST_F(WorkspaceFs, EnsureRefusesAnUnsafeIdBeforeTouchingTheDisk) {
  const AgentWorkspaces ws(data_ / "agents");
  EXPECT_EQ(workspace_outcome(ws.ensure(AgentId("../escape"))),
            "invalid input: id \"../escape\" is not a safe workspace directory name");
  EXPECT_FALSE(present(data_ / "agents"));
  EXPECT_FALSE(present(data_ / "escape"));
}

TEST_F(WorkspaceFs, EnsureReportsTheSystemErrorAsStorage) {
  // A regular file where the root should be makes directory creation fail, and the storage error
  // carries the system's message for that failure.
  write_file(data_ / "agents", "not a directory");
  const AgentWorkspaces ws(data_ / "agents");
  auto r = ws.ensure(AgentId("a1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::storage);
  EXPECT_EQ(r.error().to_string(), "storage error: Not a directory");
}

// assign ensures the workspace and replaces a codex agent's configured working directory with it.
// A fake agent's record stays equal, though its workspace and .jov area are still made. An unsafe
// id fails and leaves the configuration unchanged.
TEST_F(WorkspaceFs, AssignPointsTheConfigurationAtTheWorkspace) {
  const AgentWorkspaces ws(data_ / "agents");
  AgentRecord codex{
      AgentId("a1"), "Coder",          false,
      std::nullopt,  AgentKind::codex, AgentConfig{AgentConfig::Codex{std::nullopt, "/elsewhere", {}, {}, {}, {}}}};
  auto path = ws.assign(codex);
  ASSERT_TRUE(path);
  EXPECT_EQ(codex.config.cwd(), data_ / "agents" / "a1");

  AgentRecord fake{AgentId("a2"), "Fake", false, std::nullopt, AgentKind::fake, AgentConfig{AgentConfig::Fake{"echo"}}};
  const AgentRecord before = fake;
  ASSERT_TRUE(ws.assign(fake));
  EXPECT_EQ(fake, before);
  EXPECT_TRUE(fs::is_directory(data_ / "agents" / "a2" / ".jov"));

  AgentRecord unsafe = codex;
  unsafe.id = AgentId("a.1");
  EXPECT_FALSE(ws.assign(unsafe));
  EXPECT_EQ(unsafe.config, codex.config);
}

// remove_path deletes a whole tree without descending into the links inside it, deletes a link
// itself rather than its target, and returns false for a missing path.
TEST_F(WorkspaceFs, RemovePathRemovesDirectoriesAndLinksButNeverFollowsThem) {
  const fs::path tree = data_ / "tree";
  fs::create_directories(tree / "deep" / "deeper");
  write_file(tree / "deep" / "deeper" / "f.txt", "x");
  fs::create_directory_symlink(outside_, tree / "deep" / "to-outside");
  fs::create_symlink(outside_ / "precious.txt", tree / "file-link");
  const fs::path link = data_ / "link";
  fs::create_directory_symlink(outside_, link);
  const fs::path file = data_ / "file.txt";
  write_file(file, "stays");

  EXPECT_EQ(value_of(remove_path(data_ / "missing")), "false");
  EXPECT_EQ(value_of(remove_path(tree)), "true");
  EXPECT_FALSE(present(tree));
  EXPECT_EQ(value_of(remove_path(link)), "true");
  EXPECT_FALSE(present(link));
  EXPECT_EQ(value_of(remove_path(file)), "true");
  EXPECT_EQ(read_file(file), "stays");
  expect_outside_intact();
}

// remove reports true when the workspace existed and false when it is already gone, and refuses
// unsafe ids with invalid_input.
TEST_F(WorkspaceFs, RemoveDeletesTheWorkspace) {
  const AgentWorkspaces ws(data_ / "agents");
  ASSERT_TRUE(ws.ensure(AgentId("a1")));
  EXPECT_EQ(value_of(ws.remove(AgentId("a1"))), "true");
  EXPECT_FALSE(present(data_ / "agents" / "a1"));
  EXPECT_EQ(value_of(ws.remove(AgentId("a1"))), "false");
  EXPECT_EQ(workspace_outcome(ws.remove(AgentId("a/1"))),
            "invalid input: id \"a/1\" is not a safe workspace directory name");
}

// The thread's subdirectory goes from both the attachments and artifacts areas of .jov while other
// threads stay, and absent data or an absent agent still counts as success.
TEST_F(WorkspaceFs, RemoveAgentThreadDataTouchesOnlyThatThread) {
  const AgentWorkspaces ws(data_ / "agents");
  const fs::path home = *ws.ensure(AgentId("a1"));
  for (const char* area : {"attachments", "artifacts"}) {
    fs::create_directories(home / ".jov" / area / "t1" / "sub");
    write_file(home / ".jov" / area / "t1" / "sub" / "f", "x");
    fs::create_directories(home / ".jov" / area / "t2");
  }
  ASSERT_TRUE(ws.remove_agent_thread_data(AgentId("a1"), ThreadId("t1")));
  for (const char* area : {"attachments", "artifacts"}) {
    EXPECT_FALSE(present(home / ".jov" / area / "t1")) << area;
    EXPECT_TRUE(present(home / ".jov" / area / "t2")) << area;
  }
  // Nothing there is no failure.
  EXPECT_TRUE(ws.remove_agent_thread_data(AgentId("a1"), ThreadId("t1")));
  EXPECT_TRUE(ws.remove_agent_thread_data(AgentId("nobody"), ThreadId("t1")));
  // The thread is checked before the agent.
  EXPECT_EQ(workspace_outcome(ws.remove_agent_thread_data(AgentId("a.1"), ThreadId("../t2"))),
            "invalid input: id \"../t2\" is not a safe workspace directory name");
  EXPECT_EQ(workspace_outcome(ws.remove_agent_thread_data(AgentId("a.1"), ThreadId("t2"))),
            "invalid input: id \"a.1\" is not a safe workspace directory name");
  EXPECT_TRUE(present(home / ".jov" / "attachments" / "t2"));
}

// With the attachments area replaced by a link to the outside directory, the call still succeeds.
// It leaves the link and the outside t1 untouched and still removes the artifacts copy, so the
// linked area does not stop the other.
TEST_F(WorkspaceFs, RemoveAgentThreadDataDoesNotFollowALinkPlantedInTheWorkspace) {
  const AgentWorkspaces ws(data_ / "agents");
  const fs::path home = *ws.ensure(AgentId("a1"));
  fs::create_directories(outside_ / "t1");
  write_file(outside_ / "t1" / "work.txt", "theirs");
  fs::create_directory_symlink(outside_, home / ".jov" / "attachments");
  fs::create_directories(home / ".jov" / "artifacts" / "t1");

  ASSERT_TRUE(ws.remove_agent_thread_data(AgentId("a1"), ThreadId("t1")));
  EXPECT_EQ(read_file(outside_ / "t1" / "work.txt"), "theirs");
  EXPECT_TRUE(fs::is_symlink(home / ".jov" / "attachments"));
  EXPECT_FALSE(present(home / ".jov" / "artifacts" / "t1"));
  expect_outside_intact();
}

// Entries whose names take a UUID form are removed unless kept: hyphenated, plain hex in upper
// case, braced or urn-prefixed. Names that miss the form by a digit or a misplaced hyphen stay, as
// do regular files. A link is removed without being followed, as is the link inside the stale
// directory.
TEST_F(WorkspaceFs, SweepRemovesOnlyStaleUuidDirectoriesAndLinks) {
  const fs::path root = data_ / "agents";
  struct Entry {
    std::string name;
    enum { dir, file, link } kind;
    bool survives;
  };
  const std::vector<Entry> entries = {
      {std::string(kStale), Entry::dir, false},
      {std::string(kKept), Entry::dir, true},
      {"notes", Entry::dir, true},
      {"1B4E28BA2FA111D2883F0016D3CCA428", Entry::dir, false},
      {"{1b4e28ba-2fa1-11d2-883f-0016d3cca429}", Entry::dir, false},
      {"urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca42a", Entry::dir, false},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", Entry::dir, true},    // one digit short
      {"1b4e28ba2fa1-11d2-883f-0016d3cca42bb", Entry::dir, true},   // hyphen misplaced
      {"2b4e28ba-2fa1-11d2-883f-0016d3cca427", Entry::file, true},  // a regular file stays
      {"3b4e28ba-2fa1-11d2-883f-0016d3cca427", Entry::link, false},
  };
  for (const Entry& e : entries) {
    const fs::path p = root / e.name;
    switch (e.kind) {
      case Entry::dir:
        fs::create_directories(p);
        break;
      case Entry::file:
        // write_file does not create parents, so the root must exist before the plain file is
        // written.
        fs::create_directories(root);
        write_file(p, "x");
        break;
      case Entry::link:
        fs::create_directory_symlink(outside_, p);
        break;
    }
  }
  // A stale workspace holding a link to the outside directory.
  fs::create_directory_symlink(outside_, root / kStale / "escape");
  write_file(root / kStale / "f", "x");

  // a1 is in the keep list though no such entry exists; keep names with no matching entry change
  // nothing.
  ASSERT_TRUE(sweep_dir(root, {std::string(kKept), "a1"}));
  for (const Entry& e : entries) EXPECT_EQ(present(root / e.name), e.survives) << e.name;
  expect_outside_intact();
}

// An empty keep list sweeps nothing, so even a stale name survives. A missing root is success,
// while a root that is a regular file is a storage error.
TEST_F(WorkspaceFs, SweepWithNothingToKeepOrNothingToSweepChangesNothing) {
  const fs::path root = data_ / "teams";
  fs::create_directories(root / kStale);
  EXPECT_TRUE(sweep_dir(root, {}));
  EXPECT_TRUE(present(root / kStale));
  EXPECT_TRUE(sweep_dir(data_ / "missing", {"x"}));

  write_file(data_ / "plain", "x");
  auto r = sweep_dir(data_ / "plain", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage error: Not a directory");
}

// One migration row; an after pair with empty content means the file must be absent, which works
// because every written file holds its own non-empty name.
struct MigrationCase {
  std::string name;
  std::vector<std::string> before;  // files in the data directory, each holding its own name
  std::size_t moved;
  std::vector<std::pair<std::string, std::string>> after;  // file -> content ("" when it must not exist)
};

// gtest prints parameters through PrintTo, so failures show the case name instead of the raw
// bytes.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class LegacyMigration : public WorkspaceFs, public ::testing::WithParamInterface<MigrationCase> {};

// vesk.sqlite and its -wal and -shm side files are renamed to the jov names, and the count of
// moved files is returned. Nothing is overwritten, and a legacy database stays with its log when a
// jov database exists. Side files left from an earlier run still follow a jov database.
TEST_P(LegacyMigration, MovesDatabaseFilesOnlyWhereItIsSafe) {
  const MigrationCase& c = GetParam();
  for (const std::string& f : c.before) write_file(data_ / f, f);
  auto moved = migrate_legacy_layout(data_);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, c.moved);
  for (const auto& [file, content] : c.after) {
    if (content.empty()) {
      EXPECT_FALSE(present(data_ / file)) << file;
    } else {
      EXPECT_EQ(read_file(data_ / file), content) << file;
    }
  }
}

// The final lambda names each instantiation after its case, so failures read as the case name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyMigration,
    ::testing::Values(MigrationCase{"all_three_move",
                                    {"vesk.sqlite", "vesk.sqlite-wal", "vesk.sqlite-shm"},
                                    3,
                                    {{"jov.sqlite", "vesk.sqlite"},
                                     {"jov.sqlite-wal", "vesk.sqlite-wal"},
                                     {"jov.sqlite-shm", "vesk.sqlite-shm"},
                                     {"vesk.sqlite", ""},
                                     {"vesk.sqlite-wal", ""}}},
                      // A legacy log beside a current database would corrupt it: the
                      // legacy files stay together.
                      MigrationCase{"legacy_database_stays_with_its_log",
                                    {"vesk.sqlite", "vesk.sqlite-wal", "vesk.sqlite-shm", "jov.sqlite"},
                                    0,
                                    {{"jov.sqlite", "jov.sqlite"},
                                     {"jov.sqlite-wal", ""},
                                     {"jov.sqlite-shm", ""},
                                     {"vesk.sqlite", "vesk.sqlite"},
                                     {"vesk.sqlite-wal", "vesk.sqlite-wal"}}},
                      // An earlier run moved the database and stopped before its side files.
                      MigrationCase{"side_files_follow_a_database_moved_earlier",
                                    {"jov.sqlite", "vesk.sqlite-wal", "vesk.sqlite-shm"},
                                    2,
                                    {{"jov.sqlite-wal", "vesk.sqlite-wal"}, {"jov.sqlite-shm", "vesk.sqlite-shm"}}},
                      MigrationCase{"nothing_is_overwritten",
                                    {"jov.sqlite", "vesk.sqlite-wal", "jov.sqlite-wal"},
                                    0,
                                    {{"jov.sqlite-wal", "jov.sqlite-wal"}, {"vesk.sqlite-wal", "vesk.sqlite-wal"}}},
                      MigrationCase{"nothing_to_do", {"jov.sqlite"}, 0, {{"jov.sqlite", "jov.sqlite"}}}),
    [](const ::testing::TestParamInfo<MigrationCase>& info) { return info.param.name; });

// Each agent's .vesk directory becomes .jov unless .jov already exists or .vesk is not a
// directory, and loose files under agents are ignored. The count of 2 is the database plus agent
// a's area.
TEST_F(WorkspaceFs, MigrationRenamesLegacyWorkspaceAreas) {
  const fs::path agents = data_ / "agents";
  write_file(data_ / "vesk.sqlite", "db");
  fs::create_directories(agents / "a" / ".vesk");
  write_file(agents / "a" / ".vesk" / "version", "1");
  fs::create_directories(agents / "b" / ".vesk");
  fs::create_directories(agents / "b" / ".jov");
  fs::create_directories(agents / "c");
  write_file(agents / "c" / ".vesk", "a file, not an area");
  write_file(agents / "loose-file", "x");

  auto moved = migrate_legacy_layout(data_);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(read_file(agents / "a" / ".jov" / "version"), "1");
  EXPECT_FALSE(present(agents / "a" / ".vesk"));
  EXPECT_TRUE(present(agents / "b" / ".vesk"));
  EXPECT_TRUE(present(agents / "c" / ".vesk"));
  EXPECT_FALSE(present(agents / "c" / ".jov"));

  // A second run finds nothing left to move.
  EXPECT_EQ(value_of(migrate_legacy_layout(data_)), "0");
}

// With no agents directory only the database rename counts. Once agents is a regular file, the
// migration fails with a storage error rather than skipping it.
TEST_F(WorkspaceFs, MigrationWithoutAgentsCountsTheDatabaseMovesAndAnUnreadableOneFails) {
  write_file(data_ / "vesk.sqlite", "db");
  EXPECT_EQ(value_of(migrate_legacy_layout(data_)), "1");

  write_file(data_ / "agents", "a file");
  auto r = migrate_legacy_layout(data_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage error: Not a directory");
}

}  // namespace
}  // namespace jov::core
