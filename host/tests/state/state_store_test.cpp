// The SQLite state: history cuts, spool drains (one transaction, no loss, no
// duplicates), spool leases (held back, committed, released, gone with a
// restart), persistence across reopen, private file modes, tokens.

#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "devlink/utf8_path.hpp"
#include "harness/test_dir.hpp"
#include "state/sql_connection.hpp"
#include "state/state_check.hpp"
#include "state/state_store.hpp"

namespace kiv_host {
namespace {

using devlink::proto::Direction;
using devlink::proto::HistoryEntry;
using devlink::proto::SpoolEntry;
using kiv_host_test::ScopedDir;
using namespace std::chrono_literals;

class StateStoreTest : public ::testing::Test {
 protected:
  ScopedDir dir{"store"};
  std::filesystem::path db = dir.path / "host.db";
  std::unique_ptr<StateStore> open(std::chrono::milliseconds busy = 5s) {
    auto s = StateStore::open(db, busy);
    if (!s) ADD_FAILURE() << s.error();
    return s ? std::move(s).value() : nullptr;
  }
};

HistoryEntry line(int i) {
  return HistoryEntry{"m-" + std::to_string(i),
                      1000u + i,
                      Direction::Out,
                      "mobile-gw",
                      "body " + std::to_string(i),
                      "{\"n\":" + std::to_string(i) + "}"};
}

SpoolEntry event(int i) {
  return SpoolEntry{"e-" + std::to_string(i),     5000u + i,   "agent-a", "msg",
                    "event " + std::to_string(i), std::nullopt};
}

// Every event counts its body's length; the budget alone decides.
std::size_t body_cost(const SpoolEntry& e) {
  return e.body.size();
}
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A drain whose answer was delivered: lease everything, commit.
StateResult<std::vector<SpoolEntry>> drain(StateStore& store, const std::string& device) {
  auto batch = store.lease_spool(device, kNoLimit, body_cost);
  if (!batch) return devlink::fail(std::move(batch).error());
  if (auto c = batch->lease.commit(); !c) return devlink::fail(std::move(c).error());
  return std::move(batch->entries);
}

std::vector<SpoolEntry> events(std::initializer_list<int> ids) {
  std::vector<SpoolEntry> out;
  for (int i : ids) out.push_back(event(i));
  return out;
}

struct LimitCase {
  std::uint32_t limit;
  std::vector<int> expected;
};

class HistoryLimit : public StateStoreTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HistoryLimit, NewestLinesOldestFirst) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(store->append_history("star-1", line(i)));
  ASSERT_TRUE(store->append_history("star-2", line(99)));
  auto got = store->history("star-1", GetParam().limit);
  ASSERT_TRUE(got) << got.error();
  std::vector<HistoryEntry> want;
  for (int i : GetParam().expected) want.push_back(line(i));
  EXPECT_EQ(*got, want);
}

INSTANTIATE_TEST_SUITE_P(Limits, HistoryLimit,
                         ::testing::Values(LimitCase{0, {1, 2, 3, 4, 5}}, LimitCase{1, {5}},
                                           LimitCase{2, {4, 5}}, LimitCase{5, {1, 2, 3, 4, 5}},
                                           LimitCase{4294967295u, {1, 2, 3, 4, 5}}));

TEST_F(StateStoreTest, TextsRoundTripExactlyIncludingAbsentAndAwkwardValues) {
  auto store = open();
  ASSERT_TRUE(store);
  HistoryEntry odd{std::nullopt, 0, Direction::In, "", std::string("nul\0inside, é, \"q\"\n", 21),
                   std::nullopt};
  HistoryEntry big{std::string(""), 9'223'372'036'854'775'807u, Direction::Out, "x", "",
                   std::string("")};
  ASSERT_TRUE(store->append_history("e", odd));
  ASSERT_TRUE(store->append_history("e", big));
  auto got = store->history("e", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<HistoryEntry>{odd, big}));
}

