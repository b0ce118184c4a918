// Table-driven reading checks for request records: each case is a request
// body and either the record it must read as or the refusal, path first,
// exactly as a route would pass it on.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"

namespace jov::proto::testing {

template <class T>
struct ReadCase {
  std::string text;
  std::expected<T, std::string> want;  // the record, or "path: message"
};

inline std::unexpected<std::string> refused(std::string text) { return std::unexpected(std::move(text)); }

template <class T>
void expect_reads(const std::vector<ReadCase<T>>& cases) {
  for (const ReadCase<T>& c : cases) {
    auto got = json::from_text<T>(c.text);
    if (c.want && !got) {
      ADD_FAILURE() << c.text << " -> " << got.error().to_string();
    } else if (c.want) {
      EXPECT_TRUE(*got == *c.want) << c.text << " read as another record";
    } else if (got) {
      ADD_FAILURE() << c.text << " was read, expected " << c.want.error();
    } else {
      EXPECT_EQ(got.error().to_string(), c.want.error()) << c.text;
    }
  }
}

}  // namespace jov::proto::testing
