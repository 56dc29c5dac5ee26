#pragma once
// DNS messages as address lookup uses them: a TXT query, an UPDATE that
// replaces one TXT RR, and a strict parser for what comes back. No I/O and
// no state.
//
// Names are text: labels joined by dots, no trailing dot (one is accepted on
// input), the root is "". Names given to the builders come from
// configuration and may hold only letters, digits, '-' and '_' in labels of
// 1..63 bytes, at most 255 bytes on the wire, so no byte can be smuggled into
// a message. Names read from a message keep those characters and show every
// other byte, '.' and '\' included, as "\DDD" (its decimal value), so the
// text is printable ASCII, a dot always separates labels, and such a name
// never equals one a builder accepts.
//
// A parsed message's record data are views into the bytes it was parsed
// from: they must outlive the Message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devlink::p2p::detail::dns {

namespace type {
inline constexpr std::uint16_t kSoa = 6;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kOpt = 41;
inline constexpr std::uint16_t kTsig = 250;
}  // namespace type

namespace klass {
// IN; the name is a macro on Windows.
inline constexpr std::uint16_t kInternet = 1;
inline constexpr std::uint16_t kNone = 254;
inline constexpr std::uint16_t kAny = 255;
}  // namespace klass

namespace opcode {
inline constexpr std::uint8_t kQuery = 0;
inline constexpr std::uint8_t kUpdate = 5;
}  // namespace opcode

namespace rcode {
// NOERROR; the name is a macro on Windows.
inline constexpr std::uint8_t OK = 0;
inline constexpr std::uint8_t kFormerr = 1;
inline constexpr std::uint8_t kServfail = 2;
inline constexpr std::uint8_t kNxdomain = 3;
inline constexpr std::uint8_t kNotimp = 4;
inline constexpr std::uint8_t kRefused = 5;
inline constexpr std::uint8_t kYxdomain = 6;
inline constexpr std::uint8_t kYxrrset = 7;
inline constexpr std::uint8_t kNxrrset = 8;
inline constexpr std::uint8_t kNotauth = 9;
inline constexpr std::uint8_t kNotzone = 10;
}  // namespace rcode

// "NOERROR", "NXDOMAIN", ...; "RCODE <n>" for other values.
std::string rcode_name(int rcode);

inline constexpr std::size_t kHeaderSize = 12;
// The most a message may hold: what TCP's 2-byte length prefix can count.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxCharacterString = 255;

// Case-insensitive (ASCII) comparison of two names; a trailing dot on
// either is ignored.
bool equal_names(std::string_view a, std::string_view b);

// A name as a builder accepts it, in uncompressed wire form; empty when the
// name is not one (see above; the root is not accepted either). With
// `lowercase`, letters are folded (the canonical form TSIG hashes).
std::vector<std::uint8_t> name_to_wire(std::string_view name, bool lowercase = false);

enum class BuildError {
  bad_name,            // a name the builders do not accept
  owner_outside_zone,  // the UPDATE's owner is not below its zone
  no_strings,          // a TXT RR holds at least one character-string
  string_too_long,     // a character-string over 255 bytes
  rdata_too_long,      // the TXT RR's data over 65535 bytes
  message_too_long,    // the message over kMaxMessage bytes
};
std::string_view describe(BuildError error);

struct Built {
  std::optional<std::vector<std::uint8_t>> bytes;
  BuildError error = BuildError::bad_name;  // meaningful when bytes is empty
};

// A recursive query (RD=1) for the TXT RRs of `name`, class IN. With
// `edns_udp_size` != 0 an OPT RR offers that UDP payload size (DNSSEC OK
// clear, no options).
Built build_txt_query(std::uint16_t id, std::string_view name, std::uint16_t edns_udp_size);

// An UPDATE of `zone` that deletes the TXT RRset at `owner` (which must be
// below the zone) and adds one TXT RR holding `strings` in order. No
// prerequisites: the new RR replaces whatever was there.
Built build_txt_update(std::uint16_t id, std::string_view zone, std::string_view owner,
                       std::span<const std::string> strings, std::uint32_t ttl);

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  std::uint8_t rcode = 0;  // the header's 4 bits (no EDNS extension)
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct Record {
  std::string owner;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::span<const std::uint8_t> rdata;  // a view into the message, not decompressed
  std::size_t offset = 0;               // where the RR (its owner name) starts
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
};

enum class ParseError {
  short_header,      // fewer than 12 bytes
  too_long,          // more than kMaxMessage bytes
  counts_too_large,  // the section counts need more bytes than there are
  name_past_end,     // a name runs past the end of the message
  bad_label_type,    // a label type other than length or pointer
  forward_pointer,   // a compression pointer not before the name it continues
  too_many_pointers,
  name_too_long,    // over 255 bytes once decompressed
  record_past_end,  // a question's or RR's fixed fields run past the end
  rdata_past_end,   // RDLENGTH runs past the end
  trailing_bytes,   // bytes after the last RR
};
std::string_view describe(ParseError error);

struct Parsed {
  std::optional<Message> message;
  ParseError error = ParseError::short_header;  // meaningful when message is empty
};

// Strict: the bytes must be exactly one message, every count and length
// within them. Record data are not interpreted (see parse_txt_strings).
Parsed parse_message(std::span<const std::uint8_t> bytes);

// The character-strings of a TXT RR's data, as views into it; empty when a
// length runs past the data or there is no string at all.
std::optional<std::vector<std::string_view>> parse_txt_strings(std::span<const std::uint8_t> rdata);

}  // namespace devlink::p2p::detail::dns
