/*
 * Checks ContextError, which keeps a cause and the context phrases added around it. The message
 * joins the phrases and the cause with ": ", outermost first, and chain lists the same parts in
 * that order. Result<T> carries a ContextError as its error, so a caller can add a phrase while
 * passing a failure up. exception_text turns a caught exception into text.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace jov::base {
namespace {

using ::testing::ElementsAre;

TEST(ContextError, WithoutContextTheMessageIsTheCause) {
  const ContextError e("Resource temporarily unavailable");
  EXPECT_EQ(e.message(), "Resource temporarily unavailable");
  EXPECT_THAT(e.chain(), ElementsAre("Resource temporarily unavailable"));
  EXPECT_EQ(e.cause(), "Resource temporarily unavailable");
}

TEST(ContextError, EachPhraseBecomesTheOutermost) {
  ContextError e("Resource temporarily unavailable");
  // context returns the error itself, so calls chain, and each new phrase goes in front of the
  // ones already there.
  e.context("lock data dir x").context("start vize");
  EXPECT_EQ(e.message(), "start vize: lock data dir x: Resource temporarily unavailable");
  EXPECT_THAT(e.chain(), ElementsAre("start vize", "lock data dir x", "Resource temporarily unavailable"));
  EXPECT_EQ(e.cause(), "Resource temporarily unavailable");
}

// Returning a plain string literal as the unexpected value builds the ContextError with that text
// as its cause.
Result<int> parse_port(const std::string& text) {
  if (text.empty()) return std::unexpected("empty");
  return std::stoi(text);
}

Result<int> load_port(const std::string& text) {
  auto port = parse_port(text);
  // The error is moved out of the failed result and wrapped in one more phrase. A success skips
  // this branch and is returned with its value unchanged.
  if (!port) return std::unexpected(std::move(port.error()).context("read port"));
  return port;
}

TEST(ContextError, PassesUpThroughResults) {
  EXPECT_EQ(load_port("8080").value(), 8080);
  const Result<int> failed = load_port("");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "read port: empty");
}

TEST(ContextError, ATemporaryTakesItsPhrasesInOrder) {
  // context also works on a temporary, so the result can be kept directly, with "start vize"
  // outermost because it was added last.
  const ContextError e = ContextError("disk full").context("write control.json").context("start vize");
  EXPECT_THAT(e.chain(), ElementsAre("start vize", "write control.json", "disk full"));
}

TEST(ExceptionText, NamesWhatWasThrown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
  // A thrown value that is not a std::exception has no text of its own, so a fixed phrase stands
  // in for it.
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace jov::base
