/*
 * Gives a read error's text, which is the error code's own message.
 */
#include "providers/acp/transport.h"

namespace jov::providers::acp {

std::string acp_read_failed(const std::error_code& ec) { return ec.message(); }

}  // namespace jov::providers::acp
