/*
 * Builds the context chain: the constructor stores the cause as its only element, each context()
 * call puts a phrase at the front, and message() joins the chain front to back with ": ".
 */
#include "base/error.h"

#include <cstddef>
#include <utility>

namespace jov::base {

ContextError::ContextError(std::string cause) { chain_.push_back(std::move(cause)); }

ContextError& ContextError::context(std::string phrase) & {
  // Inserting at the front keeps the cause last, which cause() reads with back(); each insert
  // shifts the whole chain.
  chain_.insert(chain_.begin(), std::move(phrase));
  return *this;
}

ContextError ContextError::context(std::string phrase) && {
  context(std::move(phrase));
  return std::move(*this);
}

std::string ContextError::message() const {
  // front() is always valid: the constructor stores the cause, and no member removes elements.
  std::string out = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace jov::base
