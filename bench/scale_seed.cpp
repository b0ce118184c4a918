// Builds a workspace for the scale benchmark directly through the store:
// one fake agent ("a1", the echo agent), THREADS direct threads with it and
// MESSAGES messages spread over them in turn, alternating the person and the
// agent, every tenth one a reply to the message before it in its thread.
//
// usage: scale_seed DATA_DIR MESSAGES THREADS
// Prints the ids the benchmark needs: "thread <id>" of the first thread and
// "message <id>" of its newest message.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/store.h"
#include "store/sqlite_store.h"

namespace {

using namespace jov::core;
using jov::bench::check;
using jov::bench::die;
using jov::store::SqliteStore;

constexpr const char* kBody =
    "Could you look at the failing test in the parser and tell me what changed since yesterday's build?";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: scale_seed DATA_DIR MESSAGES THREADS");
  const std::filesystem::path dir = argv[1];
  const long messages = std::atol(argv[2]);
  const long threads = std::atol(argv[3]);
  if (messages < 0 || threads <= 0) die("MESSAGES >= 0 and THREADS > 0");
  std::filesystem::create_directories(dir);
  auto opened = SqliteStore::open((dir / "jov.sqlite").string());
  if (!opened) die(opened.error().to_string());
  SqliteStore& store = **opened;

  const AgentId agent("a1");
  check(store.save_agent(AgentRecord{.id = agent,
                                     .name = "Echo",
                                     .pinned = false,
                                     .archived_at_ms = std::nullopt,
                                     .kind = AgentKind::fake,
                                     .config = AgentConfig{AgentConfig::Fake{"default"}}}));
  std::vector<ThreadId> ids;
  for (long i = 0; i < threads; ++i) {
    ThreadRecord t;
    t.id = ThreadId(fmt::format("00000000-0000-4000-8000-{:012}", i));
    t.title = fmt::format("Thread {}", i);
    t.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    t.kind = ThreadKind::direct;
    t.direct_agent = agent;
    check(store.save_thread(t));
    ids.push_back(t.id);
  }
  std::vector<std::optional<MessageId>> last(ids.size());
  for (long i = 0; i < messages; ++i) {
    const std::size_t at = static_cast<std::size_t>(i % threads);
    MessageRecord m{.id = MessageId(fmt::format("00000000-0000-4000-9000-{:012}", i)),
                    .thread_id = ids[at],
                    .turn_id = std::nullopt,
                    .author = i % 2 == 0 ? Author::user(UserId("local")) : Author::agent(agent, "Echo"),
                    .body = kBody,
                    .created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i),
                    .reply_to_id = i % 10 == 9 ? last[at] : std::nullopt,
                    .attachments = {}};
    check(store.append_message(m));
    last[at] = m.id;
  }
  std::printf("thread %s\n", ids[0].str().c_str());
  if (last[0]) std::printf("message %s\n", last[0]->str().c_str());
  return 0;
}
