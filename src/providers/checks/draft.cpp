/*
 * Sends an unsaved provider configuration to the check for its kind and returns the result as a
 * CheckOutcome. Any kind other than acp and codex gets the fake answer, which starts nothing.
 */
#include "providers/checks/draft.h"

#include <utility>

#include "base/text.h"
#include "providers/acp/check.h"
#include "providers/codex/check.h"
#include "providers/model_lists.h"

namespace jov::providers::checks {

namespace asio = boost::asio;

asio::awaitable<CheckOutcome> check_draft(core::ProviderKind kind, std::optional<std::string> command,
                                          std::vector<std::string> args, std::map<std::string, std::string> env,
                                          ProbeTimeouts timeouts) {
  if (kind == core::ProviderKind::acp) {
    // trim_unicode is used only to test for blankness. The command passed on below is the
    // original, untrimmed text.
    if (!command || base::trim_unicode(*command).empty()) {
      co_return CheckOutcome::failed("enter the command that starts this agent");
    }
    auto op = acp::check_acp(std::move(*command), std::move(args), std::move(env), timeouts.acp);
    co_return co_await std::move(op);
  }
  if (kind == core::ProviderKind::codex) {
    // The optional command is passed on as it is, because check_codex applies its own fallback for
    // a missing or blank one. The arguments and environment are dropped here.
    auto op = codex::check_codex(std::move(command), timeouts.codex_request);
    co_return co_await std::move(op);
  }
  CheckOutcome out;
  out.ok = true;
  out.agent_name = "Fake (development)";
  out.models = model_lists::fake_models();
  // The fake levels are derived from the fake models' own supported levels, so the two lists
  // always agree.
  out.thought_levels = levels_of(out.models);
  co_return out;
}

}  // namespace jov::providers::checks
