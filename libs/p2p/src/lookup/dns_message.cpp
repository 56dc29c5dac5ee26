#include "dns_message.hpp"

#include <algorithm>
#include <array>

namespace devlink::p2p::detail::dns {
namespace {

// Compression pointers followed in one name at most. Each must go back
// before the previous one's target, which already rules out loops; this
// bounds the work on a long chain of pointers to pointers.
constexpr int kMaxPointers = 64;
// Fixed fields after a question's name (type, class) and an RR's name
// (type, class, TTL, RDLENGTH); the shortest name is the root's one byte.
constexpr std::size_t kQuestionFixed = 4;
constexpr std::size_t kRecordFixed = 10;
constexpr std::uint16_t kFlagRd = 0x0100;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool name_character(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
std::string_view without_trailing_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

void put_header(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint16_t flags,
                std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  put16(out, id);
  put16(out, flags);
  put16(out, qd);
  put16(out, an);
  put16(out, ns);
  put16(out, ar);
}

Built fail(BuildError e) {
  return Built{std::nullopt, e};
}

// Reads the possibly compressed name at `at` into `text` and moves `at`
// past it (past its first pointer, when it has one).
std::optional<ParseError> read_name(std::span<const std::uint8_t> m, std::size_t& at,
                                    std::string& text) {
  text.clear();
  std::size_t pos = at;
  std::size_t segment = at;  // where the labels being read started
  std::size_t wire = 1;      // the root's length byte
  int pointers = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= m.size()) return ParseError::name_past_end;
    const std::uint8_t length = m[pos];
    if ((length & 0xC0) == 0xC0) {
      if (m.size() - pos < 2) return ParseError::name_past_end;
      const std::size_t target = be16(&m[pos]) & 0x3FFF;
      if (target >= segment) return ParseError::forward_pointer;
      if (++pointers > kMaxPointers) return ParseError::too_many_pointers;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = segment = target;
      continue;
    }
    if ((length & 0xC0) != 0) return ParseError::bad_label_type;
    if (length == 0) break;
    wire += 1 + length;
    if (wire > kMaxNameWire) return ParseError::name_too_long;
    if (m.size() - pos - 1 < length) return ParseError::name_past_end;
    if (!text.empty()) text.push_back('.');
    for (std::size_t i = pos + 1; i <= pos + length; ++i) {
      const std::uint8_t c = m[i];
      if (name_character(c)) {
        text.push_back(static_cast<char>(c));
      } else {
        const char escaped[] = {'\\', static_cast<char>('0' + c / 100),
                                static_cast<char>('0' + c / 10 % 10),
                                static_cast<char>('0' + c % 10)};
        text.append(escaped, sizeof escaped);
      }
    }
    pos += 1 + length;
  }
  if (!jumped) at = pos + 1;
  return std::nullopt;
}

std::optional<ParseError> read_records(std::span<const std::uint8_t> m, std::size_t& at,
                                       std::size_t count, std::vector<Record>& out) {
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Record r;
    r.offset = at;
    if (auto e = read_name(m, at, r.owner)) return e;
    if (m.size() - at < kRecordFixed) return ParseError::record_past_end;
    r.type = be16(&m[at]);
    r.klass = be16(&m[at + 2]);
    r.ttl = be32(&m[at + 4]);
    const std::size_t length = be16(&m[at + 8]);
    at += kRecordFixed;
    if (m.size() - at < length) return ParseError::rdata_past_end;
    r.rdata = m.subspan(at, length);
    at += length;
    out.push_back(std::move(r));
  }
  return std::nullopt;
}

}  // namespace

std::string rcode_name(int rcode) {
  static constexpr std::array<std::string_view, 11> NAMES = {
      "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode >= 0 && static_cast<std::size_t>(rcode) < NAMES.size()) {
    return std::string(NAMES[static_cast<std::size_t>(rcode)]);
  }
  return "RCODE " + std::to_string(rcode);
}

