/*
 * Keeps tokens, devices, history and the per-device spool in one SQLite database behind a single
 * connection. Calls that touch the database take mutex_ first, prepare their own statements and
 * turn failures into a StateError. The spool is drained in two steps: lease_spool copies entries
 * out and marks their row ids as leased, then commit_lease deletes those rows or release_lease
 * frees them for a later drain. Leases live in memory only, so rows not committed when the process
 * ends are handed out again. Where both locks are needed, mutex_ comes before lease_mutex_.
 */
#include "state/state_store.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "devlink/private_files.hpp"
#include "devlink/utf8_path.hpp"
#include "state/sqlite_errc.hpp"
#include "state/state_check.hpp"

namespace kiv_host {

using devlink::fail;
using devlink::proto::Direction;
using devlink::proto::EndpointHistory;
using devlink::proto::HistoryEntry;
using devlink::proto::SpoolEntry;

namespace {

// The tables and columns state_check.cpp expects (its kTables).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tokens(
  hash BLOB PRIMARY KEY CHECK(length(hash) = 32),
  issued_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS devices(
  name TEXT PRIMARY KEY,
  token_hash BLOB NOT NULL,
  paired_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS history(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  endpoint TEXT NOT NULL,
  msg_id TEXT,
  ts_ms INTEGER NOT NULL,
  dir TEXT NOT NULL CHECK(dir IN ('in', 'out')),
  sender TEXT NOT NULL,
  body TEXT NOT NULL,
  json TEXT
);
CREATE INDEX IF NOT EXISTS history_by_endpoint ON history(endpoint, id);
CREATE TABLE IF NOT EXISTS spool(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device TEXT NOT NULL,
  msg_id TEXT,
  ts_ms INTEGER NOT NULL,
  sender TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  json TEXT
);
CREATE INDEX IF NOT EXISTS spool_by_device ON spool(device, id);
)sql";

// Busy, or else a failure of the database.
state_errc code_of(int rc) {
  return sqlite_errc(rc, state_errc::database_failed);
}

// The failure of the call on `db` that failed last.
StateError db_error(sqlite3* db, std::string_view what) {
  // SQLite keeps only the latest error of a connection, so this has to run before any other call
  // on `db`, a rollback included.
  return state_error(code_of(sqlite3_extended_errcode(db)),
                     "database " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; binds texts and blobs as copies (SQLITE_TRANSIENT)
// so callers may pass temporaries.
class Stmt {
 public:
  // A failed prepare is kept in rc_ rather than reported here. The binds then do nothing and
  // step() returns that code, so callers check only the result of step().
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  // Parameter numbers start at 1, while the col_ readers below count columns from 0.
  Stmt& text(int i, std::string_view v) {
    if (ok())
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& opt_text(int i, const std::optional<std::string>& v) {
    if (!v) {
      if (ok()) rc_ = sqlite3_bind_null(stmt_, i);
      return *this;
    }
    return text(i, *v);
  }
  Stmt& blob(int i, const TokenHash& v) {
    if (ok())
      rc_ = sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& int64(int i, std::int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // Ready to be bound and stepped again.
  Stmt& reset() {
    // sqlite3_reset repeats the error of the last step, so after a failed step the statement stays
    // failed and is not run again.
    if (ok()) rc_ = sqlite3_reset(stmt_);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    if (!ok()) return rc_;  // a failed prepare or bind: never stepped
    return sqlite3_step(stmt_);
  }
  std::string col_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The text is fetched before its byte count, since fetching may convert the value and change
    // its size. Using the count keeps any zero bytes inside the text.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::optional<std::string> col_opt_text(int i) const {
    // Keeps NULL apart from an empty string, which col_text alone would merge.
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return col_text(i);
  }
  std::int64_t col_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::uint64_t col_ts(int i) const {
    const std::int64_t v = col_int64(i);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  std::optional<TokenHash> col_hash(int i) const {
    // The length is checked before the copy of h.size() bytes, so a value of another size gives
    // nothing instead of a bad read.
    if (sqlite3_column_bytes(stmt_, i) != 32) return std::nullopt;
    TokenHash h;
    std::memcpy(h.data(), sqlite3_column_blob(stmt_, i), h.size());
    return h;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;  // of the prepare and the binds
};

// SQLite integers are signed 64-bit. A time above 2^63-1 is stored as 2^63-1 instead of wrapping
// to a negative number, which col_ts would read back as 0.
std::int64_t ts_value(std::uint64_t ts) {
  return ts > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ts);
}

StateResult<bool> exec(sqlite3* db, const char* sql, std::string_view what) {
  char* msg = nullptr;
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
    std::string text = "database " + std::string(what) + ": " + (msg ? msg : sqlite3_errmsg(db));
    // Freed only after its text was copied; sqlite3_free accepts null.
    sqlite3_free(msg);
    return state_fail(code_of(rc), std::move(text));
  }
  return true;
}

// Rolls back unless committed, so every early return leaves no transaction open.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  StateResult<bool> begin_immediate() {
    auto r = exec(db_, "BEGIN IMMEDIATE", "begin");
    open_ = r.has_value();
    return r;
  }
  StateResult<bool> commit() {
    auto r = exec(db_, "COMMIT", "commit");
    // After a failed commit open_ stays true, so the destructor still rolls back.
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

HistoryEntry read_history(const Stmt& s) {
  HistoryEntry e;
  e.msg_id = s.col_opt_text(0);
  e.ts_ms = s.col_ts(1);
  // Whatever is not "in" reads as Out; the table's CHECK admits only "in" and "out".
  e.dir = s.col_text(2) == "in" ? Direction::In : Direction::Out;
  e.from = s.col_text(3);
  e.body = s.col_text(4);
  e.json = s.col_opt_text(5);
  return e;
}

}  // namespace

StateResult<std::unique_ptr<StateStore>> StateStore::open(const std::filesystem::path& path,
                                                          std::chrono::milliseconds busy_timeout) {
  // Create the file ourselves so it is private from its first byte.
  if (auto made = devlink::private_files::make_private_file(path); !made)
    return state_fail(state_errc::database_failed,
                      "database " + path.string() + ": " + made.error());

  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE SQLite won't make the file itself, so it must exist by now. NOMUTEX
  // leaves the connection without a lock of its own, which is why the methods serialize on mutex_.
  const int rc = sqlite3_open_v2(devlink::utf8_path(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The store takes the handle before rc is looked at: SQLite usually returns a handle even when
  // opening fails, and it must be closed on that path too.
  std::unique_ptr<StateStore> store(new StateStore(raw));
  if (rc != SQLITE_OK) {
    if (!raw) return state_fail(state_errc::database_failed, "database open: out of memory");
    return fail(db_error(raw, "open"));
  }
  // Set before the first statement, so that the switch to WAL and the BEGIN below can already wait
  // for another connection.
  sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
  sqlite3_extended_result_codes(raw, 1);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (auto r = exec(raw, pragma, "setup"); !r) return fail(std::move(r).error());
  }
  // Declared after `store`, so on an early return the rollback runs before the connection is
  // closed.
  Transaction tx(raw);
  // Takes the write lock before the schema is read. If two processes open a new database together,
  // the second waits and then finds the finished tables instead of making them as well.
  if (auto r = tx.begin_immediate(); !r) return fail(std::move(r).error());
  // Only a database without any table is given the schema: one that lost a
  // table or a column is refused, never filled up with empty ones (a lost
  // tokens table would silently unpair every phone).
  auto schema = check_schema(raw);
  if (!schema) {
    return fail(StateError{schema.error().code,
                           "database " + path.string() + " is " + schema.error().text});
  }
  if (*schema == Schema::Empty) {
    if (auto r = exec(raw, kSchema, "schema"); !r) return fail(std::move(r).error());
  }
  const std::string version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (auto r = exec(raw, version.c_str(), "schema"); !r) return fail(std::move(r).error());
  if (auto r = tx.commit(); !r) return fail(std::move(r).error());
  return store;
}

StateStore::~StateStore() {
  // Does nothing on a null handle, which is what the out-of-memory path in open() leaves.
  sqlite3_close_v2(db_);
}

StateResult<bool> StateStore::add_token(const TokenHash& hash, std::uint64_t issued_ms) {
  std::lock_guard lock(mutex_);
  // Adding a hash that is already there succeeds and keeps the first issued_ms.
  Stmt s(db_, "INSERT OR IGNORE INTO tokens(hash, issued_ms) VALUES(?, ?)");
  if (s.blob(1, hash).int64(2, ts_value(issued_ms)).step() != SQLITE_DONE)
    return fail(db_error(db_, "token"));
  return true;
}

StateResult<std::vector<TokenHash>> StateStore::token_hashes() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT hash FROM tokens");
  std::vector<TokenHash> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (auto h = s.col_hash(0)) out.push_back(*h);
  }
  if (rc != SQLITE_DONE) return fail(db_error(db_, "tokens"));
  return out;
}

// SQLite changes this number when another connection commits to the database, not for commits made
// through this one. Only a comparison of two values read from the same store means anything.
StateResult<std::int64_t> StateStore::data_version() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "PRAGMA data_version");
  if (s.step() != SQLITE_ROW) return fail(db_error(db_, "version"));
  return s.col_int64(0);
}

StateResult<bool> StateStore::record_device(const std::string& device, const TokenHash& token,
                                            std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Pairing again under a known name replaces its token hash and time, so a name never has two
  // rows.
  Stmt s(db_,
         "INSERT INTO devices(name, token_hash, paired_ms) VALUES(?, ?, ?) "
         "ON CONFLICT(name) DO UPDATE SET token_hash = excluded.token_hash, paired_ms = "
         "excluded.paired_ms");
  if (s.text(1, device).blob(2, token).int64(3, ts_value(now)).step() != SQLITE_DONE) {
    return fail(db_error(db_, "device"));
  }
  return true;
}

StateResult<std::vector<std::string>> StateStore::devices() {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT name FROM devices ORDER BY name");
  std::vector<std::string> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(s.col_text(0));
  if (rc != SQLITE_DONE) return fail(db_error(db_, "devices"));
  return out;
}

StateResult<bool> StateStore::append_history(const std::string& endpoint, const HistoryEntry& e) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO history(endpoint, msg_id, ts_ms, dir, sender, body, json) VALUES(?, ?, ?, ?, "
         "?, ?, ?)");
  // The results of the binds need no check: the first one that fails is what step() returns.
  s.text(1, endpoint)
      .opt_text(2, e.msg_id)
      .int64(3, ts_value(e.ts_ms))
      .text(4, devlink::proto::wire_name(e.dir))
      .text(5, e.from)
      .text(6, e.body)
      .opt_text(7, e.json);
  if (s.step() != SQLITE_DONE) return fail(db_error(db_, "history"));
  return true;
}

namespace {

// The newest `limit` lines (all when 0), oldest first.
constexpr const char* kHistorySql =
    "SELECT msg_id, ts_ms, dir, sender, body, json FROM ("
    "  SELECT id, msg_id, ts_ms, dir, sender, body, json FROM history"
    "  WHERE endpoint = ? ORDER BY id DESC LIMIT ?"
    ") ORDER BY id ASC";

// The caller must hold mutex_. A negative LIMIT means no limit to SQLite, hence -1 for 0. With ids
// 1 to 5 and a limit of 2, the inner query picks 5 and 4 and the outer one returns 4, then 5.
StateResult<std::vector<HistoryEntry>> history_locked(sqlite3* db, const std::string& endpoint,
                                                      std::uint32_t limit) {
  Stmt s(db, kHistorySql);
  s.text(1, endpoint).int64(2, limit == 0 ? -1 : static_cast<std::int64_t>(limit));
  std::vector<HistoryEntry> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(read_history(s));
  if (rc != SQLITE_DONE) return fail(db_error(db, "history"));
  return out;
}

}  // namespace

StateResult<std::vector<HistoryEntry>> StateStore::history(const std::string& endpoint,
                                                           std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  return history_locked(db_, endpoint, limit);
}

StateResult<std::vector<EndpointHistory>> StateStore::all_history(std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  // One read transaction, so every endpoint is read at the same moment.
  if (auto r = exec(db_, "BEGIN", "begin"); !r) return fail(std::move(r).error());
  // Ends the read transaction on every return path; left open, it would make the next BEGIN on
  // this connection fail.
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end_read{db_};
  std::vector<std::string> endpoints;
  {
    Stmt s(db_, "SELECT DISTINCT endpoint FROM history ORDER BY endpoint");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) endpoints.push_back(s.col_text(0));
    if (rc != SQLITE_DONE) return fail(db_error(db_, "history"));
  }
  std::vector<EndpointHistory> out;
  for (auto& endpoint : endpoints) {
    // Goes to history_locked because mutex_ is already held here; history() would lock it a second
    // time.
    auto entries = history_locked(db_, endpoint, limit);
    if (!entries) return fail(std::move(entries).error());
    out.push_back(EndpointHistory{std::move(endpoint), std::move(entries).value()});
  }
  return out;
}

