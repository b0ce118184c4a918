/*
 * The version line shown to users, as a fixed string.
 */
#include "buildinfo/buildinfo.h"

namespace jov::buildinfo {

std::string_view version_line() { return "vize v0.0.6-beta (117ccdf)"; }

}  // namespace jov::buildinfo
