// A thin RAII layer over SQLite: a connection, prepared statements with typed binding and column
// reads, and a transaction that rolls back unless committed. Every failure throws quorvel::Failure
// "LOCAL_DATABASE_FAILED: <the database's own text>". Not thread-safe: one thread uses a connection
// at a time (the owner serialises, for example the local store's mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::storage {

inline constexpr std::string_view kDatabaseFailed = "LOCAL_DATABASE_FAILED";

using Bytes = std::vector<std::uint8_t>;

class Statement;

namespace detail {
// Prepared statements of one connection, kept for reuse by their SQL text.
struct StatementCache;
}  // namespace detail

class Connection {
 public:
  // `flags` are SQLITE_OPEN_* flags; a failure throws with the database's text.
  static Connection open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs one or more statements that return no rows of interest.
  void execute(std::string_view sql);
  Statement prepare(std::string_view sql);
  // As prepare(), for the fixed statements a connection runs again and again: the statement comes
  // from this connection's small cache when an earlier one with the same text is free, and goes
  // back to it (reset, bindings cleared) when the Statement is dropped.
  Statement prepare_cached(std::string_view sql);
  void set_busy_timeout(int milliseconds);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string last_error() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  struct ForgetCache {
    void operator()(detail::StatementCache* cache) const;
  };
  explicit Connection(sqlite3* db);
  std::unique_ptr<sqlite3, Close> db_;
  // Declared after db_, so that its statements are finalised before the connection closes.
  std::unique_ptr<detail::StatementCache, ForgetCache> cache_;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...). Text and blobs are copied.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is available, false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  ColumnType column_type(int index) const;
  std::int64_t column_int(int index) const;
  std::string column_text(int index) const;
  Bytes column_blob(int index) const;

 private:
  friend class Connection;
  // Finalises the statement, or hands it back to the cache it came from.
  struct Finalize {
    detail::StatementCache* cache = nullptr;
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::StatementCache* cache = nullptr)
      : db_(db), stmt_(stmt, Finalize{cache}) {}
  [[noreturn]] void fail() const;
  void check(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// Deferred takes the write lock at the first write; Immediate takes it before the first read, waiting
// out other writers for the busy timeout, so that what a transaction read cannot change before it
// writes (every read-check-write uses it).
enum class TransactionMode { Deferred, Immediate };

// "BEGIN DEFERRED" or "BEGIN IMMEDIATE" on construction; "ROLLBACK" (outcome ignored) on destruction
// unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& db, TransactionMode mode = TransactionMode::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Connection* db_;
  bool open_ = true;
};

}  // namespace quorvel::storage