StateResult<bool> StateStore::spool(const std::string& device, const SpoolEntry& e) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO spool(device, msg_id, ts_ms, sender, kind, body, json) VALUES(?, ?, ?, ?, ?, "
         "?, ?)");
  s.text(1, device)
      .opt_text(2, e.msg_id)
      .int64(3, ts_value(e.ts_ms))
      .text(4, e.from)
      .text(5, e.kind)
      .text(6, e.body)
      .opt_text(7, e.json);
  if (s.step() != SQLITE_DONE) return fail(db_error(db_, "spool"));
  return true;
}

// Hands out the oldest free entries whose costs fit `budget` together and deletes those that could
// never fit. With a budget of 100 and costs 60, 150, 30 and 20, the first is taken, the second
// marked for deletion, the third taken (90 used), and the fourth ends the loop because 110 is too
// much; it stays for the next drain.
StateResult<SpoolBatch> StateStore::lease_spool(
    const std::string& device, std::size_t budget,
    const std::function<std::size_t(const SpoolEntry&)>& cost) {
  std::lock_guard lock(mutex_);
  // The write lock from the start: nothing can join or leave the device's
  // spool between reading it and leasing or deleting what was read.
  Transaction tx(db_);
  if (auto r = tx.begin_immediate(); !r) return fail(std::move(r).error());
  SpoolBatch batch;
  std::vector<std::int64_t> taken, unsendable;
  {
    // Held over the whole read because leased_rows_ is consulted for each row, so `cost` runs
    // under both locks and must not call back into the store.
    std::lock_guard leases(lease_mutex_);
    Stmt s(db_,
           "SELECT id, msg_id, ts_ms, sender, kind, body, json FROM spool WHERE device = ? ORDER "
           "BY id");
    s.text(1, device);
    std::size_t used = 0;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      const std::int64_t id = s.col_int64(0);
      if (leased_rows_.contains(id)) continue;  // another drain's answer is on its way
      SpoolEntry e;
      e.msg_id = s.col_opt_text(1);
      e.ts_ms = s.col_ts(2);
      e.from = s.col_text(3);
      e.kind = s.col_text(4);
      e.body = s.col_text(5);
      e.json = s.col_opt_text(6);
      const std::size_t c = cost(e);
      // Compared with the whole budget, not with what is left: such an entry would not fit even an
      // empty batch and would block those behind it.
      if (c > budget) {
        unsendable.push_back(id);
        continue;
      }
      if (used + c > budget) break;  // oldest first: no later event jumps the queue
      used += c;
      taken.push_back(id);
      batch.entries.push_back(std::move(e));
    }
    // SQLITE_ROW is no error here: it is what rc still holds after the break above.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db_error(db_, "spool"));
  }
  if (!unsendable.empty()) {
    Stmt d(db_, "DELETE FROM spool WHERE id = ?");
    for (const std::int64_t id : unsendable) {
      if (d.reset().int64(1, id).step() != SQLITE_DONE) return fail(db_error(db_, "spool"));
    }
  }
  // Nothing is marked as leased until this succeeds. On failure the deletions are rolled back and
  // the entries remain free.
  if (auto r = tx.commit(); !r) return fail(std::move(r).error());
  batch.dropped = unsendable.size();
  if (!taken.empty()) {
    // lease_mutex_ was let go in between, but mutex_ was not, so no other drain can have leased
    // the same rows meanwhile.
    std::lock_guard leases(lease_mutex_);
    const std::uint64_t id = next_lease_++;
    // The ids are marked before `taken` is moved into leases_, which empties it.
    for (const std::int64_t row : taken) leased_rows_.insert(row);
    leases_.emplace(id, std::move(taken));
    batch.lease = SpoolLease(this, id);
  }
  return batch;
}

