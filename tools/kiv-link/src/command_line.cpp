/*
 * Turns the program's arguments into an Invocation, or into an exit status when help was shown or
 * the arguments were refused. Helper functions register the commands on one CLI11 app, binding
 * options to fields of the Invocation and giving each command a callback that records which one
 * was chosen. Validators refuse bad values while CLI11 parses, before the Invocation is handed on.
 * When parsing fails, the raw arguments are scanned again, so that a mistyped command is answered
 * with the list of commands instead of CLI11's own message.
 */
#include "command_line.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

#include "devlink/json/dom.hpp"
#include "devlink/utf8.hpp"
#include "printer.hpp"

namespace kiv_link {
namespace {

// Texts sent to the host must reach it unchanged; the link's encoder would
// replace ill-formed bytes.
const CLI::Validator kUtf8Text(
    [](std::string& text) -> std::string {
      // CLI11 takes an empty string from a validator as acceptance and any other text as the
      // reason for refusal.
      return devlink::utf8::is_valid(text) ? std::string() : "not valid UTF-8";
    },
    "");

const CLI::Validator kJsonValue(
    [](std::string& text) -> std::string {
      // Only whether the text parses matters here: the parsed value is dropped and the text stays
      // as typed.
      auto read = devlink::json::read_value(text);
      return read ? std::string() : "not one JSON value: " + read.error();
    },
    "");

const CLI::Validator kNotEmpty(
    [](std::string& text) -> std::string { return text.empty() ? "must not be empty" : ""; }, "");

// A count or a cursor: decimal digits only, so "-1" is refused instead of
// wrapping around, and a value beyond the type's range instead of being
// clamped to its largest.
template <class Unsigned>
CLI::Validator whole_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        Unsigned value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        // from_chars succeeds on a leading run of digits, so "12x" yields 12 and is caught only
        // because stop is not at the end. A value too large, such as 4294967296 for a 32-bit type,
        // is caught through error. The parsed value itself is discarded; CLI11 converts the text
        // again for the bound field.
        if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() ||
            stop != end) {
          return "not a whole number from 0 to " +
                 std::to_string(std::numeric_limits<Unsigned>::max());
        }
        return std::string();
      },
      "");
}

void add_pair(CLI::App& app, Invocation& in) {
  CLI::App* cmd = app.add_subcommand("pair", "Pair with a host and save the session");
  // The callback and the options hold references into `in`, so it must outlive the parse;
  // parse_command_line keeps both it and the app as locals.
  cmd->callback([&in] { in.command = Command::Pair; });
  auto* source = cmd->add_option_group("payload", "the host's pairing payload (one of)");
  source->add_option("PAYLOAD", in.payload, "the line `kiv-mobile-host pair-code` printed");
  source
      ->add_option("--payload-file", in.payload_file,
                   "a file holding that line; - reads standard input")
      ->type_name("FILE");
  // Exactly one of the group: giving both the payload and a file, or neither, is a parse error.
  source->require_option(1);
  cmd->add_option("--addr", in.addr,
                  "where the host is: the address record JSON after \"device link addr: \", "
                  "or IP:PORT ([IPv6]:PORT) of the node the payload names; without it the "
                  "host is looked up by its identifier in DEVLINK_LOOKUP's zone")
      ->type_name("ADDR");
  cmd->add_option("--device", in.device, "the device name to pair as")
      ->type_name("NAME")
      ->required()
      ->check(kNotEmpty)
      ->check(kUtf8Text);
}

void add_lookup(CLI::App& app, Invocation& in) {
  CLI::App* cmd = app.add_subcommand(
      "lookup", "Find a host's address record by its identifier (in DEVLINK_LOOKUP's zone)");
  cmd->callback([&in] { in.command = Command::Lookup; });
  // Only presence is required here; the 64-digit form is described in the help but not checked by
  // the parser.
  cmd->add_option("ID", in.node, "the host's identifier: 64 hexadecimal digits")->required();
}