TEST_F(StateStoreTest, AllHistoryGroupsByEndpointWithTheSameCut) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->append_history("b", line(i)));
  ASSERT_TRUE(store->append_history("a", line(7)));
  auto all = store->all_history(2);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].endpoint, "a");
  EXPECT_EQ((*all)[0].entries, std::vector<HistoryEntry>{line(7)});
  EXPECT_EQ((*all)[1].endpoint, "b");
  EXPECT_EQ((*all)[1].entries, (std::vector<HistoryEntry>{line(2), line(3)}));
}

TEST_F(StateStoreTest, DrainHandsOutOnceInOrderAndLeavesOtherDevices) {
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store->spool("int-phone", event(i)));
  ASSERT_TRUE(store->spool("other", event(9)));
  auto first = drain(*store, "int-phone");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<SpoolEntry>{event(1), event(2), event(3)}));
  auto again = drain(*store, "int-phone");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto other = drain(*store, "other");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::vector<SpoolEntry>{event(9)});
}

// Spooling from two threads while a third drains: every event comes out
// exactly once, none is lost between a drain's read and its delete.
TEST_F(StateStoreTest, ConcurrentSpoolAndDrainLoseNothingAndRepeatNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kPerThread = 300;
  std::atomic<int> writers_done{0};
  auto writer = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(store->spool("int-phone", event(base + i)));
    ++writers_done;
  };
  std::thread w1(writer, 0), w2(writer, 100000);
  std::multiset<std::string> seen;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const bool last = writers_done == 2;
    auto got = drain(*store, "int-phone");
    ASSERT_TRUE(got) << got.error();
    for (auto& e : *got) seen.insert(*e.msg_id);
    if (last) break;
  }
  w1.join();
  w2.join();
  auto rest = drain(*store, "int-phone");
  ASSERT_TRUE(rest);
  for (auto& e : *rest) seen.insert(*e.msg_id);
  EXPECT_EQ(seen.size(), 2u * kPerThread);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size())
      << "an event came out twice";
}

// A drain that cannot take the write lock fails as a failure and hands out
// nothing, so nothing is deleted either.
TEST_F(StateStoreTest, DrainThatCannotLockFailsAndKeepsTheEvents) {
  auto store = open(50ms);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->spool("int-phone", event(1)));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(devlink::utf8_path(db).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto blocked = drain(*store, "int-phone");
  EXPECT_FALSE(blocked);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  auto later = drain(*store, "int-phone");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, std::vector<SpoolEntry>{event(1)});
}

TEST_F(StateStoreTest, StateSurvivesReopen) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->spool("int-phone", event(1)));
    ASSERT_TRUE(store->append_history("star-1", line(1)));
    ASSERT_TRUE(store->record_device("int-phone", TokenHash{1}, 5));
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(*drain(*store, "int-phone"), std::vector<SpoolEntry>{event(1)});
  EXPECT_EQ(*store->history("star-1", 0), std::vector<HistoryEntry>{line(1)});
  EXPECT_EQ(*store->devices(), std::vector<std::string>{"int-phone"});
}

