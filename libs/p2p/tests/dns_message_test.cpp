// The DNS codec: base32 labels, names as the builders accept them, the exact
// bytes of a query, the structure of an UPDATE, and the parser against
// well-formed and hostile messages.

#include "lookup/dns_message.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

#include "lookup/base32.hpp"

namespace devlink::p2p::detail::dns {
namespace {

using wire::Bytes;
using wire::bytes_of;
using wire::hex;
using wire::operator+;

// Checks the DNS code from its smallest unit outwards: base32 and endpoint labels, names in wire
// form, the TXT query and update builders, and finally the parser. A builder yields either bytes
// or a BuildError, and parse_message either a message or a ParseError, so the refusal tables check
// both that no result came back and which error did. The update test feeds the builder's output to
// the parser, so a fault in either can fail it. Expected messages are written as hex, grouped by
// field.
Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// ---- base32 ----

struct Base32Case {
  const char* name;
  Bytes bytes;
  std::string text;  // as coreutils' base32 writes it, lowercased, '=' removed
  // GoogleTest finds this by argument-dependent lookup and prints the row's name where it would
  // otherwise dump the contents.
  friend void PrintTo(const Base32Case& c, std::ostream* os) { *os << c.name; }
};

class Base32RoundTrip : public ::testing::TestWithParam<Base32Case> {};

// Encoding yields lowercase only, while decoding takes either case, so the text is decoded once as
// written and once in capitals.
TEST_P(Base32RoundTrip, EncodesAndDecodesInEitherCase) {
  const Base32Case& c = GetParam();
  EXPECT_EQ(base32_encode(c.bytes), c.text);
  EXPECT_EQ(base32_decode(c.text), c.bytes);
  std::string upper = c.text;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(base32_decode(upper), c.bytes);
}

// Each character carries 5 bits, the last one padded with zeros. "f" is 01100110: 01100 is 12,
// 'm', and the remaining 110 becomes 11000, 24, 'y'. Five bytes fill eight characters exactly, so
// the "five" row has nothing left over.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base32RoundTrip,
    ::testing::Values(
        // RFC 4648's vectors, every length of a final group.
        Base32Case{"empty", {}, ""}, Base32Case{"f", text_bytes("f"), "my"},
        Base32Case{"fo", text_bytes("fo"), "mzxq"}, Base32Case{"foo", text_bytes("foo"), "mzxw6"},
        Base32Case{"foob", text_bytes("foob"), "mzxw6yq"},
        Base32Case{"fooba", text_bytes("fooba"), "mzxw6ytb"},
        Base32Case{"foobar", text_bytes("foobar"), "mzxw6ytboi"},
        // Checked with `xxd -r -p | base32 -w0 | tr -d = | tr A-Z a-z`.
        Base32Case{"zero", hex("00"), "aa"}, Base32Case{"ff", hex("ff"), "74"},
        Base32Case{"five", hex("0001020304"), "aaaqeaye"},
        Base32Case{"id", hex("8f3a2c11d0e9b7a6554433221100ffeeddccbbaa99887766554433221100aa55"),
                   "r45cyeoq5g32mvkegmrbcah753o4zo5ktgehozsviqzseeiavjkq"}),
    [](const auto& info) { return std::string(info.param.name); });

// Apart from case, a byte string has exactly one accepted spelling. "my" decodes to "f" because
// its two spare bits are zero; "mz" holds the same byte with spare bits 01 and is refused, not
// rounded down.
TEST(Base32, RefusesWhatNoByteStringEncodesTo) {
  // The list type is spelled out because the elements mix literals and a string_view, from which
  // no common type would be deduced. The last one gives its length to keep the NUL inside.
  for (const std::string_view text : std::initializer_list<std::string_view>{
           "my======",  // padding
           "my==",
           "m",  // lengths 1, 3 and 6 (mod 8) hold no whole byte
           "mzx",      "mzxw6y", "aaaaaaaab",
           "mz",       // 'z' leaves bits set after the byte
           "mzxr",     // 4 bits left over, the last one set
           "mzxw7",    // 1 bit left over, set
           "mzxw6yr",  // 3 bits left over, set
           "aa0a",     // not in the alphabet
           "aa1a",     "aa8a",   "aa9a",       "aa-a",
           "aa a",     "aa=a",   "aa\xc3\xa9", std::string_view("aa\0a", 4),
       }) {
    // PrintToString makes NULs and other unprintable bytes visible in the failure output.
    EXPECT_FALSE(base32_decode(text)) << testing::PrintToString(text);
  }
}

TEST(EndpointLabel, IsTheIdInBase32) {
  const auto bytes = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  std::array<std::uint8_t, EndpointId::kSize> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  const EndpointId id(raw);
  const std::string label = endpoint_label(id);
  // 32 bytes are 256 bits, which take 52 characters of 5 bits: 51 full ones and a last one
  // carrying a single bit. That fits in one DNS label, whose limit is 63.
  EXPECT_EQ(label, "aaisem2ekvthpcezvk54zxpo74abcirtirkwm54itgvlxtg5537q");
  EXPECT_EQ(label.size(), kEndpointLabelSize);
  EXPECT_EQ(endpoint_from_label(label), id);
  // DNS names compare without regard to case, so a label in capitals must give the same id.
  EXPECT_EQ(endpoint_from_label("AAISEM2EKVTHPCEZVK54ZXPO74ABCIRTIRKWM54ITGVLXTG5537Q"), id);

  // 32 bytes leave 4 bits in the last character: only one of the 16
  // characters sharing its first bit is the id's.
  std::string other = label;
  // 'q' is 10000 and 'r' is 10001: the id's last bit is the same, but a spare bit is set, so
  // accepting it would give one id two labels.
  other.back() = 'r';
  EXPECT_FALSE(endpoint_from_label(other));
  // The encoding of 31 or 33 bytes, and one character more or less.
  EXPECT_FALSE(endpoint_from_label(base32_encode(Bytes(31, 7))));
  // 31 bytes make 50 characters and 33 make 53. Both are well-formed base32, so it is the size
  // that rules them out.
  EXPECT_FALSE(endpoint_from_label(base32_encode(Bytes(33, 7))));
  EXPECT_FALSE(endpoint_from_label(label.substr(1)));
  EXPECT_FALSE(endpoint_from_label(label + "a"));
}

// ---- names ----

struct NameCase {
  const char* name;
  std::string text;
  // Empty can stand for a refusal because an accepted name ends in a zero byte and so is never
  // empty.
  Bytes wire;  // empty: refused
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, EncodeOrRefuse) {
  EXPECT_EQ(name_to_wire(GetParam().text), GetParam().wire);
}

// Joins labels of the given sizes with dots, all made of 'a': labels({2, 1}) is "aa.a".
std::string labels(std::initializer_list<std::size_t> sizes) {
  std::string out;
  for (const std::size_t size : sizes) {
    if (!out.empty()) out += '.';
    out += std::string(size, 'a');
  }
  return out;
}

// The wire form expected for labels() with the same sizes: a length byte before each label and a
// zero byte to end the name.
Bytes wire_of(std::initializer_list<std::size_t> sizes) {
  Bytes out;
  for (const std::size_t size : sizes) {
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), size, 'a');
  }
  out.push_back(0);
  return out;
}

