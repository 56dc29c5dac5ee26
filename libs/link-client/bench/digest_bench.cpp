// Cost of the digest copy beside the cost of merely parsing the same text.
// Freeing what a step leaves behind is measured only where it is part of the
// step (the held turns a merge replaces); building the input state and freeing
// parsed documents and whole states happen with the clock paused.
//
// Goal: loading a snapshot that merges 100,000 incoming turns into 100,000
// held ones costs at most three times parsing that snapshot text with
// nlohmann::json::parse; reading seqs() over 200,000 turns is set beside
// parsing those turns' snapshot text in the same way.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "devlink/client/digest.hpp"

namespace {

using devlink::client::DigestState;

// A turn of realistic shape: an input sequence number, a few unread members,
// and two entries, one of which carries a sequence number.
std::string turn(std::uint64_t seq) {
  const std::string n = std::to_string(seq);
  return R"({"input_seq":)" + n + R"(,"role":"user","ts_ms":1717171717000,)" +
         R"("text":"message number )" + n + R"( with a few words of body",)" +
         R"("entries":[{"User":{"seq":)" + n + R"(,"text":"hello there"}},)" +
         R"({"Agent":{"text":"a reply without a number","tokens":42}}]})";
}

// Turns with input sequence numbers first .. first+count-1.
std::string snapshot(std::uint64_t first, std::uint64_t count) {
  std::string text = R"({"after":null,"turns":[)";
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += turn(first + i);
  }
  return text + "]}";
}

DigestState holding(const std::string& text) {
  DigestState state;
  if (!state.apply_snapshot(text)) std::abort();
  return state;
}

constexpr std::uint64_t kHeld = 100'000;
constexpr std::uint64_t kIncoming = 100'000;

// Held 0..99,999; incoming 50,000..149,999: half replace in place, half append.
const std::string& merge_text() {
  static const std::string text = snapshot(kHeld / 2, kIncoming);
  return text;
}

void BM_ParseMergeSnapshot(benchmark::State& st) {
  const std::string& text = merge_text();
  for (auto _ : st) {
    std::optional<nlohmann::json> value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(*value);
    st.PauseTiming();  // only the parse is measured, not freeing the document
    value.reset();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ParseMergeSnapshot)->Unit(benchmark::kMillisecond);

void BM_ApplySnapshotMerge(benchmark::State& st) {
  const std::string& text = merge_text();
  const DigestState held = holding(snapshot(0, kHeld));
  std::optional<DigestState> state;
  for (auto _ : st) {
    st.PauseTiming();
    state = held;
    st.ResumeTiming();
    const auto merged = state->apply_snapshot(text);
    benchmark::DoNotOptimize(merged);
    st.PauseTiming();
    if (!merged || !merged.value() || state->turns().size() != kHeld + kIncoming / 2) {
      st.SkipWithError("the merge did not give the expected list");
    }
    state.reset();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ApplySnapshotMerge)->Unit(benchmark::kMillisecond);

// The same text loaded into an empty copy: reading it plus taking the turns
// over, without any merge work. The gap to BM_ApplySnapshotMerge is the merge.
void BM_ApplySnapshotReplace(benchmark::State& st) {
  const std::string& text = merge_text();
  std::optional<DigestState> state;
  for (auto _ : st) {
    state.emplace();
    const auto merged = state->apply_snapshot(text);
    benchmark::DoNotOptimize(merged);
    st.PauseTiming();
    state.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ApplySnapshotReplace)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kSeqTurns = 200'000;

const std::string& seqs_text() {
  static const std::string text = snapshot(0, kSeqTurns);
  return text;
}

void BM_ParseSeqsSnapshot(benchmark::State& st) {
  const std::string& text = seqs_text();
  for (auto _ : st) {
    std::optional<nlohmann::json> value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(*value);
    st.PauseTiming();  // only the parse is measured, not freeing the document
    value.reset();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ParseSeqsSnapshot)->Unit(benchmark::kMillisecond);

void BM_Seqs(benchmark::State& st) {
  const DigestState state = holding(seqs_text());
  for (auto _ : st) {
    auto seqs = state.seqs();
    benchmark::DoNotOptimize(seqs);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kSeqTurns));
}
BENCHMARK(BM_Seqs)->Unit(benchmark::kMillisecond);

void BM_SeqCursor(benchmark::State& st) {
  const DigestState state = holding(seqs_text());
  for (auto _ : st) {
    auto cursor = state.seq_cursor();
    benchmark::DoNotOptimize(cursor);
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kSeqTurns));
}
BENCHMARK(BM_SeqCursor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
