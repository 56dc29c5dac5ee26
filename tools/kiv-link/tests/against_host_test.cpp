// The built kiv-link against the real host (started as the end-to-end check
// starts it, with the stub behind it): pairing from every kind of input,
// requests and their answers, events, follow and watch and their end by
// Ctrl-C, --json output, and the exit statuses of failed requests.

#ifndef _WIN32
#include <signal.h>
#endif

#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "devlink/json/dom.hpp"
#include "devlink/p2p/lookup.hpp"
#include "devlink/proto/json.hpp"
#include "devlink/testing/file_access.hpp"
#include "devlink/testing/scoped_dir.hpp"
#include "devlink/testing/scoped_env.hpp"
#ifndef _WIN32
#include "devlink/testing/dns_server.hpp"
#endif
#include "devlink/testing/wine.hpp"
#include "devlink/utf8.hpp"
#include "host_launch.hpp"
#include "tool_run.hpp"

namespace kiv_link_test {
namespace {

namespace check = devlink::check;
namespace fs = std::filesystem;
using devlink::testing::private_access_problem;
using devlink::testing::ScopedDir;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A text as the tool shows it: control characters and backslashes (those of
// a Windows path among them) escaped.
std::string shown(std::string_view text) {
  std::string out;
  devlink::utf8::append_escaped(out, text, devlink::utf8::Quotes::Keep);
  return out;
}

// The parsed documents of --json output; a line that is not one JSON value
// fails the test.
std::vector<nlohmann::json> documents(const std::string& out) {
  std::vector<nlohmann::json> docs;
  for (const auto& line : lines_of(out)) {
    auto doc = devlink::json::read_value(line);
    EXPECT_TRUE(doc) << "not JSON: " << line;
    if (doc) docs.push_back(std::move(doc).value());
  }
  return docs;
}

// A host of its own for each test, and a session file beside it.
class AgainstHost : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScopedDir>(devlink::testing::per_test_path("kiv-link"));
    const std::string state = (scratch_->path() / "state").string();
    payload_ = check::run_pair_code(KIV_MOBILE_HOST_PATH, state);
    host_.emplace(
        check::start_serving_host(KIV_MOBILE_HOST_PATH, state, STUB_KIV_PATH, scratch_->str()));
    record_ = check::wait_for_beacon(host_->lines);
    payload_file_ = scratch_->path() / "pair-code.txt";
    // What pair-code printed: the payload and a line feed.
    write_file(payload_file_, payload_line());
  }

  std::string payload_line() const { return devlink::proto::encode(payload_) + "\n"; }
  fs::path session() const { return scratch_->path() / "session.json"; }

  // `args` with the test's session file.
  std::vector<std::string> with_session(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--session", session().string()});
    return args;
  }

  ToolResult pair_by_record(const std::string& device = "int-phone") {
    return run_tool(with_session({"pair", "--payload-file", payload_file_.string(), "--addr",
                                  record_.to_json(), "--device", device}));
  }

  void paired() {
    const ToolResult paired = pair_by_record();
    ASSERT_EQ(paired.code(), 0) << paired.err;
  }

  void trigger_event() const { write_file(scratch_->path() / "emit-event", ""); }

  std::unique_ptr<ScopedDir> scratch_;
  devlink::proto::QrPayload payload_;
  std::optional<check::ServingHost> host_;
  devlink::p2p::AddressRecord record_;
  fs::path payload_file_;
};

TEST_F(AgainstHost, PairsFromThePayloadFileAndTheBeaconRecord) {
  const ToolResult paired = pair_by_record();
  ASSERT_EQ(paired.code(), 0) << paired.err;
  EXPECT_NE(paired.out.find("paired with mobile-gw"), std::string::npos) << paired.out;
  // Created for the user alone; the token shows nowhere.
  EXPECT_EQ(private_access_problem(session(), 0600), "");
  EXPECT_EQ(paired.out.find(payload_.token), std::string::npos);
  EXPECT_EQ(paired.err.find(payload_.token), std::string::npos);

  const ToolResult pong = run_tool(with_session({"ping"}));
  EXPECT_EQ(pong.code(), 0) << pong.err;
  EXPECT_EQ(pong.out.rfind("pong from mobile-gw in ", 0), 0u) << pong.out;
}

TEST_F(AgainstHost, PairsFromStandardInputAndAnIpPort) {
  const std::string port = std::to_string(record_.addrs.at(0).port());
  const ToolResult paired =
      run_tool(with_session({"pair", "--payload-file", "-", "--addr", "127.0.0.1:" + port,
                             "--device", "int-phone", "--json"}),
               payload_line());
  ASSERT_EQ(paired.code(), 0) << paired.err;
  const auto docs = documents(paired.out);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].at("endpoint"), "mobile-gw");
  EXPECT_EQ(docs[0].at("device"), "int-phone");
  EXPECT_EQ(run_tool(with_session({"ping"})).code(), 0);
}