// The limits are 63 bytes for a label and 255 for the whole wire form, counting length bytes and
// the final zero. Sizes 63, 63, 63, 61 give 64 + 64 + 64 + 62 + 1 = 255 and pass; 62 in the last
// place gives 256 and is refused. Case is kept and one trailing dot is dropped. Backslash escapes
// are not understood, so a name printed by the parser with an escape cannot be passed back in.
INSTANTIATE_TEST_SUITE_P(
    Texts, Names,
    ::testing::Values(
        NameCase{"plain", "Ab.nodes.test", hex("02 4162 05 6e6f646573 04 74657374 00")},
        NameCase{"trailing_dot", "nodes.test.", hex("05 6e6f646573 04 74657374 00")},
        NameCase{"underscore_hyphen", "_a-1.b", hex("04 5f612d31 01 62 00")},
        NameCase{"label_63", labels({63}), wire_of({63})},
        NameCase{"wire_255", labels({63, 63, 63, 61}), wire_of({63, 63, 63, 61})},
        NameCase{"empty", "", {}}, NameCase{"root", ".", {}},
        NameCase{"label_64", labels({64}), {}}, NameCase{"wire_256", labels({63, 63, 63, 62}), {}},
        NameCase{"empty_label", "a..b", {}}, NameCase{"leading_dot", ".a", {}},
        NameCase{"two_trailing_dots", "a..", {}}, NameCase{"space", "a b", {}},
        NameCase{"escape", "a\\.b", {}}, NameCase{"star", "*.a", {}}, NameCase{"slash", "a/b", {}},
        NameCase{"non_ascii", "caf\xc3\xa9", {}}, NameCase{"nul", std::string("a\0b", 3), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Names, CompareIgnoringCaseAndTrailingDot) {
  EXPECT_TRUE(equal_names("Host.Nodes.TEST", "host.nodes.test."));
  // The parser prints the root name as an empty string, so it has to match the written form ".".
  EXPECT_TRUE(equal_names("", "."));
  EXPECT_FALSE(equal_names("host.nodes.test", "host.nodes.tes"));
  // The first is two labels, the second one label containing a dot. Treating them as equal would
  // let a record for one name answer for the other.
  EXPECT_FALSE(equal_names("a.b", "a\\046b"));  // a parsed name whose label holds a dot
  EXPECT_FALSE(equal_names("a-b", "a\\045b"));  // '-' folds to nothing else
}

TEST(Rcodes, HaveTheirNames) {
  EXPECT_EQ(rcode_name(rcode::OK), "NOERROR");
  EXPECT_EQ(rcode_name(rcode::kNxdomain), "NXDOMAIN");
  EXPECT_EQ(rcode_name(rcode::kNotauth), "NOTAUTH");
  EXPECT_EQ(rcode_name(rcode::kNotzone), "NOTZONE");
  // Codes without a name still get a readable text, including a negative one, which must not be
  // used to index a table.
  EXPECT_EQ(rcode_name(11), "RCODE 11");
  EXPECT_EQ(rcode_name(-1), "RCODE -1");
}

// ---- builders ----

TEST(TxtQuery, ExactBytes) {
  const Built with_edns = build_txt_query(0x1234, "Abc.nodes.test.", 1232);
  ASSERT_TRUE(with_edns.bytes);
  // The OPT record has the root as owner (00) and type 41 (0029). Its class field carries the UDP
  // payload size, 1232 or 04d0, and the additional count in the header is 1 to match.
  EXPECT_EQ(*with_edns.bytes, hex("1234 0100 0001 0000 0000 0001"  // RD, one question, OPT
                                  "03 416263 05 6e6f646573 04 74657374 00 0010 0001"
                                  "00 0029 04d0 00000000 0000"));
  // A payload size of 0 leaves the OPT record out altogether, and the additional count drops to 0
  // with it.
  const Built without = build_txt_query(0xffff, "nodes.test", 0);
  ASSERT_TRUE(without.bytes);
  EXPECT_EQ(*without.bytes, hex("ffff 0100 0001 0000 0000 0000"
                                "05 6e6f646573 04 74657374 00 0010 0001"));
  const Built bad = build_txt_query(1, "a b.test", 1232);
  EXPECT_FALSE(bad.bytes);
  EXPECT_EQ(bad.error, BuildError::bad_name);
}

// An UPDATE reuses the four sections of a DNS message: the zone is in the question section and the
// changes are in the authority section, which is where the parsed message is searched for them.
TEST(TxtUpdate, DeletesTheRrsetThenAddsOneRr) {
  const std::vector<std::string> strings = {"v=1", "", std::string(255, 'j')};
  // The zone is spelled with capitals and a trailing dot, the owner without either, so the check
  // that the owner lies in the zone has to ignore both. The strings cover the shortest and longest
  // lengths one length byte can give, 0 and 255.
  const Built built = build_txt_update(0xabcd, "Nodes.Test.", "host.nodes.test", strings, 60);
  ASSERT_TRUE(built.bytes);
  const Bytes& b = *built.bytes;
  // Header: opcode UPDATE, zone 1, prerequisites 0, updates 2, additional 0.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + kHeaderSize), hex("abcd 2800 0001 0000 0002 0000"));

  // Record data points into the parsed buffer instead of being copied, so built has to outlive
  // everything read from the message.
  const Parsed parsed = parse_message(b);
  ASSERT_TRUE(parsed.message) << describe(parsed.error);
  const Message& m = *parsed.message;
  EXPECT_EQ(m.header.opcode, opcode::kUpdate);
  EXPECT_FALSE(m.header.qr);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "Nodes.Test");
  EXPECT_EQ(m.questions[0].type, type::kSoa);
  EXPECT_EQ(m.questions[0].klass, klass::kInternet);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_TRUE(m.additional.empty());
  // The order of the two is part of the contract: a server applies updates in sequence, so a
  // deletion placed second would remove the record just added.
  ASSERT_EQ(m.authority.size(), 2u);

  const Record& del = m.authority[0];
  EXPECT_EQ(del.owner, "host.nodes.test");
  EXPECT_EQ(del.type, type::kTxt);
  // Class ANY with TTL 0 and no data is how an UPDATE deletes a whole RRset. The type is still
  // TXT, so records of other types at this name are left alone.
  EXPECT_EQ(del.klass, klass::kAny);
  EXPECT_EQ(del.ttl, 0u);
  EXPECT_TRUE(del.rdata.empty());

  const Record& add = m.authority[1];
  EXPECT_EQ(add.owner, "host.nodes.test");
  EXPECT_EQ(add.type, type::kTxt);
  EXPECT_EQ(add.klass, klass::kInternet);
  EXPECT_EQ(add.ttl, 60u);
  // Each string is preceded by its length: 03 and "v=1", a bare 00 for the empty string, then ff
  // and 255 j's, 261 bytes in total.
  EXPECT_EQ(Bytes(add.rdata.begin(), add.rdata.end()), hex("03 763d31 00 ff") + Bytes(255, 'j'));
  const auto got = parse_txt_strings(add.rdata);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), strings);
}

