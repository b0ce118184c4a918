// Table-driven reading checks for the core's JSON records: each case is read
// on the direct path and on the buffered path and compared with the value
// written back ("ok:...") or the error with its path ("err:...").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"

namespace jov::core::testing {

struct ReadCase {
  std::string text;
  std::string direct;         // outcome on the direct path
  std::string buffered = {};  // outcome on the buffered path; empty: same as direct
};

template <class T>
std::string read_outcome(std::string_view text, json::Mode mode) {
  auto v = json::from_text<T>(text, mode);
  if (!v) return "err:" + v.error().to_string();
  return "ok:" + json::to_text(*v);
}

template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_outcome<T>(c.text, json::Mode::direct), c.direct) << "direct: " << c.text;
    EXPECT_EQ(read_outcome<T>(c.text, json::Mode::buffered), c.buffered.empty() ? c.direct : c.buffered)
        << "buffered: " << c.text;
  }
}

}  // namespace jov::core::testing
