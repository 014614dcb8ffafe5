/*
 * Owns SQLite handles and turns failed calls into exceptions that carry the connection's current
 * error text. A Connection compiles SQL into a Statement; the caller binds parameters, steps, and
 * reads columns of the row it stands on. A Statement from prepare_cached holds a plain pointer
 * into its connection's cache and is parked there on destruction, so it must be dropped before the
 * Connection. A Transaction works through the same Connection and needs it to stay in place until
 * it ends.
 */
#include "src/storage/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/failure.hpp"

namespace quorvel::storage {
namespace {

// SQLite leaves the handle null only when it could not allocate one, so there is no connection to
// ask for a text.
[[noreturn]] void fail_with(sqlite3* db) {
  throw Failure(std::string(kDatabaseFailed), db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

namespace detail {

struct StatementCache {
  // A handful of fixed statements per connection; a statement beyond that is finalised.
  static constexpr std::size_t kCapacity = 16;
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::vector<Entry> free;

  ~StatementCache() {
    for (const Entry& entry : free) sqlite3_finalize(entry.stmt);
  }
  sqlite3_stmt* take(std::string_view sql) {
    const auto found = std::find_if(free.begin(), free.end(), [&](const Entry& entry) { return entry.sql == sql; });
    if (found == free.end()) return nullptr;
    sqlite3_stmt* stmt = found->stmt;
    // A statement in use leaves the list, so two live Statements with the same SQL never share one
    // cursor or its bindings.
    free.erase(found);
    return stmt;
  }
  void give_back(sqlite3_stmt* stmt) {
    // The reset comes before parking because a half-read SELECT would otherwise hold its read
    // transaction open. Clearing the bindings frees copied values and keeps them from the next
    // user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const std::string_view sql = sqlite3_sql(stmt);
    // A duplicate arises when two statements with the same text were out at once: the first one
    // back is kept, the second finalised.
    const bool known = std::any_of(free.begin(), free.end(), [&](const Entry& entry) { return entry.sql == sql; });
    if (known || free.size() >= kCapacity) {
      sqlite3_finalize(stmt);
      return;
    }
    free.push_back({std::string(sql), stmt});
  }
};

}  // namespace detail

Connection::Connection(sqlite3* db) : db_(db), cache_(new detail::StatementCache) {}

void Connection::ForgetCache::operator()(detail::StatementCache* cache) const { delete cache; }

// With close_v2, a connection that still has statements lives on until the last is finalised. Move
// assignment relies on this, as it replaces db_ before cache_.
void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite can return a handle even when opening fails, so it gets its owner before the result is
  // checked; the throw below then closes it.
  Connection connection(raw);
  if (rc != SQLITE_OK) fail_with(raw);
  return connection;
}

Connection::~Connection() = default;

void Connection::execute(std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a string_view need not have. prepare()
  // passes the length instead and needs no copy.
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail_with(db_.get());
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail_with(db_.get());
  }
  return Statement(db_.get(), stmt);
}

Statement Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = cache_->take(sql)) return Statement(db_.get(), stmt, cache_.get());
  Statement fresh = prepare(sql);
  // The fresh statement would be finalised on destruction; releasing it into a Statement with the
  // cache set makes it return there instead.
  return Statement(db_.get(), fresh.stmt_.release(), cache_.get());
}

void Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_.get(), milliseconds) != SQLITE_OK) fail_with(db_.get());
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_.get()); }

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const {
  if (cache != nullptr) cache->give_back(stmt);
  else sqlite3_finalize(stmt);
}

Statement::~Statement() = default;

void Statement::fail() const { fail_with(db_); }

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) fail();
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  static constexpr std::uint8_t kEmpty = 0;
  // SQLite binds NULL for a null data pointer whatever the length, and an empty span may have one.
  const void* data = blob.empty() ? &kEmpty : blob.data();
  check(sqlite3_bind_blob64(stmt_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

void Statement::run() {
  while (step()) {}
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has already thrown.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_.get(), index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_.get(), index);
  // The size is asked after the text, since reading the text may convert the value and change its
  // byte count. SQL NULL comes back as an empty string; column_type tells the two apart, if asked
  // before the conversion.
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Bytes Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), index));
  const int size = sqlite3_column_bytes(stmt_.get(), index);
  if (!data) return {};
  return Bytes(data, data + size);
}

Transaction::Transaction(Connection& db, TransactionMode mode) : db_(&db) {
  // If BEGIN throws, the object was never constructed, so its destructor sends no ROLLBACK.
  db.execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_->execute("ROLLBACK");
  } catch (const Failure&) {
    // The outcome of the rollback is ignored: the first error is what the caller reports.
  }
}

void Transaction::commit() {
  db_->execute("COMMIT");
  // Cleared only after COMMIT succeeds: when it throws, for example on a busy database, the
  // destructor still rolls back.
  open_ = false;
}

}  // namespace quorvel::storage