bool equal_names(std::string_view a, std::string_view b) {
  a = without_trailing_dot(a);
  b = without_trailing_dot(b);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return fold(x) == fold(y); });
}

std::vector<std::uint8_t> name_to_wire(std::string_view name, bool lowercase) {
  name = without_trailing_dot(name);
  if (name.empty()) return {};
  std::vector<std::uint8_t> out;
  out.reserve(name.size() + 2);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel) return {};
    out.push_back(static_cast<std::uint8_t>(label.size()));
    for (const char c : label) {
      if (!name_character(static_cast<std::uint8_t>(c))) return {};
      out.push_back(static_cast<std::uint8_t>(lowercase ? fold(c) : c));
    }
    if (dot == name.size()) break;
    start = dot + 1;
  }
  out.push_back(0);
  if (out.size() > kMaxNameWire) return {};
  return out;
}

std::string_view describe(BuildError error) {
  switch (error) {
    case BuildError::bad_name:
      return "not a name of letters, digits, '-' and '_' in labels of 1-63 bytes, 255 in all";
    case BuildError::owner_outside_zone:
      return "owner not below the zone";
    case BuildError::no_strings:
      return "no character-string";
    case BuildError::string_too_long:
      return "character-string over 255 bytes";
    case BuildError::rdata_too_long:
      return "record data over 65535 bytes";
    case BuildError::message_too_long:
      return "message over 65535 bytes";
  }
  return "unknown build error";
}

Built build_txt_query(std::uint16_t id, std::string_view name, std::uint16_t edns_udp_size) {
  const auto qname = name_to_wire(name);
  if (qname.empty()) return fail(BuildError::bad_name);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + qname.size() + kQuestionFixed + 1 + kRecordFixed);
  put_header(out, id, kFlagRd, 1, 0, 0, edns_udp_size != 0 ? 1 : 0);
  append(out, qname);
  put16(out, type::kTxt);
  put16(out, klass::kInternet);
  if (edns_udp_size != 0) {
    // OPT: root owner; its class is the payload size; its TTL carries the
    // extended rcode, version 0 and flags (DO clear); no options.
    out.push_back(0);
    put16(out, type::kOpt);
    put16(out, edns_udp_size);
    put32(out, 0);
    put16(out, 0);
  }
  return Built{std::move(out), BuildError::bad_name};
}

Built build_txt_update(std::uint16_t id, std::string_view zone, std::string_view owner,
                       std::span<const std::string> strings, std::uint32_t ttl) {
  const auto zone_wire = name_to_wire(zone);
  const auto owner_wire = name_to_wire(owner);
  if (zone_wire.empty() || owner_wire.empty()) return fail(BuildError::bad_name);
  // Below the zone: the owner's wire form ends with the zone's at a label
  // boundary and is longer. Labels hold no dots, so comparing the texts'
  // tails after a '.' is the same test.
  const std::string_view z = without_trailing_dot(zone);
  const std::string_view o = without_trailing_dot(owner);
  if (o.size() <= z.size() + 1 || o[o.size() - z.size() - 1] != '.' ||
      !equal_names(o.substr(o.size() - z.size()), z)) {
    return fail(BuildError::owner_outside_zone);
  }
  if (strings.empty()) return fail(BuildError::no_strings);
  std::size_t rdata_size = 0;
  for (const std::string& s : strings) {
    if (s.size() > kMaxCharacterString) return fail(BuildError::string_too_long);
    rdata_size += 1 + s.size();
    if (rdata_size > 0xFFFF) return fail(BuildError::rdata_too_long);
  }
  const std::size_t total = kHeaderSize + zone_wire.size() + kQuestionFixed +
                            2 * (owner_wire.size() + kRecordFixed) + rdata_size;
  if (total > kMaxMessage) return fail(BuildError::message_too_long);

  std::vector<std::uint8_t> out;
  out.reserve(total);
  // Zone count 1, prerequisites 0, updates 2, additional 0.
  put_header(out, id, static_cast<std::uint16_t>(opcode::kUpdate << 11), 1, 0, 2, 0);
  append(out, zone_wire);
  put16(out, type::kSoa);
  put16(out, klass::kInternet);
  // Delete the RRset: class ANY, TTL 0, no data.
  append(out, owner_wire);
  put16(out, type::kTxt);
  put16(out, klass::kAny);
  put32(out, 0);
  put16(out, 0);
  // Add the one RR.
  append(out, owner_wire);
  put16(out, type::kTxt);
  put16(out, klass::kInternet);
  put32(out, ttl);
  put16(out, static_cast<std::uint32_t>(rdata_size));
  for (const std::string& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return Built{std::move(out), BuildError::bad_name};
}

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::short_header:
      return "shorter than a DNS header";
    case ParseError::too_long:
      return "longer than 65535 bytes";
    case ParseError::counts_too_large:
      return "section counts beyond the message";
    case ParseError::name_past_end:
      return "name runs past the end";
    case ParseError::bad_label_type:
      return "unknown label type";
    case ParseError::forward_pointer:
      return "compression pointer not backwards";
    case ParseError::too_many_pointers:
      return "too many compression pointers";
    case ParseError::name_too_long:
      return "name over 255 bytes";
    case ParseError::record_past_end:
      return "record runs past the end";
    case ParseError::rdata_past_end:
      return "record data run past the end";
    case ParseError::trailing_bytes:
      return "bytes after the last record";
  }
  return "unknown parse error";
}

