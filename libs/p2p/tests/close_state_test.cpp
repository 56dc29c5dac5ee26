// The phases of an ending connection without a connection: the first end
// decides the description and the failure text, later ones change nothing,
// and each phase is left the right way.

#include "close_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace devlink::p2p::detail {
namespace {

using Step = CloseState::Step;
using Origin = CloseInfo::Origin;

// Plays scripted events against a bare CloseState and checks the returned step and the phase after
// each one, then the failure text at the end. A local close with a packet moves to Closing and a
// peer's close to Draining; both linger until expire() moves them to Closed, while a loss goes to
// Closed directly. Each table row starts from a fresh state, and no socket or timer runs: time
// passes only when a row lists Expire.
enum class Event { Open, LocalClose, LocalCloseUnsent, PeerClose, Lost, Expire };
// One event with the step its call must return and the phase the state must then be in.
struct Move {
  Event event;
  Step step;
  Phase after;
};
// The name becomes part of the GoogleTest name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct CloseCase {
  const char* name;
  std::vector<Move> moves;
  std::string failure;  // what operations fail with at the end
};

class CloseMoves : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseMoves, FirstEndWins) {
  const CloseCase c = GetParam();
  CloseState state;
  ngtcp2_path_storage path;
  // Points path.path at the storage's own address buffers with zero lengths. Without it,
  // closed_locally would receive indeterminate pointers.
  ngtcp2_path_storage_zero(&path);
  // One value serves every move. Since expire() is called directly and takes no time, the rows do
  // not wait for it.
  const auto deadline = CloseState::Clock::now();
  for (const auto& m : c.moves) {
    // Stays None for Open, the one event whose call has no step to compare.
    Step step = Step::None;
    switch (m.event) {
      case Event::Open:
        state.opened();
        break;
      case Event::LocalClose:
        // The three kinds of end carry different texts, "local", "peer" and "lost", so the final
        // failure text shows which of them was kept.
        step = state.closed_locally({Origin::Local, true, 1, "bye"},
                                    p2p_error(errc::connection_closed, "local"), {1, 2, 3},
                                    path.path, deadline);
        break;
      case Event::LocalCloseUnsent:
        // Same close as above but with no packet bytes; that alone turns the expected step from
        // Linger into Closed.
        step = state.closed_locally({Origin::Local, true, 1, "bye"},
                                    p2p_error(errc::connection_closed, "local"), {}, path.path,
                                    deadline);
        break;
      case Event::PeerClose:
        step = state.peer_closed({Origin::Peer, true, 2, "gone"},
                                 p2p_error(errc::connection_closed, "peer"), deadline);
        break;
      case Event::Lost:
        step = state.ended({Origin::Lost, false, 0, "idle timeout"},
                           p2p_error(errc::connection_lost, "lost"));
        break;
      case Event::Expire:
        step = state.expire();
        break;
    }
    // The index of the move, found by pointer difference. This works only while m is a reference
    // into c.moves, not a copy.
    EXPECT_EQ(step, m.step) << "move " << (&m - c.moves.data());
    EXPECT_EQ(state.phase(), m.after) << "move " << (&m - c.moves.data());
  }
  EXPECT_EQ(state.failure().text, c.failure);
}

// In PeerCloseDrains the local close arrives second: it returns None, the phase stays Draining and
// the text stays "peer". In LossWhileClosingKeepsTheClose the second end does move the phase to
// Closed, yet the text stays "local". Some rows end a state that was never opened, which must work
// too.
INSTANTIATE_TEST_SUITE_P(
    Table, CloseMoves,
    ::testing::Values(CloseCase{"NothingYet",
                                {{Event::Open, Step::None, Phase::Open}},
                                "connection not established"},
                      CloseCase{"LocalCloseLingersThenEnds",
                                {{Event::Open, Step::None, Phase::Open},
                                 {Event::LocalClose, Step::Linger, Phase::Closing},
                                 {Event::Expire, Step::Closed, Phase::Closed}},
                                "local"},
                      // No close packet could be written: nothing to repeat, so no closing period.
                      CloseCase{"LocalCloseWithoutAPacketEndsAtOnce",
                                {{Event::LocalCloseUnsent, Step::Closed, Phase::Closed}},
                                "local"},
                      CloseCase{"PeerCloseDrains",
                                {{Event::Open, Step::None, Phase::Open},
                                 {Event::PeerClose, Step::Linger, Phase::Draining},
                                 {Event::LocalClose, Step::None, Phase::Draining},
                                 {Event::Expire, Step::Closed, Phase::Closed}},
                                "peer"},
                      CloseCase{"LossWhileClosingKeepsTheClose",
                                {{Event::LocalClose, Step::Linger, Phase::Closing},
                                 {Event::Lost, Step::Closed, Phase::Closed}},
                                "local"},
                      CloseCase{"NothingAfterTheEnd",
                                {{Event::Lost, Step::Closed, Phase::Closed},
                                 {Event::PeerClose, Step::None, Phase::Closed},
                                 {Event::Lost, Step::None, Phase::Closed},
                                 {Event::Expire, Step::None, Phase::Closed}},
                                "lost"},
                      CloseCase{"ExpiryOfAnOpenConnectionIsNotAnEnd",
                                {{Event::Open, Step::None, Phase::Open},
                                 {Event::Expire, Step::None, Phase::Open}},
                                "connection not established"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloseState, ClosingKeepsItsPacketToRepeatAndDropsItAtTheEnd) {
  CloseState state;
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  (void)state.closed_locally({Origin::Local, true, 0, {}}, p2p_error(errc::endpoint_closed), {9, 9},
                             path.path, CloseState::Clock::now());
  // The bytes are held unchanged through the closing period so they can be sent again.
  EXPECT_EQ(state.close_packet(), (std::vector<std::uint8_t>{9, 9}));
  ASSERT_TRUE(state.info());
  EXPECT_EQ(state.info()->origin, Origin::Local);
  (void)state.expire();
  // Expiry ends the closing period, after which there is nothing left to repeat.
  EXPECT_TRUE(state.close_packet().empty());
}

}  // namespace
}  // namespace devlink::p2p::detail
