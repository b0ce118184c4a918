// The wall clock that stamps every time field of the workspace.
#pragma once

#include "base/clock.h"

namespace jov::core {

// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
// Successive values need not increase (the clock may be set back).
using base::now_ms;

}  // namespace jov::core