Parsed parse_message(std::span<const std::uint8_t> m) {
  const auto fail = [](ParseError e) { return Parsed{std::nullopt, e}; };
  if (m.size() < kHeaderSize) return fail(ParseError::short_header);
  if (m.size() > kMaxMessage) return fail(ParseError::too_long);
  Message msg;
  const std::uint16_t flags = be16(&m[2]);
  msg.header = Header{.id = be16(&m[0]),
                      .qr = (flags & 0x8000) != 0,
                      .opcode = static_cast<std::uint8_t>((flags >> 11) & 0xF),
                      .aa = (flags & 0x0400) != 0,
                      .tc = (flags & 0x0200) != 0,
                      .rd = (flags & 0x0100) != 0,
                      .ra = (flags & 0x0080) != 0,
                      .rcode = static_cast<std::uint8_t>(flags & 0xF)};
  const std::size_t qd = be16(&m[4]);
  const std::size_t an = be16(&m[6]);
  const std::size_t ns = be16(&m[8]);
  const std::size_t ar = be16(&m[10]);
  // Each entry takes at least its shortest form: checking that up front
  // bounds what is reserved below by the message's size.
  if (qd * (1 + kQuestionFixed) + (an + ns + ar) * (1 + kRecordFixed) > m.size() - kHeaderSize) {
    return fail(ParseError::counts_too_large);
  }
  std::size_t at = kHeaderSize;
  msg.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    if (auto e = read_name(m, at, q.name)) return fail(*e);
    if (m.size() - at < kQuestionFixed) return fail(ParseError::record_past_end);
    q.type = be16(&m[at]);
    q.klass = be16(&m[at + 2]);
    at += kQuestionFixed;
    msg.questions.push_back(std::move(q));
  }
  for (auto [count, section] : {std::pair{an, &msg.answers}, std::pair{ns, &msg.authority},
                                std::pair{ar, &msg.additional}}) {
    if (auto e = read_records(m, at, count, *section)) return fail(*e);
  }
  if (at != m.size()) return fail(ParseError::trailing_bytes);
  return Parsed{std::move(msg), ParseError::short_header};
}

std::optional<std::vector<std::string_view>> parse_txt_strings(
    std::span<const std::uint8_t> rdata) {
  if (rdata.empty()) return std::nullopt;
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < rdata.size();) {
    const std::size_t length = rdata[at];
    if (rdata.size() - at - 1 < length) return std::nullopt;
    out.emplace_back(reinterpret_cast<const char*>(rdata.data()) + at + 1, length);
    at += 1 + length;
  }
  return out;
}

}  // namespace devlink::p2p::detail::dns
