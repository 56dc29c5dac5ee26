// Encoding and decoding cost of typical link messages, each beside
// nlohmann-json's own dump/parse of the same bytes in the same run.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "devlink/proto/json.hpp"

namespace {

using namespace devlink::proto;

// Full of quotes, which need escaping when the payload is carried as a string inside a message.
const std::string kPayload =
    R"({"origin":"voice","captured":"2026-07-06T09:00:00Z","msg-id":"u-1"})";

Request typical_send() {
  return Send{"3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "star-1", "mobile-gw", kPayload,
              "transcript text of a short voice message, about one line long"};
}

// Twenty entries with ids u-0 to u-19 and timestamps one apart. Even ones go Out and odd ones In,
// so both directions are decoded.
std::string typical_history() {
  History history;
  for (int i = 0; i < 20; ++i) {
    history.entries.push_back(HistoryEntry{
        "u-" + std::to_string(i), 1765000000000u + i, i % 2 ? Direction::In : Direction::Out,
        "mobile-gw", "transcript text of message " + std::to_string(i), kPayload});
  }
  return encode(Response{history});
}

// Adds turns until the snapshot text, before encoding, reaches 1,040,000 bytes, a little under 1
// MiB (1,048,576). The size is tested before each turn, so the last one may go slightly past. The
// escaped quotes in each text give the decoder unescaping work.
std::string digest_1mib() {
  std::string snapshot = R"({"turns":[)";
  for (int i = 0; snapshot.size() < 1'040'000; ++i) {
    if (i) snapshot += ',';
    snapshot += R"({"input_seq":)" + std::to_string(i) + R"(,"entries":[{"a":{"seq":)" +
                std::to_string(i) + R"(,"text":"hello \"there\""}}]})";
  }
  snapshot += "]}";
  return encode(Response{Digest{snapshot}});
}

// The request is built outside the loop, so only encode is timed. DoNotOptimize keeps the compiler
// from dropping the unused result.
void BM_EncodeSend(benchmark::State& state) {
  const Request request = typical_send();
  for (auto _ : state) benchmark::DoNotOptimize(encode(request));
}
BENCHMARK(BM_EncodeSend);

// ordered_json keeps the keys in the order encode wrote them, where plain json would sort them.
// Parsing happens before the timed loop.
void BM_EncodeSend_NlohmannOrderedDump(benchmark::State& state) {
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(encode(typical_send()));
  for (auto _ : state) benchmark::DoNotOptimize(object.dump());
}
BENCHMARK(BM_EncodeSend_NlohmannOrderedDump);

void BM_DecodeHistory(benchmark::State& state) {
  const std::string bytes = typical_history();
  for (auto _ : state) benchmark::DoNotOptimize(decode_response(bytes));
  // Iterations times input size lets the library report bytes per second, comparable with the
  // parse benchmark below.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeHistory);

// Stops at a generic JSON tree, whereas decode_response yields a typed response.
void BM_DecodeHistory_NlohmannParse(benchmark::State& state) {
  const std::string bytes = typical_history();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeHistory_NlohmannParse);

void BM_DecodeDigest1MiB(benchmark::State& state) {
  const std::string bytes = digest_1mib();
  for (auto _ : state) benchmark::DoNotOptimize(decode_response(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeDigest1MiB)->Unit(benchmark::kMicrosecond);

void BM_DecodeDigest1MiB_NlohmannParse(benchmark::State& state) {
  const std::string bytes = digest_1mib();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeDigest1MiB_NlohmannParse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
