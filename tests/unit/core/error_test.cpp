/*
 * Checks that each CoreError factory, including the ProviderError variants wrapped by
 * CoreError::provider, gives a fixed text for people and a fixed debug form. It also checks that
 * this text nests inside a base::ContextError chain. Each case checks the people text twice, once
 * through to_string and once through fmt formatting, so both paths must give the same result.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace jov::core {
namespace {

TEST(CoreError, DisplaysItsFixedTexts) {
  // Each case pairs one error with the text users see and with its debug form. The debug form
  // names the variant and wraps its argument as a quoted string or as the id's own debug form.
  struct Case {
    CoreError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {CoreError::storage("disk full"), "storage error: disk full", R"(Storage("disk full"))"},
      {CoreError::unknown_thread(ThreadId("t1")), "unknown thread: t1", R"(UnknownThread(ThreadId("t1")))"},
      {CoreError::turn_active(TurnId("u")), "turn u is already active", R"(TurnActive(TurnId("u")))"},
      {CoreError::thread_busy(ThreadId("t1")), "thread t1 is busy; a turn is already running",
       R"(ThreadBusy(ThreadId("t1")))"},
      {CoreError::invalid_input("agent name must not be empty"), "invalid input: agent name must not be empty",
       R"(InvalidInput("agent name must not be empty"))"},
      {CoreError::remote_unsupported("a@srv"), "remote target unsupported: a@srv", R"(RemoteUnsupported("a@srv"))"},
      {CoreError::provider(ProviderError::unavailable("x")), "provider unavailable: x",
       R"(Provider(Unavailable("x")))"},
      {CoreError::provider(ProviderError::busy(ThreadId("t1"))), "provider is busy on thread t1",
       R"(Provider(Busy(ThreadId("t1"))))"},
      {CoreError::provider(ProviderError::process("exit 1")), "provider process failed: exit 1",
       R"(Provider(Process("exit 1")))"},
      {CoreError::provider(ProviderError::protocol("bad")), "provider protocol error: bad",
       R"(Provider(Protocol("bad")))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt path must match to_string exactly, so a formatter change cannot drift away from it.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CoreError, PrintsInsideAContextChain) {
  // Each context added later appears further to the left, joined by a colon and a space. Two
  // contexts plus the storage text give the three-part message below.
  base::ContextError e(CoreError::storage("unable to open database file").to_string());
  e.context("open SQLite store");
  e.context("start jovd");
  EXPECT_EQ(e.message(), "start jovd: open SQLite store: storage error: unable to open database file");
}

}  // namespace
}  // namespace jov::core
