// The errors of the core library.
//
// `ProviderError` is every failure of an agent provider; `CoreError` every
// failure of the core's shared operations, and it can carry a provider
// error. Each variant carries one value and displays one fixed text, so
// clients and logs see the same words wherever the error ends up. Neither
// has an underlying cause: a chain of causes ends here, and a database, file
// or JSON failure survives only as the text inside `storage`.
//
// Plain values: safe to copy and move between threads.
#pragma once

#include <string>

#include <fmt/format.h>

#include "core/ids.h"

namespace jov::core {

class ProviderError {
 public:
  enum class Kind { process, protocol, unavailable, busy };

  static ProviderError process(std::string failure) { return {Kind::process, std::move(failure)}; }
  static ProviderError protocol(std::string text) { return {Kind::protocol, std::move(text)}; }
  static ProviderError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static ProviderError busy(const ThreadId& thread) { return {Kind::busy, thread.str()}; }

  Kind kind() const { return kind_; }
  // The variant's text, or for `busy` the thread id's text.
  const std::string& detail() const { return detail_; }

  // "provider process failed: {}", "provider protocol error: {}",
  // "provider unavailable: {}", "provider is busy on thread {}".
  std::string to_string() const;
  // Process("…"), Protocol("…"), Unavailable("…"), Busy(ThreadId("…")).
  std::string debug() const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;

 private:
  ProviderError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

class CoreError {
 public:
  enum class Kind { provider, storage, unknown_thread, turn_active, thread_busy, invalid_input, remote_unsupported };

  static CoreError provider(ProviderError e) { return CoreError(Kind::provider, {}, std::move(e)); }
  static CoreError storage(std::string failure) { return CoreError(Kind::storage, std::move(failure)); }
  static CoreError unknown_thread(const ThreadId& t) { return CoreError(Kind::unknown_thread, t.str()); }
  static CoreError turn_active(const TurnId& t) { return CoreError(Kind::turn_active, t.str()); }
  static CoreError thread_busy(const ThreadId& t) { return CoreError(Kind::thread_busy, t.str()); }
  static CoreError invalid_input(std::string complaint) { return CoreError(Kind::invalid_input, std::move(complaint)); }
  static CoreError remote_unsupported(std::string reference) {
    return CoreError(Kind::remote_unsupported, std::move(reference));
  }

  Kind kind() const { return kind_; }
  // The variant's value as text (an identifier's text for the id variants);
  // empty for `provider`.
  const std::string& detail() const { return detail_; }
  // Only for `provider`.
  const ProviderError& provider_error() const { return provider_; }

  // The fixed text of the variant; a provider error displays unchanged.
  std::string to_string() const;
  // UnknownThread(ThreadId("…")), Provider(Process("…")), Storage("…")...
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind k, std::string d, ProviderError p = ProviderError::process({}))
      : kind_(k), detail_(std::move(d)), provider_(std::move(p)) {}
  Kind kind_;
  std::string detail_;
  ProviderError provider_;
};

}  // namespace jov::core

template <>
struct fmt::formatter<jov::core::ProviderError> : fmt::formatter<std::string> {
  auto format(const jov::core::ProviderError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<jov::core::CoreError> : fmt::formatter<std::string> {
  auto format(const jov::core::CoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
