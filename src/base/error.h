// Errors as values, carrying the chain of things that were being attempted.
//
// A low-level failure starts as a ContextError holding its cause; each caller
// that passes it up adds a short phrase saying what it was doing, so the final
// message reads from the broadest action down to the root cause:
//
//   start jovd: lock data dir /var/lib/vize: Resource temporarily unavailable
//
// ContextError is a plain value type: copyable, movable, no shared state.
// Distinct objects may be used from different threads freely.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <vector>

namespace jov::base {

class ContextError {
 public:
  // An error whose root cause is `cause`, with no context yet. Implicit, so
  // `return std::unexpected("no such user");` works in a Result function.
  ContextError(std::string cause);
  ContextError(const char* cause) : ContextError(std::string(cause)) {}

  // Adds `phrase` outside all current phrases: it becomes the outermost one
  // and comes first in message(). Returns *this so calls can be chained.
  ContextError& context(std::string phrase) &;

  // The same on an error being passed up: returns the error itself with
  // `phrase` added, moved out, so a caller writes
  // `return std::unexpected(std::move(opened.error()).context("open store"));`.
  ContextError context(std::string phrase) &&;

  // The phrases outermost first, then the cause, joined with ": ".
  std::string message() const;

  // The same elements message() joins: context phrases outermost first,
  // followed by the cause as the last element (never empty).
  const std::vector<std::string>& chain() const { return chain_; }

  // The root cause given to the constructor.
  const std::string& cause() const { return chain_.back(); }

 private:
  std::vector<std::string> chain_;
};

// The usual return type of an operation that can fail.
template <class T>
using Result = std::expected<T, ContextError>;

// The text of a caught exception: what() of a std::exception, else
// "unknown exception". `e` must not be null.
std::string exception_text(const std::exception_ptr& e);

}  // namespace jov::base
