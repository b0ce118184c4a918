// Provider checks: does a provider's command start an agent that answers,
// and what does it offer? Used by the provider check route.
//
// check_codex starts the Codex app-server (the given command when it is not
// blank, else JOV_CODEX_BIN, else "codex"; in the daemon's current
// directory, the temporary directory only when that cannot be read),
// initializes it as the client "jov-check" and asks for "model/list", each
// request bounded by 15 s. It always yields an outcome: a failure is `ok`
// false with an error text and empty lists. Everything it starts is ended
// before it returns. Touches no store and no session; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.h"
#include "rt/time.h"

namespace jov::providers::check {

inline constexpr rt::Duration kCheckRequestTimeout = std::chrono::seconds(15);

struct CheckOutcome {
  bool ok = false;
  std::optional<std::uint16_t> protocol_version;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  std::vector<std::string> capabilities;
  std::vector<core::ModelOption> models;
  std::vector<std::string> thought_levels;
  std::optional<std::string> error;

  static CheckOutcome failed(std::string error);
};

// Each supported level once, in first-seen order over the models.
std::vector<std::string> levels_of(const std::vector<core::ModelOption>& models);

boost::asio::awaitable<CheckOutcome> check_codex(std::optional<std::string> command,
                                                 rt::Duration timeout = kCheckRequestTimeout);

}  // namespace jov::providers::check
