/*
 * Tests the sqlite wrapper against in-memory databases. The tests cover binding and reading each
 * kind of C++ value, the storage-class checks on column reads and their error texts, the statement
 * cache that lends a statement out and takes it back reset, the transaction guard, and error texts
 * from the engine and from path checks. Each test opens its own connection through memory_db, so
 * no state carries from one test to the next.
 */
#include "store/sqlite.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store_testing.h"

namespace jov::store::sqlite {
namespace {

using store::testing::exec;
using store::testing::memory_db;
using store::testing::value;

// Rows are read back in rowid order, so each insert lines up with one next() call below. A failing
// ASSERT inside the insert lambda only leaves the lambda; the test goes on and the later reads
// fail instead.
TEST(SqliteStatement, ValuesKeepTheirStorageClassAndBytes) {
  Connection conn = memory_db();
  exec(conn, "CREATE TABLE v (x)");  // no affinity: every value keeps its class
  // The length constructor keeps the embedded NUL, so this value only round-trips if binding and
  // reading go by length and not by C string.
  const std::string with_nul("a\0b", 3);
  {
    Transaction tx = *Transaction::begin(conn);
    auto insert = [&](const auto& x) {
      auto stmt = conn.cached("INSERT INTO v (x) VALUES (?1)");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind(1, x));
      ASSERT_TRUE(stmt->run());
    };
    // Expected to come back as empty text, not NULL.
    insert(std::string_view());  // an empty view has no data pointer
    insert(with_nul);
    insert(std::numeric_limits<std::int64_t>::min());
    // 4'000'000'000 is above the 32-bit signed maximum, so reading back 4000000000 as int64 shows
    // the value was widened, not wrapped.
    insert(std::uint32_t{4'000'000'000u});
    // Stored as integer 1, and read back both as int64 and as bool.
    insert(true);
    // An empty optional binds NULL and reads back as nullopt.
    insert(std::optional<std::string>());
    insert(std::optional<core::AgentId>(core::AgentId("a1")));
    insert(1.5);
    ASSERT_TRUE(tx.commit());
  }
  auto stmt = conn.prepare("SELECT x FROM v ORDER BY rowid");
  ASSERT_TRUE(stmt);
  // step() yields a result whose value is true for a row and false at the end, so both the call
  // and the row must succeed here.
  auto next = [&] {
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
  };
  next();
  EXPECT_EQ(stmt->column_type(0), ColumnType::text);
  EXPECT_EQ(stmt->get<std::string>(0).value(), "");
  next();
  EXPECT_EQ(stmt->get<std::string>(0).value(), with_nul);
  next();
  EXPECT_EQ(stmt->get<std::int64_t>(0).value(), std::numeric_limits<std::int64_t>::min());
  next();
  EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 4'000'000'000);
  next();
  EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 1);
  EXPECT_TRUE(stmt->get<bool>(0).value());
  next();
  EXPECT_EQ(stmt->get<std::optional<std::string>>(0).value(), std::nullopt);
  next();
  EXPECT_EQ(stmt->get<core::AgentId>(0).value(), core::AgentId("a1"));
  next();
  EXPECT_EQ(stmt->get<double>(0).value(), 1.5);
  // After the eight rows, step still succeeds but reports no row.
  auto end = stmt->step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// int64 max passed as uint64 is the largest value accepted. uint64 max, 18446744073709551615, is
// refused with kConversion and a message naming the parameter and the value. Index 2 on a
// one-parameter statement fails with the engine's range text.
TEST(SqliteStatement, UnsignedValuesBeyondTheSignedRangeAreRefused) {
  Connection conn = memory_db();
  auto stmt = conn.prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  EXPECT_TRUE(stmt->bind(1, std::uint64_t{std::numeric_limits<std::int64_t>::max()}));
  auto refused = stmt->bind(1, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Error::kConversion);
  EXPECT_EQ(refused.error().message, "parameter 1: integer 18446744073709551615 is too large for the database");
  auto bad_index = stmt->bind(2, 1);
  ASSERT_FALSE(bad_index);
  EXPECT_EQ(bad_index.error().message, "column index out of range");
}

// Table-driven: an empty error means the read must succeed. Each reader then checks its own value:
// NULL read as an optional int is nullopt, integer 2 read as double is 2.0, and integer 2 read as
// bool is true.
TEST(SqliteStatement, ColumnReadsCheckTheStorageClass) {
  struct Case {
    const char* select;
    int column;
    const char* as;     // which reader
    const char* error;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"SELECT NULL AS name", 0, "text", "column 0 (name): expected text, found null"},
      {"SELECT 'x' AS n", 0, "int", "column 0 (n): expected integer, found text"},
      {"SELECT 1.5 AS n", 0, "int", "column 0 (n): expected integer, found real"},
      {"SELECT x'00' AS b", 0, "text", "column 0 (b): expected text, found blob"},
      {"SELECT 7 AS n", 0, "text", "column 0 (n): expected text, found integer"},
      {"SELECT 1 AS n", 3, "int", "column index 3 out of range"},
      {"SELECT 'x' AS n", 0, "optional-int", "column 0 (n): expected integer, found text"},
      {"SELECT NULL AS n", 0, "optional-int", ""},
      {"SELECT 2 AS n", 0, "double", ""},
      {"SELECT 2 AS n", 0, "flag", ""},
  };
  Connection conn = memory_db();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    auto stmt = conn.prepare(c.select);
    ASSERT_TRUE(stmt);
    // Each SELECT here yields exactly one row, so the first step must report a row.
    ASSERT_TRUE(*stmt->step());
    // Copied to std::string so the comparisons below compare text, not pointers.
    std::string as = c.as;
    std::optional<Error> error;
    if (as == "text") {
      if (auto v = stmt->get<std::string>(c.column); !v) error = v.error();
    } else if (as == "int") {
      if (auto v = stmt->get<std::int64_t>(c.column); !v) error = v.error();
    } else if (as == "optional-int") {
      auto v = stmt->get<std::optional<std::int64_t>>(c.column);
      if (!v) {
        error = v.error();
      } else {
        EXPECT_EQ(*v, std::nullopt);
      }
    } else if (as == "double") {
      auto v = stmt->get<double>(c.column);
      if (!v) {
        error = v.error();
      } else {
        EXPECT_EQ(*v, 2.0);
      }
    } else {
      auto v = stmt->get<bool>(c.column);
      if (!v) {
        error = v.error();
      } else {
        EXPECT_TRUE(*v);
      }
    }
    // error is a const char*, so it is wrapped to test for emptiness.
    if (std::string(c.error).empty()) {
      // The streamed message is only evaluated when the expectation fails, which is only when
      // error is set, so the dereference is reached only with a value.
      EXPECT_FALSE(error) << error->message;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message, c.error);
      // Every failure in the table, including the out-of-range index, carries kConversion.
      EXPECT_EQ(error->code, Error::kConversion);
    }
  }
}