void add_send(CLI::App& app, Invocation& in) {
  CLI::App* cmd = app.add_subcommand("send", "Send a message to an endpoint");
  cmd->callback([&in] { in.command = Command::Send; });
  cmd->add_option("TARGET", in.target, "the endpoint to send to")->required()->check(kUtf8Text);
  cmd->add_option("BODY", in.body, "the message text")->required()->check(kUtf8Text);
  // capture_default_str copies the field's present value into the help text, so the default must
  // already be in the Invocation when the option is registered.
  cmd->add_option("--payload", in.json_payload, "the message's JSON payload")
      ->type_name("JSON")
      ->check(kJsonValue)
      ->capture_default_str();
  cmd->add_option("--from", in.from, "the sender's name (default: the paired device)")
      ->type_name("NAME")
      ->check(kUtf8Text);
}

void add_history(CLI::App& app, Invocation& in) {
  CLI::App* cmd = app.add_subcommand("history", "Show an endpoint's message history");
  cmd->callback([&in] { in.command = Command::History; });
  auto* which = cmd->add_option_group("endpoint", "whose history (one of)");
  which->add_option("ENDPOINT", in.endpoint, "the endpoint")->check(kUtf8Text);
  which->add_flag("--all", in.all_endpoints, "every endpoint's history");
  // The name and --all exclude each other, and a bare `history` is refused rather than taken to
  // mean every endpoint.
  which->require_option(1);
  cmd->add_option("--limit", in.limit, "only the newest N lines of each (0: all)")
      ->type_name("N")
      ->check(whole_number<std::uint32_t>())
      ->capture_default_str();
}

void add_endpoint_command(CLI::App& app, Invocation& in, const char* name, const char* description,
                          Command command) {
  CLI::App* cmd = app.add_subcommand(name, description);
  // `command` is captured by value because the parameter is gone by the time CLI11 runs the
  // callback.
  cmd->callback([&in, command] { in.command = command; });
  cmd->add_option("ENDPOINT", in.endpoint, "the endpoint")->required()->check(kUtf8Text);
  // Snapshot alone gets --after; giving it to `follow` is an unknown option.
  if (command == Command::Snapshot) {
    cmd->add_option("--after", in.after, "continue from this sequence number")
        ->type_name("N")
        ->check(whole_number<std::uint64_t>());
  }
}

void add_plain(CLI::App& app, Invocation& in, const char* name, const char* description,
               Command command) {
  app.add_subcommand(name, description)->callback([&in, command] { in.command = command; });
}

// The word given as the command: the first argument that is neither an
// option of the tool's own nor the value of one. Nothing when there is none
// or an unknown option comes first (CLI11's message says what is wrong then).
std::optional<std::string> command_word(const CLI::App& app, const std::vector<std::string>& args) {
  // Starts at 1 to pass over the program's own name; an empty argument list falls straight through
  // to the end.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // What follows the separator counts as the word even if it begins with a dash.
    if (arg == "--") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (arg.empty() || arg.front() != '-') return arg;
    const auto equals = arg.find('=');
    // Looks among the app's own options only, not those of its commands, so `--limit 5 history`
    // ends the search here. For "--timeout=5" the part before the equals sign is looked up.
    const CLI::Option* option = app.get_option_no_throw(arg.substr(0, equals));
    if (option == nullptr) return std::nullopt;
    // In `--timeout 5 pnig` this steps over the 5, so that pnig is found as the word. A flag such
    // as --json expects no value, and "--timeout=5" carries its own, so neither skips anything.
    if (equals == std::string::npos && option->get_expected_min() > 0) ++i;  // its value
  }
  return std::nullopt;
}

