// The host refuses state it cannot trust, at both commands, and changes
// nothing in it: a state directory or identity key that another user owns or
// could change, a key it cannot read, a state database that is gone, empty or
// unreadable while the identity exists (it would be replaced by an empty one,
// and every paired phone refused), and one that lost a table or a column or
// was written by a newer host.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "devlink/utf8_path.hpp"

#include "harness/host_process.hpp"
#include "harness/test_dir.hpp"
#include "state/open_state.hpp"

namespace kiv_host_test {
namespace {

namespace fs = std::filesystem;
using kiv_host::state_errc;

struct RefusalCase {
  std::string name;
  std::function<void(const fs::path& state)> spoil;  // applied to a state directory pair-code made
  std::string reason_part;
  state_errc code;  // what open_state returns for it
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

void remove_database(const fs::path& state) {
  for (const char* name : {"host.db", "host.db-wal", "host.db-shm"}) fs::remove(state / name);
}

// Runs `sql` on the state's database through a connection of its own, closed
// again (so the write-ahead log is folded in and removed, as after a host).
void damage_database(const fs::path& state, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(devlink::utf8_path(state / "host.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void write_key(const fs::path& state, const std::string& content) {
  std::ofstream(state / "identity.key", std::ios::trunc | std::ios::binary) << content;
}

// Every name, byte and modification time in the directory, and the
// directory's own time: what a refused start must leave as it was.
std::string snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    entries[entry.path().filename().string()] =
        std::to_string(entry.last_write_time().time_since_epoch().count()) + " " +
        std::to_string(bytes.str().size()) + " " +
        std::to_string(std::hash<std::string>{}(bytes.str()));
  }
  std::string out = "dir " + std::to_string(fs::last_write_time(dir).time_since_epoch().count());
  for (const auto& [name, state] : entries) out += "\n" + name + " " + state;
  return out;
}

const std::vector<RefusalCase> kCases = {
#ifndef _WIN32
    // Modes and owners: POSIX only (Windows gets an access list when the host
    // creates the directory, and judges none, see devlink/private_files.hpp).
    {"DirectoryWritableByGroup",
     [](const fs::path& s) { fs::permissions(s, fs::perms::group_write, fs::perm_options::add); },
     "writable by group or others (mode 0720)", state_errc::state_dir_unusable},
    {"DirectoryWritableByOthers",
     [](const fs::path& s) { fs::permissions(s, fs::perms::others_all, fs::perm_options::add); },
     "writable by group or others (mode 0707)", state_errc::state_dir_unusable},
    {"DirectoryOfAnotherUser",
     [](const fs::path& s) { ASSERT_EQ(::chown(s.c_str(), 65534, 65534), 0); },
     "is owned by another user (uid 65534)", state_errc::state_dir_unusable},
    {"KeyWritableByOthers",
     [](const fs::path& s) {
       fs::permissions(s / "identity.key", fs::perms::others_write, fs::perm_options::add);
     },
     "identity key", state_errc::identity_unsafe},
    {"KeyOfAnotherUser",
     [](const fs::path& s) { ASSERT_EQ(::chown((s / "identity.key").c_str(), 65534, 65534), 0); },
     "is owned by another user (uid 65534)", state_errc::identity_unsafe},
    {"KeyWritableByGroup",
     [](const fs::path& s) {
       fs::permissions(s / "identity.key", fs::perms::group_write, fs::perm_options::add);
     },
     "writable by group or others (mode 0620)", state_errc::identity_unsafe},
#endif
    {"KeyEmpty", [](const fs::path& s) { write_key(s, ""); }, "identity key",
     state_errc::identity_corrupt},
    {"KeyGarbage", [](const fs::path& s) { write_key(s, std::string(300, 'k')); }, "identity key",
     state_errc::identity_corrupt},
    {"TokensTableDropped", [](const fs::path& s) { damage_database(s, "DROP TABLE tokens"); },
     "host.db is damaged (missing table tokens)", state_errc::database_unusable},
    {"ColumnDropped",
     [](const fs::path& s) { damage_database(s, "ALTER TABLE spool DROP COLUMN kind"); },
     "host.db is damaged (missing column spool.kind)", state_errc::database_unusable},
    {"NewerSchema", [](const fs::path& s) { damage_database(s, "PRAGMA user_version = 9"); },
     "host.db is written by a newer host (schema 9", state_errc::database_unusable},
    {"DatabaseTruncated",
     [](const fs::path& s) {
       remove_database(s);
       std::ofstream(s / "host.db", std::ios::trunc).flush();
     },
     "host.db is empty while the identity key exists", state_errc::database_unusable},
    {"DatabaseGarbage",
     [](const fs::path& s) {
       remove_database(s);
       std::ofstream(s / "host.db", std::ios::trunc) << std::string(4096, 'g');
     },
     "host.db is unreadable", state_errc::database_unusable},
    {"DatabaseGone", [](const fs::path& s) { remove_database(s); },
     "host.db is missing while the identity key exists", state_errc::database_unusable},
};

// Which command meets the spoiled state directory; Open is the state's own
// opening in this process, for its code.
enum class Command { PairCode, Run, Open };

std::string suffix(Command command) {
  switch (command) {
    case Command::PairCode:
      return "_PairCode";
    case Command::Run:
      return "_Run";
    case Command::Open:
      return "_Open";
  }
  return "";
}

class StateRefusal : public ::testing::TestWithParam<std::tuple<RefusalCase, Command>> {};

TEST_P(StateRefusal, ExitsWithAClearErrorAndChangesNothing) {
  const auto& [c, command] = GetParam();
#ifndef _WIN32
  if (c.name.find("AnotherUser") != std::string::npos && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
#endif
  ScopedDir scratch{"state"};
  const fs::path state = scratch.path / "state";
  ASSERT_TRUE(run_pair_code(state).status.success());
  c.spoil(state);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string before = snapshot(state);

  if (command == Command::Open) {
    auto opened = kiv_host::open_state(state.string(), true);
    ASSERT_FALSE(opened) << "opened a refused state";
    EXPECT_EQ(opened.error().code, make_error_code(c.code)) << opened.error().text;
    EXPECT_NE(opened.error().text.find(c.reason_part), std::string::npos) << opened.error().text;
  } else if (command == Command::PairCode) {
    auto again = run_pair_code(state);
    EXPECT_EQ(again.status.code, 1) << again.err;
    EXPECT_EQ(again.out, "") << "no pairing payload on a refused state";
    EXPECT_NE(again.err.find(c.reason_part), std::string::npos) << again.err;
  } else {
    HostProcess host(state, scratch.path);
    auto status = host.wait();
    ASSERT_TRUE(status) << "the host started on a refused state";
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(host.wait_line(c.reason_part, 5s)) << host.all_output();
    EXPECT_FALSE(host.wait_line("device link addr", 1ms));
  }
  // Nothing in the state directory was made, changed or touched.
  EXPECT_EQ(snapshot(state), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StateRefusal,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Command::PairCode, Command::Run,
                                                              Command::Open)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + suffix(std::get<1>(info.param));
                         });

// A first start in an empty (or not yet existing) directory is no refusal, and
// neither is a directory others may read: only writing is guarded.
TEST(StateDirectory, FreshAndReadableDirectoriesAreAccepted) {
  ScopedDir scratch{"state"};
  EXPECT_TRUE(run_pair_code(scratch.path / "new" / "state").status.success());
  const fs::path readable = scratch.path / "readable";
  fs::create_directories(readable);
  fs::permissions(readable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  auto pc = run_pair_code(readable);
  EXPECT_TRUE(pc.status.success()) << pc.err;
}

// Refusals that come before the state directory's contents are judged: a
// file where the directory should be, and a second serving host on a
// directory a first one holds.
TEST(StateDirectory, RefusalsBeforeItsContentsCarryTheirCodes) {
  ScopedDir scratch{"state"};
  const fs::path file = scratch.path / "file";
  std::ofstream(file) << "not a directory";
  auto not_dir = kiv_host::open_state(file.string(), false);
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(not_dir.error().is(state_errc::state_dir_unusable)) << not_dir.error().text;
  EXPECT_NE(not_dir.error().text.find("is not a directory"), std::string::npos);

  const fs::path state = scratch.path / "state";
  auto first = kiv_host::open_state(state.string(), true);
  ASSERT_TRUE(first) << first.error().text;
  auto second = kiv_host::open_state(state.string(), true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(state_errc::state_in_use)) << second.error().text;
  EXPECT_TRUE(kiv_host::open_state(state.string(), false)) << "pair-code takes no lock";
}

}  // namespace
}  // namespace kiv_host_test
