/*
 * Renders ProviderError and CoreError as text: to_string gives the fixed message shown to users,
 * and debug gives a constructor-like form for logs. Both switch on kind_ and format detail_. For
 * the variants built from an identifier, detail_ holds that identifier's text, and debug wraps it
 * back into its id type. A provider CoreError hands off to its inner ProviderError.
 */
#include "core/error.h"

#include "base/text.h"

namespace jov::core {

std::string ProviderError::to_string() const {
  switch (kind_) {
    case Kind::process:
      return fmt::format("provider process failed: {}", detail_);
    case Kind::protocol:
      return fmt::format("provider protocol error: {}", detail_);
    case Kind::unavailable:
      return fmt::format("provider unavailable: {}", detail_);
    case Kind::busy:
      return fmt::format("provider is busy on thread {}", detail_);
  }
  // Reached only if kind_ holds a value outside the declared Kind members; the switch above covers
  // each one.
  return {};
}

std::string ProviderError::debug() const {
  switch (kind_) {
    case Kind::process:
      return fmt::format("Process({})", base::quoted(detail_));
    case Kind::protocol:
      return fmt::format("Protocol({})", base::quoted(detail_));
    case Kind::unavailable:
      return fmt::format("Unavailable({})", base::quoted(detail_));
    case Kind::busy:
      // busy() stored thread.str(), so rebuilding a ThreadId here prints Busy(ThreadId("t1"))
      // rather than a bare quoted string.
      return fmt::format("Busy({})", ThreadId(detail_).debug());
  }
  return {};
}

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::provider:
      // No prefix is added, so a provider error reads the same whether or not it is wrapped in a
      // CoreError.
      return provider_.to_string();
    case Kind::storage:
      return fmt::format("storage error: {}", detail_);
    case Kind::unknown_thread:
      return fmt::format("unknown thread: {}", detail_);
    case Kind::turn_active:
      return fmt::format("turn {} is already active", detail_);
    case Kind::thread_busy:
      return fmt::format("thread {} is busy; a turn is already running", detail_);
    case Kind::invalid_input:
      return fmt::format("invalid input: {}", detail_);
    case Kind::remote_unsupported:
      return fmt::format("remote target unsupported: {}", detail_);
  }
  return {};
}

std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::provider:
      return fmt::format("Provider({})", provider_.debug());
    case Kind::storage:
      return fmt::format("Storage({})", base::quoted(detail_));
    case Kind::unknown_thread:
      // As in ProviderError::debug, the stored text becomes an id again, so an unknown thread "t1"
      // prints UnknownThread(ThreadId("t1")).
      return fmt::format("UnknownThread({})", ThreadId(detail_).debug());
    case Kind::turn_active:
      return fmt::format("TurnActive({})", TurnId(detail_).debug());
    case Kind::thread_busy:
      return fmt::format("ThreadBusy({})", ThreadId(detail_).debug());
    case Kind::invalid_input:
      return fmt::format("InvalidInput({})", base::quoted(detail_));
    case Kind::remote_unsupported:
      return fmt::format("RemoteUnsupported({})", base::quoted(detail_));
  }
  return {};
}

}  // namespace jov::core
