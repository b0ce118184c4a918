// The Codex provider check: does the command start a Codex app-server that
// answers, and what does it offer? Used by the draft check
// (providers/checks/draft.h) for the provider check route.
//
// check_codex starts the Codex app-server (the given command when it is not
// blank, else JOV_CODEX_BIN, else "codex"; in the daemon's current
// directory, the temporary directory only when that cannot be read),
// initializes it as the client "jov-check" and asks for "model/list", each
// request bounded by 15 s (`codex_probe`, codex/probe.h). It always yields
// an outcome: a failure is `ok` false with an error text and empty lists.
// Everything it starts is ended before it returns. Touches no store and no
// session; thread-safe.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "providers/checks/outcome.h"
#include "rt/time.h"

namespace jov::providers::codex {

inline constexpr rt::Duration kCheckRequestTimeout = std::chrono::seconds(15);

boost::asio::awaitable<checks::CheckOutcome> check_codex(std::optional<std::string> command,
                                                         rt::Duration timeout = kCheckRequestTimeout);

}  // namespace jov::providers::codex