// "unknown command 'pnig'" and the commands there are, when the command word
// names none of them.
bool refused_unknown_command(const CLI::App& app, const std::vector<std::string>& args) {
  const auto word = command_word(app, args);
  if (!word) return false;
  // Given a filter, get_subcommands searches all registered commands; without an argument it would
  // return only those already parsed.
  const auto named =
      app.get_subcommands([&word](const CLI::App* command) { return command->check_name(*word); });
  // The command exists, so the error lies elsewhere, such as in a missing option, and the caller
  // prints CLI11's message.
  if (!named.empty()) return false;
  std::string commands;
  for (const CLI::App* command : app.get_subcommands({})) {
    // CLI11 stores option groups as subcommands without a name; one of those would leave a gap in
    // the list.
    if (command->get_name().empty()) continue;
    commands += (commands.empty() ? "" : ", ") + command->get_name();
  }
  print_error("unknown command '" + *word + "'; the commands are: " + commands);
  return true;
}

}  // namespace

// Registers everything, parses, then converts the timeout. A refusal has already been printed when
// the status is returned, and the partly filled Invocation is dropped.
Parsed parse_command_line(const std::vector<std::string>& args) {
  Invocation in;
  CLI::App app("A command-line phone: talks to a running kiv-mobile-host over the device link.",
               "kiv-link");
  app.require_subcommand(1);
  // The options below may also follow the command: `kiv-link ping --json`.
  app.fallthrough();
  app.add_flag("--json", in.json, "one JSON document a line on standard output");
  // Parsed as seconds into a local that must live until the parse is over; the Invocation gets
  // milliseconds at the end.
  double timeout_s = 10;
  app.add_option("--timeout", timeout_s,
                 "seconds each wait may take (follow and watch wait for news without limit)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  app.add_option("--session", in.session_file,
                 "the session file (default: kiv-link/session.json in the configuration folder)")
      ->type_name("FILE");

  // The commands are added after fallthrough() because CLI11 copies that setting into a subcommand
  // when it is created.
  add_pair(app, in);
  add_lookup(app, in);
  add_plain(app, in, "ping", "Check that the host answers", Command::Ping);
  add_plain(app, in, "list", "List the controlled program's endpoints", Command::List);
  add_send(app, in);
  add_history(app, in);
  add_endpoint_command(app, in, "snapshot", "Show an endpoint's digest", Command::Snapshot);
  add_endpoint_command(app, in, "follow", "Print an endpoint's digest deltas until Ctrl-C",
                       Command::Follow);
  add_plain(app, in, "drain", "Take the paired device's spooled events", Command::Drain);
  add_plain(app, in, "watch", "Drain repeatedly, printing events as they come, until Ctrl-C",
            Command::Watch);

  // CLI11 takes argv's form; a program started without even its own name
  // gets one.
  std::vector<const char*> argv;
  // The pointers borrow from the strings in `args`, which must stay unchanged during the parse.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  if (argv.empty()) argv.push_back("kiv-link");
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& help) {
    // Help requests derive from ParseError in CLI11, so they are caught before it; otherwise
    // asking for help would be reported as a bad command. exit() prints the help and returns the
    // status.
    return static_cast<ExitStatus>(app.exit(help));
  } catch (const CLI::CallForAllHelp& help) {
    return static_cast<ExitStatus>(app.exit(help));
  } catch (const CLI::ParseError& error) {
    if (refused_unknown_command(app, args)) {
      print_error("Run with --help for more information.");
      return kBadCommand;
    }
    // The message may quote the arguments: shown escaped, line by line.
    std::string_view rest = error.what();
    // "a\nb" is printed as two errors, a and b; a line feed at the very end adds no empty line.
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      print_error(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    print_error("Run with --help for more information.");
    return kBadCommand;
  }
  // 2.5 becomes 2500 ms, and the smallest accepted value, 0.001, becomes 1 ms. Rounding keeps a
  // product that lands just below a whole number from losing a millisecond.
  in.timeout = std::chrono::milliseconds(std::llround(timeout_s * 1000));
  return in;
}

}  // namespace kiv_link
