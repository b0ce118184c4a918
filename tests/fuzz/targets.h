// What the fuzz driver feeds its inputs to. Each target takes any bytes and
// must neither crash nor break its invariant (checked with check(), which
// aborts with the input's description); AddressSanitizer and UBSan catch the
// rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jov::fuzz {

struct Target {
  const char* name;
  void (*run)(std::string_view input);
  // Inputs the mutations start from.
  std::vector<std::string> (*seeds)();
};

// The JSON reader: parse; a parsed value writes back to text that parses to
// the same text again; the command envelope reader and value_end on the same
// input.
extern const Target kJsonTarget;

// The request readers: the request head and body parser as the server
// configures it, the framing check, the target split and the JSON body
// checks on what they accept.
extern const Target kRequestTarget;

// Aborts with `what` when `ok` is false.
void check(bool ok, std::string_view what, std::string_view input);

}  // namespace jov::fuzz