// Deletes the rows of a lease in one transaction: either all go or none. An id that is unknown or
// already ended counts as success, so a repeated call does no harm.
StateResult<bool> StateStore::commit_lease(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> rows;
  {
    std::lock_guard leases(lease_mutex_);
    const auto it = leases_.find(id);
    if (it == leases_.end()) return true;
    // Copied, since release_lease erases the map's entry and lease_mutex_ is not held during the
    // deletes.
    rows = it->second;
  }
  // Whatever happens below, the rows are free again afterwards: deleted, or
  // back in the spool for the next drain.
  struct EndLease {
    // Declared before `tx`, so it is destroyed after it: an unfinished transaction is rolled back
    // before the rows become free. mutex_ is still held then, so no drain sees a state in between.
    StateStore* store;
    std::uint64_t id;
    ~EndLease() { store->release_lease(id); }
  } end_lease{this, id};
  Transaction tx(db_);
  if (auto r = tx.begin_immediate(); !r) return fail(std::move(r).error());
  Stmt d(db_, "DELETE FROM spool WHERE id = ?");
  for (const std::int64_t row : rows) {
    // A row that is already gone also gives SQLITE_DONE, so it does not fail the commit.
    if (d.reset().int64(1, row).step() != SQLITE_DONE) return fail(db_error(db_, "spool"));
  }
  return tx.commit();
}

// Touches only the lease records, not the database, and takes lease_mutex_ alone, so commit_lease
// can run it while holding mutex_. An unknown id is ignored.
void StateStore::release_lease(std::uint64_t id) {
  std::lock_guard leases(lease_mutex_);
  const auto it = leases_.find(id);
  if (it == leases_.end()) return;
  for (const std::int64_t row : it->second) leased_rows_.erase(row);
  leases_.erase(it);
}

}  // namespace kiv_host