TEST_F(AgainstHost, PairsFromThePayloadArgumentIntoTheConfigurationFolder) {
  const fs::path config = scratch_->path() / "config";
#ifdef _WIN32
  const Env env = {{"APPDATA", config.string()}};
#else
  const Env env = {{"XDG_CONFIG_HOME", config.string()}};
#endif
  const ToolResult paired = run_tool({"pair", devlink::proto::encode(payload_), "--addr",
                                      record_.to_json(), "--device", "int-phone"},
                                     {}, env);
  ASSERT_EQ(paired.code(), 0) << paired.err;
  ASSERT_TRUE(fs::exists(config / "kiv-link" / "session.json"));
  EXPECT_EQ(private_access_problem(config / "kiv-link", 0700), "");
  EXPECT_EQ(private_access_problem(config / "kiv-link" / "session.json", 0600), "");
  // Later commands find it there.
  EXPECT_EQ(run_tool({"ping"}, {}, env).code(), 0);
}

TEST_F(AgainstHost, RecordOfAnotherNodeIsRefusedBeforeAnyRequest) {
  devlink::p2p::AddressRecord other = record_;
  auto bytes = other.id.bytes();
  bytes[0] ^= 0x01;
  other.id = devlink::p2p::EndpointId(bytes);
  const ToolResult refused =
      run_tool(with_session({"pair", "--payload-file", payload_file_.string(), "--addr",
                             other.to_json(), "--device", "int-phone"}));
  EXPECT_EQ(refused.code(), 1);
  EXPECT_EQ(refused.err, "refused: the address record is for node " + other.id.to_string() +
                             " but the pairing payload is for node " + payload_.node +
                             "; nothing was sent\n");
  EXPECT_FALSE(fs::exists(session()));
}

TEST_F(AgainstHost, SentMessageShowsInTheHistory) {
  paired();
  const std::string payload = R"({"msg-id":"k-1","note":"nul\u0000"})";
  const ToolResult sent =
      run_tool(with_session({"send", "star-1", "hello from kiv-link", "--payload", payload}));
  ASSERT_EQ(sent.code(), 0) << sent.err;
  EXPECT_EQ(sent.out, "sent to star-1: queued\n");

  const ToolResult history = run_tool(with_session({"history", "star-1"}));
  ASSERT_EQ(history.code(), 0) << history.err;
  const auto lines = lines_of(history.out);
  ASSERT_EQ(lines.size(), 2u) << history.out;  // the heading and the message
  // Columns: time, direction, sender, msg_id (padded to its heading), body, payload.
  // The payload as a person reads it: escaped once.
  EXPECT_NE(lines[1].find("  out  int-phone  k-1     hello from kiv-link  " + payload),
            std::string::npos)
      << lines[1];

  const ToolResult all = run_tool(with_session({"history", "--all", "--json"}));
  ASSERT_EQ(all.code(), 0) << all.err;
  const auto docs = documents(all.out);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].at("endpoint"), "star-1");
  EXPECT_EQ(docs[0].at("body"), "hello from kiv-link");
  EXPECT_EQ(docs[0].at("from"), "int-phone");
  EXPECT_EQ(docs[0].at("json"), nlohmann::json::parse(payload));
}

