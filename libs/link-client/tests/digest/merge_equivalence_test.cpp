// The linear merge against the step-by-step rule, on generated histories.
//
// The reference below is the rule done the slow, obvious way: remove unsequenced held turns,
// then for each incoming turn search the current list from the front for the
// first turn with the same input sequence number. It works on a model of each
// turn (its input sequence number, whether it is sequenced, its sequence list)
// that the generator writes down while it writes the turn's text, so it shares
// no code with the implementation. Small number ranges make duplicates common,
// in held and incoming turns alike.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devlink/client/digest.hpp"

namespace devlink::client {
namespace {

struct ModelTurn {
  std::string text;  // the turn as written in the snapshot
  std::optional<std::uint64_t> input_seq;
  std::vector<std::uint64_t> seqs;  // its sequence list
  bool sequenced() const { return !seqs.empty(); }
};

struct Model {
  std::vector<ModelTurn> turns;

  bool apply_snapshot(const std::vector<ModelTurn>& incoming, bool after_predates_window) {
    if (after_predates_window || turns.empty()) {
      turns = incoming;
      return false;
    }
    std::vector<ModelTurn> kept;
    for (const ModelTurn& turn : turns) {
      if (turn.sequenced()) kept.push_back(turn);
    }
    turns = kept;
    for (const ModelTurn& turn : incoming) {
      bool replaced = false;
      if (turn.input_seq) {
        for (ModelTurn& held : turns) {
          if (held.input_seq == turn.input_seq) {
            held = turn;
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) turns.push_back(turn);
    }
    return true;
  }

  std::string turns_json() const {
    std::string out = "[";
    for (const ModelTurn& turn : turns) out += (out.size() > 1 ? "," : "") + turn.text;
    return nlohmann::json::parse(out + "]").dump();
  }

  std::vector<std::uint64_t> seqs() const {
    std::vector<std::uint64_t> out;
    for (const ModelTurn& turn : turns) out.insert(out.end(), turn.seqs.begin(), turn.seqs.end());
    return out;
  }
};

class TurnGenerator {
 public:
  explicit TurnGenerator(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  ModelTurn turn() {
    const std::string id = std::to_string(next_id_++);
    ModelTurn turn;
    switch (below(8)) {
      case 0:  // not an object at all
        turn.text = below(2) ? "\"turn " + id + "\"" : "[" + id + ",{\"input_seq\":1}]";
        return turn;
      case 1:  // an input_seq that does not count, with or without entries that do
        turn.text = "{\"id\":" + id + ",\"input_seq\":" + kNotCounting[below(kNotCounting.size())];
        break;
      case 2:  // no input_seq
        turn.text = "{\"id\":" + id;
        break;
      default: {  // a counting input_seq from a small range, or the maximum
        const std::uint64_t seq = below(10) == 0 ? 18446744073709551615ULL : below(6);
        turn.text = "{\"id\":" + id + ",\"input_seq\":" + std::to_string(seq);
        turn.input_seq = seq;
        turn.seqs.push_back(seq);
      }
    }
    add_entries(turn);
    turn.text += "}";
    return turn;
  }

  std::vector<ModelTurn> turns(std::size_t max_count) {
    std::vector<ModelTurn> out(below(max_count + 1));
    for (ModelTurn& t : out) t = turn();
    return out;
  }

 private:
  void add_entries(ModelTurn& turn) {
    switch (below(4)) {
      case 0:
        return;
      case 1:
        turn.text += ",\"entries\":{\"a\":{\"seq\":1}}";  // not an array: no numbers
        return;
      default:
        break;
    }
    turn.text += ",\"entries\":[";
    const std::size_t count = below(3);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) turn.text += ",";
      const std::uint64_t seq = below(20);
      switch (below(3)) {
        case 0:  // counts: the member with the smallest key holds it
          turn.text += "{\"z\":{\"seq\":99},\"m\":{\"seq\":" + std::to_string(seq) + "}}";
          turn.seqs.push_back(seq);
          break;
        case 1:  // the first member by key holds no object
          turn.text += "{\"m\":{\"seq\":" + std::to_string(seq) + "},\"a\":0}";
          break;
        default:
          turn.text +=
              std::string("{\"m\":{\"seq\":") + kNotCounting[below(kNotCounting.size())] + "}}";
      }
    }
    turn.text += "]";
  }

  static inline const std::vector<const char*> kNotCounting = {
      "3.0", "-1", "-0", "\"3\"", "null", "18446744073709551616", "1e2"};
  std::mt19937 rng_;
  int next_id_ = 0;
};

std::string snapshot_text(const std::vector<ModelTurn>& turns, int flag) {
  std::string text = "{\"turns\":[";
  for (std::size_t i = 0; i < turns.size(); ++i) text += (i ? "," : "") + turns[i].text;
  text += "]";
  if (flag == 1) text += ",\"after_predates_window\":true";
  if (flag == 2) text += ",\"after_predates_window\":false";
  return text + "}";
}

TEST(digest_merge, MatchesTheStepByStepRuleOnGeneratedHistories) {
  TurnGenerator gen(20240601);
  for (int history = 0; history < 300; ++history) {
    DigestState state;
    Model model;
    for (int step = 0; step < 5; ++step) {
      const std::vector<ModelTurn> incoming = gen.turns(step == 0 ? 12 : 8);
      // Mostly absent, so that most steps merge.
      const int flag = gen.below(6) == 0 ? 1 : static_cast<int>(gen.below(2)) * 2;
      const std::string text = snapshot_text(incoming, flag);

      const auto merged = state.apply_snapshot(text);
      const bool expected_merged = model.apply_snapshot(incoming, flag == 1);

      ASSERT_TRUE(merged.has_value()) << merged.error().text << "\n" << text;
      ASSERT_EQ(merged.value(), expected_merged) << "history " << history << " step " << step;
      ASSERT_EQ(nlohmann::json(state.turns()).dump(), model.turns_json())
          << "history " << history << " step " << step << "\nsnapshot: " << text;
      ASSERT_EQ(state.seqs(), model.seqs()) << "history " << history << " step " << step;
    }
  }
}

}  // namespace
}  // namespace devlink::client