// While a statement is lent out the cache counts zero; when the handle goes out of scope the
// statement returns and the count is 1. The next request for the same text gets back the same raw
// statement.
TEST(SqliteCache, AStatementComesBackResetWithItsBindingsCleared) {
  Connection conn = memory_db();
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn.cached("SELECT ?1");
    ASSERT_TRUE(stmt);
    first = stmt->raw();
    ASSERT_TRUE(stmt->bind(1, 5));
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->get<std::int64_t>(0).value(), 5);
    EXPECT_EQ(conn.cached_statements(), 0u);  // lent out
  }
  EXPECT_EQ(conn.cached_statements(), 1u);
  auto again = conn.cached("SELECT ?1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), first);
  ASSERT_TRUE(*again->step());
  // An unbound parameter reads as NULL, so this shows the earlier binding of 5 was cleared on
  // return.
  EXPECT_EQ(again->column_type(0), ColumnType::null);  // the old 5 is gone
}

// Two handles for the same text held at once are separate statements. The inner one runs to the
// end (1+2+3 = 6) without disturbing the outer cursor, which then moves on to 2.
TEST(SqliteCache, TheSameTextInUseTwiceGetsTwoStatements) {
  Connection conn = memory_db();
  exec(conn, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT x FROM t ORDER BY x";
  auto outer = conn.cached(sql);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->get<std::int64_t>(0), 1);
  {
    auto inner = conn.cached(sql);
    ASSERT_TRUE(inner);
    EXPECT_NE(inner->raw(), outer->raw());
    std::int64_t sum = 0;
    while (*inner->step()) sum += *inner->get<std::int64_t>(0);
    EXPECT_EQ(sum, 6);
  }
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->get<std::int64_t>(0), 2);
}

TEST(SqliteTransaction, OnlyACommitKeepsTheWrites) {
  Connection conn = memory_db();
  exec(conn, "CREATE TABLE t (id TEXT PRIMARY KEY NOT NULL)");
  auto insert = [&](const char* id) {
    auto stmt = conn.cached("INSERT INTO t (id) VALUES (?1)");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, id));
    return stmt->run();
  };
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert("a"));
    // A failure half-way: the caller returns early and the guard undoes "a".
    auto duplicate = insert("a");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");
    // A failing statement does not end the transaction by itself.
    EXPECT_TRUE(conn.in_transaction());
  }
  // Destroying the guard without a commit rolled back, so the first "a" is gone too.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM t"), "0");

  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(insert("b"));
    ASSERT_TRUE(tx->commit());
    // The guard is spent after one commit, so a second commit fails.
    EXPECT_FALSE(tx->commit());
  }
  EXPECT_EQ(value(conn, "SELECT id FROM t"), "b");

  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    // A nested begin is refused with the engine's text, and the outer transaction stays usable.
    auto nested = Transaction::begin(conn);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
    ASSERT_TRUE(insert("c"));
    ASSERT_TRUE(tx->rollback());
  }
  // Only "b" survives: "c" was rolled back explicitly.
  EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM t"), "1");
}

TEST(SqliteConnection, FailuresCarryTheEngineText) {
  Connection conn = memory_db();
  // The batch fails on its second statement, and the message is the engine's text.
  auto batch = conn.execute("CREATE TABLE a (x); SELECT * FROM nope");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "no such table: nope");

  // prepare takes a single statement: a trailing semicolon and whitespace are accepted, and blank
  // text is refused.
  auto two = conn.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "more than one statement in one prepare");
  EXPECT_TRUE(conn.prepare("SELECT 1; \n"));
  EXPECT_FALSE(conn.prepare("  "));

  store::testing::ScratchDir dir;
  auto missing = Connection::open(dir.file("no/such/dir/db.sqlite"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unable to open database file");

  // The four bytes are d, b, NUL, x, so the NUL sits at position 2, counted from zero. The path is
  // rejected before any open is attempted.
  auto nul = Connection::open(std::string_view("db\0x", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "database path contains a NUL byte at position 2");
}

}  // namespace
}  // namespace jov::store::sqlite