#ifndef _WIN32
// File modes and the umask: POSIX only.
TEST_F(StateStoreTest, FilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto store = open();
  ::umask(old);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->spool("d", event(1)));  // makes the -wal and -shm files exist
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((db.string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}
#endif

TEST_F(StateStoreTest, DataVersionMovesWhenAnotherConnectionAddsAToken) {
  auto store = open();
  auto other = open();
  ASSERT_TRUE(store && other);
  const auto before = store->data_version();
  ASSERT_TRUE(before);
  ASSERT_TRUE(other->add_token(TokenHash{7}, 1));
  EXPECT_NE(*store->data_version(), *before);
  EXPECT_EQ(*store->token_hashes(), std::vector<TokenHash>{TokenHash{7}});
}

// A lease holds its rows back from other drains; what happens to it decides
// whether they come out again.
enum class LeaseEnd { Commit, Release, Drop, Restart };

struct LeaseCase {
  const char* name;
  LeaseEnd end;
  std::vector<int> next_drain;  // what the drain after the lease's end hands out
};

class SpoolLeaseEnd : public StateStoreTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(SpoolLeaseEnd, DecidesWhatTheNextDrainHandsOut) {
  const LeaseCase c = GetParam();
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(store->spool("int-phone", event(i)));
  auto first = store->lease_spool("int-phone", kNoLimit, body_cost);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->entries, events({1, 2}));
  ASSERT_TRUE(first->lease.active());
  // While the lease is open, a second drain gets nothing of it, only what
  // came later.
  ASSERT_TRUE(store->spool("int-phone", event(3)));
  auto during = store->lease_spool("int-phone", kNoLimit, body_cost);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->entries, events({3}));
  ASSERT_TRUE(during->lease.commit());
  StateStore* next_store = store.get();
  std::unique_ptr<StateStore> restarted;
  switch (c.end) {
    case LeaseEnd::Commit:
      ASSERT_TRUE(first->lease.commit());
      break;
    case LeaseEnd::Release:
      first->lease.release();
      break;
    case LeaseEnd::Drop:
      first = state_fail(state_errc::database_failed, "dropped");  // the lease goes with the value
      break;
    case LeaseEnd::Restart:
      // A new host on the same database knows nothing of the old one's lease.
      restarted = open();
      ASSERT_TRUE(restarted);
      next_store = restarted.get();
      break;
  }
  auto next = drain(*next_store, "int-phone");
  ASSERT_TRUE(next) << next.error();
  std::vector<SpoolEntry> expected;
  for (int i : c.next_drain) expected.push_back(event(i));
  EXPECT_EQ(*next, expected);
  auto last = drain(*next_store, "int-phone");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, SpoolLeaseEnd,
                         ::testing::Values(LeaseCase{"Committed", LeaseEnd::Commit, {}},
                                           LeaseCase{"Released", LeaseEnd::Release, {1, 2}},
                                           LeaseCase{"Dropped", LeaseEnd::Drop, {1, 2}},
                                           LeaseCase{"HostRestarted", LeaseEnd::Restart, {1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A drain takes the oldest events while they fit, and stops at the first that
// does not: no later event jumps the queue. One that can never fit is
// deleted and counted instead of blocking the spool.
struct BudgetCase {
  const char* name;
  std::vector<std::size_t> bodies;  // body sizes, oldest first
  std::size_t budget;
  std::vector<std::size_t> handed;  // indexes into bodies
  std::size_t dropped;
};

class SpoolBudget : public StateStoreTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(SpoolBudget, OldestFirstWhileTheyFit) {
  const BudgetCase c = GetParam();
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<SpoolEntry> spooled;
  for (std::size_t i = 0; i < c.bodies.size(); ++i) {
    SpoolEntry e = event(static_cast<int>(i));
    e.body = std::string(c.bodies[i], 'x');
    spooled.push_back(e);
    ASSERT_TRUE(store->spool("int-phone", e));
  }
  auto batch = store->lease_spool("int-phone", c.budget, body_cost);
  ASSERT_TRUE(batch) << batch.error();
  std::vector<SpoolEntry> expected;
  for (std::size_t i : c.handed) expected.push_back(spooled[i]);
  EXPECT_EQ(batch->entries, expected);
  EXPECT_EQ(batch->dropped, c.dropped);
  EXPECT_EQ(batch->lease.active(), !expected.empty());
  ASSERT_TRUE(batch->lease.commit());
  // Nothing is lost but what was dropped: the rest comes out next.
  auto rest = drain(*store, "int-phone");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size() + expected.size() + c.dropped, c.bodies.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolBudget,
    ::testing::Values(BudgetCase{"AllFit", {3, 3, 3}, 9, {0, 1, 2}, 0},
                      BudgetCase{"StopsAtTheFirstThatDoesNotFit", {3, 5, 1}, 7, {0}, 0},
                      BudgetCase{"ExactlyTheBudget", {4, 6}, 10, {0, 1}, 0},
                      BudgetCase{"NeverFitsAloneIsDropped", {11, 2, 3}, 10, {1, 2}, 1},
                      BudgetCase{"DroppedBehindOthersToo", {2, 11, 3}, 10, {0, 2}, 1},
                      BudgetCase{"NothingSpooled", {}, 10, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A commit that cannot take the write lock deletes nothing and ends the
// lease: the events are handed out again.
TEST_F(StateStoreTest, CommitThatCannotLockLeavesTheEventsForTheNextDrain) {
  auto store = open(50ms);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->spool("int-phone", event(1)));
  auto batch = store->lease_spool("int-phone", kNoLimit, body_cost);
  ASSERT_TRUE(batch);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(devlink::utf8_path(db).c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(batch->lease.commit());
  EXPECT_FALSE(batch->lease.active());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  auto again = drain(*store, "int-phone");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, events({1}));
}

}  // namespace
}  // namespace kiv_host

namespace kiv_host {
namespace {

using kiv_host_test::exec_sql;
using kiv_host_test::SqlConnection;

// A database that lost part of its schema is refused at open with what is
// missing, and left as it is: never filled up with empty tables.
struct DamageCase {
  const char* name;
  std::string sql;  // applied to a database the store made
  std::string missing;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class SchemaDamage : public StateStoreTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SchemaDamage, IsRefusedNamingWhatIsMissing) {
  ASSERT_TRUE(open());
  exec_sql(db, GetParam().sql);
  auto reopened = StateStore::open(db);
  ASSERT_FALSE(reopened) << "a damaged database was accepted";
  EXPECT_TRUE(reopened.error().is(state_errc::database_unusable)) << reopened.error().code;
  EXPECT_NE(reopened.error().text.find(GetParam().missing), std::string::npos) << reopened.error();
  EXPECT_FALSE(reopened = StateStore::open(db)) << "the refusal repaired the database";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaDamage,
    ::testing::Values(DamageCase{"TokensDropped", "DROP TABLE tokens",
                                 "damaged (missing table tokens)"},
                      DamageCase{"TwoTablesDropped", "DROP TABLE devices; DROP TABLE spool",
                                 "missing table devices, table spool"},
                      DamageCase{"ColumnDropped", "ALTER TABLE history DROP COLUMN json",
                                 "missing column history.json"},
                      DamageCase{"NewerVersion", "PRAGMA user_version = 2",
                                 "written by a newer host (schema 2; this host knows 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A database of a host that wrote no schema version, with every table and
// column, is used as it is and given the version.
TEST_F(StateStoreTest, UnversionedWholeDatabaseIsAcceptedAndVersioned) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_token(TokenHash{7}, 1));
  }
  exec_sql(db, "PRAGMA user_version = 0");
  auto store = open();
  ASSERT_TRUE(store);
  auto hashes = store->token_hashes();
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->size(), 1u);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(devlink::utf8_path(db).c_str(), &raw), SQLITE_OK);
  const auto schema = check_schema(raw);
  EXPECT_TRUE(schema && *schema == Schema::Whole) << (schema ? "empty" : schema.error().text);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), kSchemaVersion);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// A call on an open store that fails says whether another process held the
// database (busy: the same call may work later) or the database itself
// refused it.
struct RuntimeFailure {
  const char* name;
  std::string sql;  // run by another connection, kept open during the calls
  state_errc code;
  friend void PrintTo(const RuntimeFailure& c, std::ostream* os) { *os << c.name; }
};

class RuntimeFailures : public StateStoreTest,
                        public ::testing::WithParamInterface<RuntimeFailure> {};

TEST_P(RuntimeFailures, CarryTheirCode) {
  auto store = open(50ms);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->spool("int-phone", event(1)));
  SqlConnection other(db);
  other.exec(GetParam().sql);
  auto spooled = store->spool("int-phone", event(2));
  ASSERT_FALSE(spooled);
  EXPECT_EQ(spooled.error().code, make_error_code(GetParam().code)) << spooled.error();
  auto leased = store->lease_spool("int-phone", kNoLimit, body_cost);
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().code, make_error_code(GetParam().code)) << leased.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeFailures,
    ::testing::Values(
        RuntimeFailure{"WriteLockHeldElsewhere", "BEGIN IMMEDIATE", state_errc::database_busy},
        RuntimeFailure{"TableDroppedElsewhere", "DROP TABLE spool", state_errc::database_failed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv_host