TEST_F(AgainstHost, TriggeredEventIsDrainedOnce) {
  paired();
  trigger_event();
  // The stub notices the trigger within its poll; drain until it is spooled.
  std::vector<nlohmann::json> events;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int attempt = 0; attempt < 300 && events.empty(); ++attempt) {
    const ToolResult drained = run_tool(with_session({"drain", "--json"}));
    ASSERT_EQ(drained.code(), 0) << drained.err;
    events = documents(drained.out);
    if (events.empty() && std::chrono::steady_clock::now() >= deadline) break;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("msg_id"), "in-1");
  EXPECT_EQ(events[0].at("from"), "agent-a");
  EXPECT_EQ(events[0].at("kind"), "msg");
  EXPECT_EQ(events[0].at("body"), "ping from subnet");

  const ToolResult again = run_tool(with_session({"drain"}));
  EXPECT_EQ(again.code(), 0) << again.err;
  EXPECT_EQ(again.out, "no events\n");
}

TEST_F(AgainstHost, WatchPrintsEventsAsTheyCome) {
  paired();
  BackgroundTool watch(with_session({"watch", "--json"}));
  trigger_event();
  const auto line = wait_for_line(watch.lines(), "ping from subnet");
  ASSERT_TRUE(line);
  auto event = devlink::json::read_value(*line);
  ASSERT_TRUE(event) << *line;
  EXPECT_EQ(event->at("msg_id"), "in-1");
}

TEST_F(AgainstHost, FollowPrintsEachDeltaApplied) {
  paired();
  BackgroundTool follow(with_session({"follow", "star-1", "--json"}));
  // The stub's two deltas take an empty copy to version 2 with seqs 1, 2, 3.
  const auto first = wait_for_line(follow.lines(), R"("version":)");
  ASSERT_TRUE(first);
  const auto second = wait_for_line(follow.lines(), R"("version":)");
  ASSERT_TRUE(second);
  auto last = devlink::json::read_value(*second);
  ASSERT_TRUE(last) << *second;
  EXPECT_EQ(last->at("version"), 2);
  EXPECT_EQ(last->at("seqs"), nlohmann::json({1, 2, 3}));
  EXPECT_EQ(last->at("resynced"), false);
  EXPECT_TRUE(last->at("delta").is_object());  // the delta's value, as snapshot gives its own
}

// follow and watch run until Ctrl-C, which ends them quietly with status 0
// and closes the link in order: the host sees "bye" (and, for follow, the
// follow stopped by the peer).
struct CtrlCCase {
  const char* name;
  std::vector<std::string> args;
  bool needs_event;       // prints nothing until an event comes
  std::string running;    // a part of the line printed once it runs
  std::string host_busy;  // a part of the host's line for the command's request
  // Parts of the host's lines after Ctrl-C (the earlier lines, those of
  // pairing among them, are read past with `host_busy`).
  std::vector<std::string> host_saw;
  // Parts of the host's lines when it stops under the command instead.
  std::vector<std::string> host_saw_stopping;
  friend void PrintTo(const CtrlCCase& c, std::ostream* os) { *os << c.name; }
};

class CtrlC : public AgainstHost, public ::testing::WithParamInterface<CtrlCCase> {
 protected:
  // Decided before a host is started for nothing.
  void SetUp() override {
    if (devlink::testing::under_wine()) {
      GTEST_SKIP() << "wine's programs share no console: a console control event cannot reach "
                      "the tool (sent on Windows itself, SIGINT on POSIX)";
    }
    AgainstHost::SetUp();
  }
};

TEST_P(CtrlC, EndsTheCommandAndClosesTheLinkInOrder) {
  const CtrlCCase& c = GetParam();
  paired();
  BackgroundTool tool(with_session(c.args));
  if (c.needs_event) trigger_event();
  ASSERT_TRUE(wait_for_line(tool.lines(), c.running));
  ASSERT_TRUE(wait_for_line(host_->lines, c.host_busy));

  if (const std::string not_sent = tool.interrupt(); !not_sent.empty()) GTEST_SKIP() << not_sent;
  const auto status = tool.wait();
  ASSERT_TRUE(status) << c.name << " did not end after Ctrl-C";
  EXPECT_TRUE(status->success()) << status->text();
  // Quietly: the abandoned wait's failure is not news.
  const auto err = tool.err_lines().receive_for(5s);
  EXPECT_EQ(err.status, check::LineReceiver::Status::Disconnected) << err.line;
  EXPECT_TRUE(wait_for_lines(host_->lines, c.host_saw));
}

