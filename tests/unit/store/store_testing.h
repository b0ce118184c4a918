// Helpers shared by the store tests: a scratch directory and a way to read
// whole query results as text for comparison.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "store/sqlite.h"

namespace jov::store::testing {

// A fresh directory under the test temp directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "vize-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Every row of `sql`, each value as text: NULL as "NULL", numbers in decimal.
inline Rows rows(sqlite::Connection& conn, std::string_view sql) {
  Rows out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return out;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      ADD_FAILURE() << sql << ": " << more.error().message;
      return out;
    }
    if (!*more) return out;
    Row row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      switch (stmt->column_type(i)) {
        case sqlite::ColumnType::null:
          row.emplace_back("NULL");
          break;
        case sqlite::ColumnType::integer:
          row.push_back(std::to_string(*stmt->get<std::int64_t>(i)));
          break;
        case sqlite::ColumnType::real:
          row.push_back(fmt::format("{}", *stmt->get<double>(i)));
          break;
        default:
          row.emplace_back(*stmt->text_view(i));
          break;
      }
    }
    out.push_back(std::move(row));
  }
}

// The single value of a one-row, one-column query.
inline std::string value(sqlite::Connection& conn, std::string_view sql) {
  Rows r = rows(conn, sql);
  if (r.size() != 1 || r[0].size() != 1) {
    ADD_FAILURE() << sql << ": expected one value, got " << r.size() << " rows";
    return {};
  }
  return r[0][0];
}

inline void exec(sqlite::Connection& conn, std::string_view sql) {
  auto done = conn.execute(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

inline sqlite::Connection memory_db() {
  auto conn = sqlite::Connection::open(":memory:");
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// The schema as comparable text: per table (internal sqlite_ tables left
// out) its columns as "name TYPE [NOT NULL] [DEFAULT d] [PK n]" in physical
// order, then its indexes sorted, named ones as "name(col, ...)" and those
// the engine makes for keys as "pk(...)" or "unique(...)".
inline Rows describe_schema(sqlite::Connection& conn) {
  Rows out;
  for (const Row& table : rows(conn,
                               "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "ORDER BY name")) {
    Row described{table[0]};
    for (const Row& c : rows(conn, fmt::format("PRAGMA table_info({})", table[0]))) {
      // cid, name, type, notnull, dflt_value, pk
      std::string col = c[1] + " " + c[2];
      if (c[3] != "0") col += " NOT NULL";
      if (c[4] != "NULL") col += " DEFAULT " + c[4];
      if (c[5] != "0") col += " PK" + c[5];
      described.push_back(col);
    }
    std::vector<std::string> indexes;
    for (const Row& index : rows(conn, fmt::format("PRAGMA index_list({})", table[0]))) {
      // seq, name, unique, origin, partial
      std::vector<std::string> cols;
      for (const Row& ic : rows(conn, fmt::format("PRAGMA index_info({})", index[1]))) cols.push_back(ic[2]);
      std::string label = index[3] == "c" ? index[1] : (index[3] == "pk" ? "pk" : "unique");
      indexes.push_back(fmt::format("{}({})", label, fmt::join(cols, ", ")));
    }
    std::sort(indexes.begin(), indexes.end());
    described.insert(described.end(), indexes.begin(), indexes.end());
    out.push_back(std::move(described));
  }
  return out;
}

}  // namespace jov::store::testing
