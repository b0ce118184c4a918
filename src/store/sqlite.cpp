/*
 * Wraps the SQLite C API in the statement, connection and transaction types declared in the
 * header. Connection::open and open_read_only install a process-wide allocator hook once, then
 * open a handle with extended result codes and a busy timeout. cached() lends prepared statements
 * out of a per-text slot map, and a Statement's release() either puts its statement back into that
 * slot (reset, bindings cleared) or finalises it. A lent Statement keeps a raw pointer to its slot
 * inside the Connection's heap-held Cache, so moving the Connection moves only the pointer and the
 * slots stay where they are. Transactions run BEGIN DEFERRED, COMMIT and ROLLBACK through the same
 * cache.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/memory.h"

namespace jov::store::sqlite {
namespace {

// Idle copies kept per statement text; more only happen when the same text
// is in use several times at once, which the store never does for long.
constexpr std::size_t kIdlePerText = 4;

// Used only to build type_error messages; the "unknown" after the switch covers a value outside
// the enum.
std::string_view type_name(ColumnType t) {
  switch (t) {
    case ColumnType::integer:
      return "integer";
    case ColumnType::real:
      return "real";
    case ColumnType::text:
      return "text";
    case ColumnType::blob:
      return "blob";
    case ColumnType::null:
      return "null";
  }
  return "unknown";
}

// The engine's own allocator, with large blocks made resident as they are
// handed out: writing a long text builds its record in one fresh block of
// its size before copying it into pages, and that block is written whole.
sqlite3_mem_methods engine_memory{};

// Calls the engine's saved allocator, then makes the whole block resident; a zero or negative size
// skips the prefault step.
void* prefaulted_malloc(int bytes) {
  void* p = engine_memory.xMalloc(bytes);
  if (bytes > 0) base::prefault(p, static_cast<std::size_t>(bytes));
  return p;
}

// The whole new size is prefaulted, not only the grown part, because the block may have moved.
void* prefaulted_realloc(void* old, int bytes) {
  void* p = engine_memory.xRealloc(old, bytes);
  if (bytes > 0) base::prefault(p, static_cast<std::size_t>(bytes));
  return p;
}

// Installs the above once, before the engine starts (the first open). An
// engine already started by someone else keeps its allocator.
void use_prefaulted_memory() {
  // The once_flag makes every later open a no-op. If GETMALLOC fails, for example because the
  // engine is already initialised, the engine's allocator is left as it is.
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_mem_methods methods{};
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &methods) != SQLITE_OK || methods.xMalloc == nullptr) return;
    // The original methods are saved before the swap because both wrappers call through
    // engine_memory.
    engine_memory = methods;
    methods.xMalloc = prefaulted_malloc;
    methods.xRealloc = prefaulted_realloc;
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  });
}

// True for an empty range. It lets "SELECT 1;\n" pass as one statement but rejects "SELECT 1;
// SELECT 2"; a trailing SQL comment also counts as a second statement.
bool only_separators(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// A plain file name, as opposed to an in-memory database or a URI.
bool names_a_file(std::string_view path) { return !path.empty() && path != ":memory:" && !path.starts_with("file:"); }

// is_transparent together with std::equal_to<> lets cached() look up a string_view key without
// building a std::string first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// --- Statement ----------------------------------------------------------------

struct Statement::CacheSlot {
  // Statements already reset and with bindings cleared, ready to lend; release() keeps at most
  // kIdlePerText of them.
  std::vector<sqlite3_stmt*> idle;
};

struct Connection::Cache {
  // Keyed by the exact statement text. Map nodes do not move when other texts are added, so the
  // CacheSlot address held by a lent Statement stays valid.
  std::unordered_map<std::string, Statement::CacheSlot, TextHash, std::equal_to<>> slots;
};

// The source's stmt_ and home_ are nulled, so its destructor releases nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), home_(std::exchange(other.home_, nullptr)) {}

// Releases the statement this object already holds before taking over the other one.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A statement from prepare() (home_ null) is always finalised. A cached one goes back only if its
// slot has room. Resetting first means the next borrower starts before the first row with no
// bindings, so no borrowed text pointer lingers.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr && home_->idle.size() < kIdlePerText) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->idle.push_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_ = nullptr;
}

// Reads the connection's most recent message, so it must be called right after the failing engine
// call.
Error Statement::engine_error(int code) const { return Error{code, sqlite3_errmsg(db_)}; }

Result<void> Statement::check_bind(int code) const {
  if (code != SQLITE_OK) return std::unexpected(engine_error(code));
  return {};
}

// Reached from the unsigned bind template. For example, 2^63 bound to ?1 reports "parameter 1:
// integer 9223372036854775808 is too large for the database".
Result<void> Statement::out_of_range(int index, std::uint64_t value) const {
  return std::unexpected(
      Error{Error::kConversion, fmt::format("parameter {}: integer {} is too large for the database", index, value)});
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // An empty view may have no data pointer, which the engine would bind as
  // NULL instead of the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes the engine copy the text, so the caller's buffer may change as soon as
  // this returns.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_borrowed_text(int index, std::string_view value) {
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_STATIC makes the engine keep the caller's pointer without copying it.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// Any code other than ROW or DONE becomes an Error, such as a busy lock still held after the
// timeout.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(rc));
}

// Drops every row, so a statement that returns rows still runs to completion.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The result code of reset is ignored; the failure it repeats was already reported by step().
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The default case maps SQLITE_NULL, and any other code, to null.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

// The index is checked first so that column_name and column_type are never asked about a column
// that does not exist; for example: "column 2 (title): expected text, found null".
Error Statement::type_error(int index, std::string_view wanted) const {
  if (index < 0 || index >= column_count()) {
    return Error{Error::kConversion, fmt::format("column index {} out of range", index)};
  }
  return Error{Error::kConversion, fmt::format("column {} ({}): expected {}, found {}", index, column_name(index),
                                               wanted, type_name(column_type(index)))};
}

// The bytes are read after the text so the length matches the UTF-8 form returned. A null pointer
// for a TEXT value means the engine could not allocate, which is reported as NOMEM.
Result<std::string_view> Statement::text_view(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::text) {
    return std::unexpected(type_error(index, "text"));
  }
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  if (p == nullptr) return std::unexpected(engine_error(SQLITE_NOMEM));
  int n = sqlite3_column_bytes(stmt_, index);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::string> Statement::read_text(int index) const {
  auto view = text_view(index);
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

Result<std::int64_t> Statement::read_int64(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::integer) {
    return std::unexpected(type_error(index, "integer"));
  }
  return sqlite3_column_int64(stmt_, index);
}

// Accepts INTEGER as well as REAL, and the engine converts it, so 3 reads as 3.0.
Result<double> Statement::read_double(int index) const {
  ColumnType t = index >= 0 && index < column_count() ? column_type(index) : ColumnType::null;
  if (t != ColumnType::integer && t != ColumnType::real) return std::unexpected(type_error(index, "real"));
  return sqlite3_column_double(stmt_, index);
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? text : "";
}

// --- Connection ---------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

// Only the cache's unique_ptr moves, so slot pointers held by lent statements stay valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

// Closes this connection's own handle and idle statements before taking over the other's.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Only idle statements are finalised here; lent ones are not in any idle list. sqlite3_close_v2
// defers the real close until those are finalised too. A moved-from connection has a null cache_
// and db_.
void Connection::close() {
  if (cache_) {
    for (auto& [sql, slot] : cache_->slots) {
      for (sqlite3_stmt* stmt : slot.idle) sqlite3_finalize(stmt);
      slot.idle.clear();
    }
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// A NUL byte is rejected because c_str() would cut the path short at it, so "a\0b" would open "a".
Result<Connection> Connection::open(std::string_view path) {
  use_prefaulted_memory();
  if (auto nul = path.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{SQLITE_MISUSE, fmt::format("database path contains a NUL byte at position {}", nul)});
  }
  std::string name(path);
  if (names_a_file(path)) {
    // Creates the file only when it is missing (O_EXCL never opens an
    // existing file or follows a link); the engine then opens it as an empty
    // database and gives its log files the same mode.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The descriptor is closed at once. When creation fails because the file exists, the failure
    // is ignored and the engine opens the existing file.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle can be allocated even when opening fails, so its message is taken before it is
    // closed; sqlite3_close_v2 accepts a null handle.
    Error error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // Extended codes make Error::code carry, for example, the kind of I/O failure rather than just
  // the primary class.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyMs);
  return Connection(db);
}

// Without a creation step or the CREATE flag, a missing file is an Error here.
Result<Connection> Connection::open_read_only(std::string_view path, int busy_ms) {
  use_prefaulted_memory();
  if (auto nul = path.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{SQLITE_MISUSE, fmt::format("database path contains a NUL byte at position {}", nul)});
  }
  std::string name(path);
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_ms);
  return Connection(db);
}

Error Connection::last_error(int code) const { return Error{code, sqlite3_errmsg(db_)}; }

// The text is copied so it ends in a NUL. The engine's message is copied into the Error before
// sqlite3_free releases it.
Result<void> Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{rc, message != nullptr ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// prepare_v3 takes an int length, so texts above INT_MAX are refused. A text holding only
// whitespace or comments compiles to no statement, which is reported as "empty statement".
Result<sqlite3_stmt*> Connection::compile(std::string_view sql, bool persistent) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(Error{SQLITE_TOOBIG, "statement text too long"});
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  if (tail != nullptr && !only_separators(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return std::unexpected(Error{SQLITE_MISUSE, "more than one statement in one prepare"});
  }
  return stmt;
}

// A null home means release() finalises this statement.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto stmt = compile(sql, false);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return Statement(db_, *stmt, nullptr);
}

// Idle copies are reused last-in first-out. When the slot exists but every copy is lent, a fresh
// one is compiled, and release() keeps at most kIdlePerText. Once kCacheCapacity texts exist, new
// texts are compiled without a home and finalised after use; slots are never removed. A compile
// failure inserts nothing.
Result<Statement> Connection::cached(std::string_view sql) {
  auto it = cache_->slots.find(sql);
  if (it != cache_->slots.end() && !it->second.idle.empty()) {
    sqlite3_stmt* stmt = it->second.idle.back();
    it->second.idle.pop_back();
    return Statement(db_, stmt, &it->second);
  }
  auto stmt = compile(sql, true);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (it == cache_->slots.end()) {
    if (cache_->slots.size() >= kCacheCapacity) return Statement(db_, *stmt, nullptr);
    it = cache_->slots.emplace(std::string(sql), Statement::CacheSlot{}).first;
  }
  return Statement(db_, *stmt, &it->second);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit mode is off exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Counts idle statements only; lent ones are not included.
std::size_t Connection::cached_statements() const {
  std::size_t n = 0;
  for (const auto& [sql, slot] : cache_->slots) n += slot.idle.size();
  return n;
}

// --- Transaction --------------------------------------------------------------

namespace {

Result<void> run_cached(Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

}  // namespace

// DEFERRED takes no lock until the first read or write inside the transaction.
Result<Transaction> Transaction::begin(Connection& conn) {
  auto started = run_cached(conn, "BEGIN DEFERRED");
  if (!started) return std::unexpected(std::move(started.error()));
  return Transaction(conn);
}

// Checks in_transaction because the engine may already have rolled back on some errors, and a
// ROLLBACK with no transaction would fail. The result is ignored because a destructor cannot
// report it.
Transaction::~Transaction() {
  if (open_ && conn_->in_transaction()) (void)run_cached(*conn_, "ROLLBACK");
}

// open_ stays true on failure, so the destructor still rolls back.
Result<void> Transaction::commit() {
  if (!open_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already finished"});
  auto done = run_cached(*conn_, "COMMIT");
  if (!done) return done;
  open_ = false;
  return {};
}

// Skips ROLLBACK when the engine has no transaction open, but still marks this one finished.
Result<void> Transaction::rollback() {
  if (!open_) return std::unexpected(Error{SQLITE_MISUSE, "transaction already finished"});
  if (conn_->in_transaction()) {
    auto done = run_cached(*conn_, "ROLLBACK");
    if (!done) return done;
  }
  open_ = false;
  return {};
}

}  // namespace jov::store::sqlite