// The commands that run until Ctrl-C.
const CtrlCCase kUntilCtrlC[] = {
    CtrlCCase{
        "follow",
        {"follow", "star-1", "--json"},
        false,
        R"("version":)",
        R"(following "star-1")",
        {R"(connection closed by peer: code 0 "bye")", R"(follow of "star-1" ended by the peer)"},
        {R"(follow of "star-1" ended by the host)"}},
    CtrlCCase{"watch",
              {"watch", "--json"},
              true,
              "ping from subnet",
              R"(handed 1 spooled event(s) to "int-phone")",
              {R"(connection closed by peer: code 0 "bye")"},
              {}},
};

INSTANTIATE_TEST_SUITE_P(Commands, CtrlC, ::testing::ValuesIn(kUntilCtrlC),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// The host stopping (SIGTERM: it closes its links and exits) under follow or
// watch: the tool says so in words and fails. POSIX only: the test stops the
// host by a signal.
class HostStops : public AgainstHost, public ::testing::WithParamInterface<CtrlCCase> {};

TEST_P(HostStops, EndsTheCommandSayingTheHostClosedTheLink) {
  const CtrlCCase& c = GetParam();
  paired();
  BackgroundTool tool(with_session(c.args));
  if (c.needs_event) trigger_event();
  ASSERT_TRUE(wait_for_line(tool.lines(), c.running));
  ASSERT_TRUE(wait_for_line(host_->lines, c.host_busy));

  ASSERT_EQ(::kill(host_->guard.pid(), SIGTERM), 0);
  const auto status = tool.wait();
  ASSERT_TRUE(status) << c.name << " did not end after the host stopped";
  EXPECT_EQ(status->code, 1) << status->text();
  std::vector<std::string> err;
  for (int i = 0; i < 20; ++i) {
    auto got = tool.err_lines().receive_for(5s);
    if (got.status != check::LineReceiver::Status::Line) break;
    err.push_back(got.line);
  }
  EXPECT_EQ(err, std::vector<std::string>{"the host closed the link"});
  EXPECT_TRUE(wait_for_lines(host_->lines, c.host_saw_stopping));
}

INSTANTIATE_TEST_SUITE_P(Commands, HostStops, ::testing::ValuesIn(kUntilCtrlC),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// Every answer in --json is one JSON object a line.
struct JsonCase {
  const char* name;
  std::vector<std::string> args;
  std::size_t documents;
  friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

class JsonOutput : public AgainstHost, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(JsonOutput, IsOneObjectALine) {
  paired();
  // Something in the history first.
  ASSERT_EQ(run_tool(with_session({"send", "star-1", "caf\xC3\xA9\x7F", "--from", "t\x1B"})).code(),
            0);
  std::vector<std::string> args = GetParam().args;
  args.push_back("--json");
  const ToolResult ran = run_tool(with_session(args));
  ASSERT_EQ(ran.code(), 0) << ran.err;
  const auto docs = documents(ran.out);
  EXPECT_EQ(docs.size(), GetParam().documents) << ran.out;
  for (const auto& doc : docs) EXPECT_TRUE(doc.is_object());
  // ASCII only: nothing from the host reaches a terminal raw.
  for (const char c : ran.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, JsonOutput,
    ::testing::Values(JsonCase{"ping", {"ping"}, 1}, JsonCase{"list", {"list"}, 1},
                      JsonCase{"send", {"send", "star-1", "hi"}, 1},
                      JsonCase{"history", {"history", "star-1"}, 1},
                      JsonCase{"history_all", {"history", "--all", "--limit", "1"}, 1},
                      JsonCase{"snapshot", {"snapshot", "star-1"}, 1},
                      JsonCase{"snapshot_after", {"snapshot", "star-1", "--after", "1"}, 1},
                      JsonCase{"drain_empty", {"drain"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Failed requests and links: status 1 and the failure's exact text.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  // The whole standard error: "{session}" stands for the session file's name
  // as shown, "{any}" for any text.
  std::string err;
  void (*spoil)(const fs::path& session) = nullptr;  // done to the saved session first
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class Failure : public AgainstHost, public ::testing::WithParamInterface<FailureCase> {};

// Whether `text` is `pattern`, each "{any}" in it standing for any text.
bool matches(std::string_view text, std::string_view pattern) {
  constexpr std::string_view kAny = "{any}";
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const auto wild = pattern.find(kAny);
    const std::string_view part = pattern.substr(0, wild);
    if (wild == std::string_view::npos) {
      return text.size() >= at + part.size() && text.substr(text.size() - part.size()) == part &&
             (!first || text.size() == part.size());
    }
    const auto found = first ? (text.substr(0, part.size()) == part ? 0 : std::string_view::npos)
                             : text.find(part, at);
    if (found == std::string_view::npos) return false;
    at = found + part.size();
    pattern.remove_prefix(wild + kAny.size());
  }
}

TEST_P(Failure, ExitsWithOne) {
  paired();
  if (GetParam().spoil) GetParam().spoil(session());
  const ToolResult ran = run_tool(with_session(GetParam().args));
  EXPECT_EQ(ran.code(), 1);
  EXPECT_EQ(ran.out, "");
  std::string err = GetParam().err;
  for (auto at = err.find("{session}"); at != std::string::npos; at = err.find("{session}")) {
    err.replace(at, 9, shown(session().string()));
  }
  EXPECT_TRUE(matches(ran.err, err)) << ran.err << "\ndoes not match\n" << err;
}

// A session whose token the host never issued (a host that lost its state).
void forge_token(const fs::path& session) {
  std::ifstream in(session, std::ios::binary);
  auto doc = nlohmann::json::parse(in);
  doc["token"] = "not-issued";
  write_file(session, doc.dump());
}

const std::string kMovedHint =
    "the host may have moved: pair again, or set DEVLINK_LOOKUP to find it by its identifier\n";

// The saved host address, changed by `change`.
void change_address(const fs::path& session, void (*change)(nlohmann::json& addr)) {
  std::ifstream in(session, std::ios::binary);
  auto doc = nlohmann::json::parse(in);
  change(doc["addr"]);
  write_file(session, doc.dump());
}

// The host's port, answered by another identity than the saved one.
void expect_another_key(const fs::path& session) {
  change_address(session, [](nlohmann::json& addr) {
    std::string id = addr["id"];
    id[0] = id[0] == '0' ? '1' : '0';
    addr["id"] = id;
  });
}

// A port nothing listens on (UDP's discard port).
[[maybe_unused]] void expect_the_discard_port(const fs::path& session) {
  change_address(session, [](nlohmann::json& addr) {
    addr["addrs"] = nlohmann::json::array({"127.0.0.1:9"});
  });
}

// Others may read the session file (POSIX modes; on Windows the tool
// judges no mode).
[[maybe_unused]] void share_session(const fs::path& session) {
  fs::permissions(session, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
}

const FailureCase kFailureCases[] = {
    FailureCase{"unknown_endpoint",
                {"snapshot", "nope"},
                "digest-snapshot: stub-kiv: unknown endpoint \"nope\"\n"},
    FailureCase{"send_to_unknown_endpoint",
                {"send", "nope", "hi"},
                "send: stub-kiv: unknown endpoint \"nope\"\n"},
    FailureCase{"follow_unknown_endpoint",
                {"follow", "nope"},
                "digest-follow: stub-kiv: unknown endpoint \"nope\"\n"},
    FailureCase{"token_no_longer_issued",
                {"ping"},
                "unauthorized\nthe host no longer knows this session's token: the session is no "
                "longer paired; pair again (kiv-link pair --help)\n",
                forge_token},
#ifndef _WIN32
    FailureCase{"session_readable_by_others",
                {"ping"},
                "the session {session} holds the token but others may access it (mode 0644); "
                "make it yours alone: chmod 600 {session}\n",
                share_session},
#endif
    FailureCase{"another_key_answers_where_the_host_was",
                {"ping"},
                "dial host: server key mismatch: got {any} expected {any}\n" + kMovedHint,
                expect_another_key},
#ifdef __linux__
    // The kernel tells of the closed port at once (ICMP port unreachable).
    FailureCase{
        "nothing_listens_where_the_host_was",
        {"ping"},
        "dial host: connection refused by 127.0.0.1:9 (nothing listens there)\n" + kMovedHint,
        expect_the_discard_port},
#endif
};

INSTANTIATE_TEST_SUITE_P(Requests, Failure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgainstHost, TokenTheHostNeverIssuedFailsWithUnauthorized) {
  devlink::proto::QrPayload forged = payload_;
  forged.token = "not-issued";
  const ToolResult paired = run_tool(with_session({"pair", devlink::proto::encode(forged), "--addr",
                                                   record_.to_json(), "--device", "int-phone"}));
  EXPECT_EQ(paired.code(), 1);
  EXPECT_EQ(paired.err,
            "unauthorized\nthe host does not know this payload's token: pair with the payload "
            "`kiv-mobile-host pair-code` prints now\n");
  EXPECT_FALSE(fs::exists(session()));
}

TEST_F(AgainstHost, HostThatIsGoneFailsWithinTheTimeout) {
  paired();
  host_.reset();  // kills the host
  const ToolResult ran = run_tool(with_session({"--timeout", "0.5", "ping"}));
  EXPECT_EQ(ran.code(), 1);
  EXPECT_EQ(ran.err.rfind("dial host: ", 0), 0u) << ran.err;
}

TEST_F(AgainstHost, WithoutASessionNothingIsSent) {
  const ToolResult ran = run_tool(with_session({"ping"}));
  EXPECT_EQ(ran.code(), 1);
  EXPECT_EQ(ran.err,
            "no session at " + shown(session().string()) + ": pair first (kiv-link pair --help)\n");
}

#ifndef _WIN32
// Paired by the identifier alone (a lookup zone set, no --addr), the tool
// finds the host again after it restarted on another port. Linux only: the
// DNS server is a Knot DNS of the test's own.
TEST(ByIdentifier, PairedWithoutAnAddressTheToolFollowsTheHostToItsNextPort) {
  devlink::testing::DnsServer dns;
  DEVLINK_START_DNS_SERVER(dns);
  ScopedDir scratch(devlink::testing::per_test_path("kiv-link-lookup"));
  const std::string state = (scratch.path() / "state").string();
  const auto payload = check::run_pair_code(KIV_MOBILE_HOST_PATH, state);
  const std::string server = devlink::p2p::format_socket_address(dns.address());
  const std::string resolving = "zone=" + dns.zone() + " server=" + server;
  // The host publishes (its environment is this process's); the tool only asks.
  const devlink::testing::ScopedEnv publishing(
      std::string(devlink::p2p::kLookupEnv),
      (resolving + " update=" + server + " key=" + dns.key_setting()).c_str());
  const Env tool_env{{std::string(devlink::p2p::kLookupEnv), resolving}};

  std::optional<check::ServingHost> host;
  auto start_host = [&] {
    host.reset();
    host.emplace(
        check::start_serving_host(KIV_MOBILE_HOST_PATH, state, STUB_KIV_PATH, scratch.str()));
    return check::wait_for_beacon(host->lines);
  };
  const auto first = start_host();
  ASSERT_TRUE(wait_for_line(host->lines, "info: published ")) << "no publication logged";

  const std::vector<std::string> session = {"--session",
                                            (scratch.path() / "session.json").string()};
  auto with_session = [&](std::vector<std::string> args) {
    args.insert(args.begin(), session.begin(), session.end());
    return args;
  };
  const ToolResult paired =
      run_tool(with_session({"pair", devlink::proto::encode(payload), "--device", "int-phone"}), {},
               tool_env);
  ASSERT_EQ(paired.code(), 0) << paired.err;
  const ToolResult found = run_tool({"lookup", payload.node}, {}, tool_env);
  ASSERT_EQ(found.code(), 0) << found.err;
  EXPECT_EQ(lines_of(found.out).at(0), first.to_json());

  // The port is held by something else, so the restarted host (which would
  // come back on it) moves to another.
  host.reset();
  boost::asio::io_context io;
  boost::asio::ip::udp::socket holder(io, first.addrs.at(0));
  const auto second = start_host();
  ASSERT_NE(second.addrs, first.addrs);
  ASSERT_TRUE(wait_for_line(host->lines, "info: published ")) << "no publication logged";
  const ToolResult pong = run_tool(with_session({"ping"}), {}, tool_env);
  EXPECT_EQ(pong.code(), 0) << pong.err;
  // Without the zone the saved session names no address.
  const ToolResult lost = run_tool(with_session({"ping"}), {}, {{"DEVLINK_LOOKUP", ""}});
  EXPECT_EQ(lost.code(), 1);
  EXPECT_EQ(lost.err, "dial host: address record has no address\n");
}
#endif

}  // namespace
}  // namespace kiv_link_test