// One set of inputs that build_txt_update must refuse, with the error it must name. The id and TTL
// are the same for all rows.
struct UpdateErrorCase {
  const char* name;
  std::string zone;
  std::string owner;
  std::vector<std::string> strings;
  BuildError error;
  friend void PrintTo(const UpdateErrorCase& c, std::ostream* os) { *os << c.name; }
};

class TxtUpdateRefuses : public ::testing::TestWithParam<UpdateErrorCase> {};

TEST_P(TxtUpdateRefuses, WithTheMatchingError) {
  const UpdateErrorCase& c = GetParam();
  const Built built = build_txt_update(1, c.zone, c.owner, c.strings, 60);
  EXPECT_FALSE(built.bytes);
  EXPECT_EQ(built.error, c.error);
}

// Makes count strings of size bytes, and one more when last is not empty, so a row can hit an
// exact total that equal strings would miss.
std::vector<std::string> strings_of(std::size_t count, std::size_t size, std::string last = {}) {
  std::vector<std::string> out(count, std::string(size, 's'));
  if (!last.empty()) out.push_back(std::move(last));
  return out;
}

// Ownership is decided label by label: "anodes.test" ends with the text "nodes.test" but is not
// under it, and the zone's own name does not count as inside it. With length bytes, 256 strings of
// 255 come to 256 * 256 = 65536, one more than a record's 16-bit length can hold. 255 of them and
// one of 254 come to 65280 + 255 = 65535, which passes that limit and fails only once the header
// and names are added.
INSTANTIATE_TEST_SUITE_P(
    Inputs, TxtUpdateRefuses,
    ::testing::Values(
        UpdateErrorCase{"bad_zone", "nodes..test", "a.nodes.test", {"v"}, BuildError::bad_name},
        UpdateErrorCase{"root_zone", ".", "a", {"v"}, BuildError::bad_name},
        UpdateErrorCase{"bad_owner", "nodes.test", "a\nb.nodes.test", {"v"}, BuildError::bad_name},
        UpdateErrorCase{
            "owner_is_zone", "nodes.test", "Nodes.test.", {"v"}, BuildError::owner_outside_zone},
        UpdateErrorCase{
            "owner_elsewhere", "nodes.test", "a.other.test", {"v"}, BuildError::owner_outside_zone},
        UpdateErrorCase{"owner_suffix_not_label",
                        "nodes.test",
                        "anodes.test",
                        {"v"},
                        BuildError::owner_outside_zone},
        UpdateErrorCase{"owner_above_zone",
                        "a.nodes.test",
                        "nodes.test",
                        {"v"},
                        BuildError::owner_outside_zone},
        UpdateErrorCase{"no_strings", "nodes.test", "a.nodes.test", {}, BuildError::no_strings},
        UpdateErrorCase{"string_256",
                        "nodes.test",
                        "a.nodes.test",
                        {"v", std::string(256, 'x')},
                        BuildError::string_too_long},
        // 256 strings of 255 bytes: 65536 bytes of data.
        UpdateErrorCase{"rdata_65536", "nodes.test", "a.nodes.test", strings_of(256, 255),
                        BuildError::rdata_too_long},
        // 65535 bytes of data fit an RR but not, with the rest, a message.
        UpdateErrorCase{"message_over_65535", "nodes.test", "a.nodes.test",
                        strings_of(255, 255, std::string(254, 'x')), BuildError::message_too_long}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- parser ----

// An answer to a TXT query for a.test: the question at 12, one TXT RR at 24
// whose owner points back at the question's name.
const Bytes ANSWER =
    hex("beef 8580 0001 0001 0000 0000"
        "01 61 04 74657374 00 0010 0001"
        "c00c 0010 0001 0000003c 0004 03 763d31");

TEST(Parse, ReadsAnAnswer) {
  const Parsed parsed = parse_message(ANSWER);
  ASSERT_TRUE(parsed.message) << describe(parsed.error);
  const Message& m = *parsed.message;
  EXPECT_EQ(m.header.id, 0xbeef);
  // The flags 8580 are 1000 0101 1000 0000 in bits: QR, opcode 0, AA and RD in the first byte, RA
  // and rcode 0 in the second.
  EXPECT_TRUE(m.header.qr);
  EXPECT_EQ(m.header.opcode, opcode::kQuery);
  EXPECT_TRUE(m.header.aa);
  EXPECT_FALSE(m.header.tc);
  EXPECT_TRUE(m.header.rd);
  EXPECT_TRUE(m.header.ra);
  EXPECT_EQ(m.header.rcode, rcode::OK);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "a.test");
  EXPECT_EQ(m.questions[0].type, type::kTxt);
  ASSERT_EQ(m.answers.size(), 1u);
  const Record& r = m.answers[0];
  // Written in the message as c00c, a pointer to offset 12, and expected back as the full name.
  EXPECT_EQ(r.owner, "a.test");
  EXPECT_EQ(r.type, type::kTxt);
  EXPECT_EQ(r.klass, klass::kInternet);
  EXPECT_EQ(r.ttl, 60u);
  // Counts from the start of the message to the record's owner: 12 bytes of header, 8 of question
  // name and 4 of type and class.
  EXPECT_EQ(r.offset, 24u);
  // Compares addresses, not contents: the data is a view into the input, so the input must live as
  // long as the message. It starts 12 bytes after the owner, past the pointer (2), type (2), class
  // (2), TTL (4) and length (2).
  EXPECT_EQ(r.rdata.data(), ANSWER.data() + 36);
  EXPECT_EQ(r.rdata.size(), 4u);
}

TEST(Parse, HeaderBitsAndRcode) {
  // QR, opcode UPDATE, TC, rcode NOTAUTH; no sections.
  const Parsed parsed = parse_message(hex("0001 aa09 0000 0000 0000 0000"));
  ASSERT_TRUE(parsed.message);
  // The flags aa09 are 1010 1010 0000 1001 in bits: QR, opcode 5, TC and rcode 9. The input was a
  // temporary that no longer exists here, so only header values are read, never record data.
  const Header& h = parsed.message->header;
  EXPECT_TRUE(h.qr);
  EXPECT_EQ(h.opcode, opcode::kUpdate);
  EXPECT_FALSE(h.aa);
  EXPECT_TRUE(h.tc);
  EXPECT_FALSE(h.rd);
  EXPECT_FALSE(h.ra);
  EXPECT_EQ(h.rcode, rcode::kNotauth);
}

TEST(Parse, ShowsOtherBytesOfNamesEscaped) {
  // One question whose labels hold a dot, a backslash, a NUL, a space and
  // 0xff; case is kept.
  const Parsed parsed =
      parse_message(hex("0000 0000 0001 0000 0000 0000"
                        "03 412e62 04 5c00 20ff 00 0010 0001"));
  ASSERT_TRUE(parsed.message);
  // A byte that could be misread is shown as a backslash and three decimal digits: 2e is 46, 5c is
  // 92, ff is 255. Since dots and backslashes inside labels are escaped too, a plain dot in the
  // text can only separate labels.
  EXPECT_EQ(parsed.message->questions[0].name, "A\\046b.\\092\\000\\032\\255");
}

// Messages with one question and RRs whose owners point at earlier ones,
// each pointer one more hop from the question's name.
Bytes pointer_chain(std::size_t records) {
  // The record count goes into the answer count field, high byte first. The one question has the
  // root name, a single zero byte at offset 12, where the chain ends.
  Bytes m = hex("0000 8000 0001") +
            Bytes{static_cast<std::uint8_t>(records >> 8), static_cast<std::uint8_t>(records)} +
            hex("0000 0000 00 0010 0001");
  std::size_t previous = kHeaderSize;
  for (std::size_t i = 0; i < records; ++i) {
    // Taken before anything is appended, so it is the offset of this record's owner and the target
    // for the next record's pointer. The question ends at 17 and a record takes 12 bytes, so the
    // first record, at 17, points to 12 and the second, at 29, points to 17.
    const std::size_t here = m.size();
    // The two top bits mark a pointer and the other 14 hold the offset. 65 records end before
    // offset 800, well within reach.
    m.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
    m.push_back(static_cast<std::uint8_t>(previous));
    m = m + hex("0010 0001 00000000 0000");
    previous = here;
  }
  return m;
}

// The nth record needs n hops to reach the question's name, so 64 hops are allowed and the 65th
// record goes over. All these pointers lead backwards, which leaves the hop count as the only
// reason to refuse.
TEST(Parse, FollowsAChainOfPointersUpToItsBound) {
  const Parsed ok = parse_message(pointer_chain(64));
  ASSERT_TRUE(ok.message) << describe(ok.error);
  EXPECT_EQ(ok.message->answers.back().owner, "");
  const Parsed too_many = parse_message(pointer_chain(65));
  EXPECT_FALSE(too_many.message);
  EXPECT_EQ(too_many.error, ParseError::too_many_pointers);
}

// The size is written as the length byte without a check, on purpose useful for bad input: 64
// becomes hex 40, which is not a valid label length. Size 0 gives the single zero byte that ends a
// name.
std::string label_bytes(std::size_t size) {
  return std::string(1, static_cast<char>(size)) + std::string(size, 'a');
}
Bytes raw(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// One message the parser must refuse as a whole, with the first fault it should report.
struct BadMessage {
  const char* name;
  Bytes bytes;
  ParseError error;
  friend void PrintTo(const BadMessage& c, std::ostream* os) { *os << c.name; }
};

class ParseRefuses : public ::testing::TestWithParam<BadMessage> {};

TEST_P(ParseRefuses, WithTheMatchingError) {
  const Parsed parsed = parse_message(GetParam().bytes);
  EXPECT_FALSE(parsed.message);
  EXPECT_EQ(parsed.error, GetParam().error) << describe(parsed.error);
}

// Header alone, announcing one question. Whatever a row appends starts at offset 12, so c00c at
// that place is a pointer to itself.
const Bytes ONE_QUESTION = hex("0000 8000 0001 0000 0000 0000");
const Bytes ONE_ANSWER = hex("0000 8000 0001 0001 0000 0000");

// A pointer has to lead to before the start of the labels being read, not just before itself: in
// loop_through_label it sits at 14 and points to 12, where the name began, and is refused. A
// question takes at least 5 bytes and a record 11, so a count that cannot fit is refused up front;
// in answer_count_one_over 5 + 22 fits the 28 bytes after the header, and the fault shows only
// when the second record is read. In name_256 the labels take 3 * 64 + 63 bytes and the end byte
// one more.
INSTANTIATE_TEST_SUITE_P(
    Hostile, ParseRefuses,
    ::testing::Values(
        BadMessage{"empty", {}, ParseError::short_header},
        BadMessage{"eleven_bytes", hex("0000 8000 0000 0000 0000 00"), ParseError::short_header},
        BadMessage{"over_65535", Bytes(65536, 0), ParseError::too_long},
        BadMessage{"answer_count_max",
                   hex("beef 8580 0001 ffff 0000 0000") + Bytes(ANSWER.begin() + 12, ANSWER.end()),
                   ParseError::counts_too_large},
        BadMessage{"question_count_beyond", hex("0000 8000 0002 0000 0000 0000 00 0010 0001"),
                   ParseError::counts_too_large},
        // Two answers counted, one there: the counts fit the size, the
        // second RR does not.
        BadMessage{"answer_count_one_over",
                   hex("beef 8580 0001 0002 0000 0000") + Bytes(ANSWER.begin() + 12, ANSWER.end()),
                   ParseError::name_past_end},
        BadMessage{"pointer_to_itself", ONE_QUESTION + hex("c00c 0010 0001"),
                   ParseError::forward_pointer},
        BadMessage{"loop_through_label", ONE_QUESTION + hex("01 61 c00c 0010 0001"),
                   ParseError::forward_pointer},
        BadMessage{"pointer_forward", ONE_QUESTION + hex("c00e 00 0010 0001"),
                   ParseError::forward_pointer},
        // The answer's owner points into the question's name, whose
        // labels then reach the answer's own pointer.
        // The question's name points into the header, whose id points back.
        BadMessage{"loop_through_header", hex("c00c 8000 0001 0000 0000 0000 c000 0010 0001"),
                   ParseError::forward_pointer},
        BadMessage{"pointer_cut",
                   hex("0000 8000 0000 0002 0000 0000 00 0010 0001 00000000 000a") + Bytes(10, 0) +
                       hex("c0"),
                   ParseError::name_past_end},
        BadMessage{"label_64", ONE_QUESTION + raw(label_bytes(64)) + hex("00 0010 0001"),
                   ParseError::bad_label_type},
        BadMessage{"label_type_80", ONE_QUESTION + hex("80 0010 0001 00"),
                   ParseError::bad_label_type},
        BadMessage{"label_past_end", ONE_QUESTION + hex("06 616263 0000"),
                   ParseError::name_past_end},
        BadMessage{"name_unterminated", ONE_QUESTION + hex("01 61 01 62 01"),
                   ParseError::name_past_end},
        BadMessage{"name_256",
                   ONE_QUESTION +
                       raw(label_bytes(63) + label_bytes(63) + label_bytes(63) + label_bytes(62)) +
                       hex("00 0010 0001"),
                   ParseError::name_too_long},
        // 193 bytes of question name and 64 of owner before the pointer to it.
        BadMessage{
            "name_256_through_pointer",
            ONE_ANSWER + raw(label_bytes(63) + label_bytes(63) + label_bytes(63) + label_bytes(0)) +
                hex("0010 0001") + raw(label_bytes(63)) + hex("c00c 0010 0001 00000000 0000"),
            ParseError::name_too_long},
        BadMessage{"question_fields_cut", ONE_QUESTION + hex("01 61 00 0010 00"),
                   ParseError::record_past_end},
        BadMessage{"record_fields_cut",
                   hex("0000 8000 0000 0001 0000 0000 01 61 00 0010 0001 00000000"),
                   ParseError::record_past_end},
        BadMessage{"rdata_past_end",
                   hex("0000 8000 0000 0001 0000 0000 00 0010 0001 00000000 0005 04616263"),
                   ParseError::rdata_past_end},
        BadMessage{"trailing_byte", ANSWER + hex("00"), ParseError::trailing_bytes},
        BadMessage{"trailing_after_header", hex("0000 8000 0000 0000 0000 0000 00"),
                   ParseError::trailing_bytes}),
    [](const auto& info) { return std::string(info.param.name); });

struct TxtCase {
  const char* name;
  Bytes rdata;
  // No value means the data is refused, which differs from a list holding one empty string.
  std::optional<std::vector<std::string>> strings;
  friend void PrintTo(const TxtCase& c, std::ostream* os) { *os << c.name; }
};

class TxtStrings : public ::testing::TestWithParam<TxtCase> {};

TEST_P(TxtStrings, SplitWithinTheData) {
  const auto got = parse_txt_strings(GetParam().rdata);
  // Asserted before either side is dereferenced: past this line both hold a list or neither does.
  ASSERT_EQ(got.has_value(), GetParam().strings.has_value());
  if (got) {
    EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), *GetParam().strings);
  }
}

// TXT data must hold at least one string, so no bytes at all is refused while a single 00 is one
// empty string. In second_past_end the first string is whole, but the overrun in the second
// discards it as well: there is no partial result.
INSTANTIATE_TEST_SUITE_P(
    Rdata, TxtStrings,
    ::testing::Values(TxtCase{"one", hex("03 763d31"), std::vector<std::string>{"v=1"}},
                      TxtCase{"empty_string", hex("00"), std::vector<std::string>{""}},
                      TxtCase{"three", hex("03 616263 00 01 7a"),
                              std::vector<std::string>{"abc", "", "z"}},
                      TxtCase{"longest", hex("ff") + Bytes(255, 'q'),
                              std::vector<std::string>{std::string(255, 'q')}},
                      TxtCase{"no_data", {}, std::nullopt},
                      TxtCase{"length_past_end", hex("04 616263"), std::nullopt},
                      TxtCase{"second_past_end", hex("03 616263 05"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::p2p::detail::dns
