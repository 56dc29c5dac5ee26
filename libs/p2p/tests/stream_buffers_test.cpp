// The stream buffers without a connection: every byte's flow credit is given
// back exactly once, reads end the right way, and the sending half's states
// follow what ngtcp2 reports.

#include "stream_buffers.hpp"

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace devlink::p2p::detail {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// ---------------------------------------------------------------- receiving

// One step of a receiving half's life; `credit` is what the step gives back.
enum class Op { Push, PushFin, Read, Cancel, Reset, Drop, Closed };
struct RecvStep {
  Op op;
  std::size_t n = 0;  // bytes pushed, or the size of the read begun
  std::size_t credit = 0;
};
struct RecvCase {
  const char* name;
  std::vector<RecvStep> steps;
  RecvBuffer::ReadEnd end;   // how the last read stands after the steps
  std::size_t total_credit;  // over all steps: every byte exactly once
};

class RecvCredit : public ::testing::TestWithParam<RecvCase> {};

TEST_P(RecvCredit, EveryByteIsCreditedOnceAndTheReadEndsRight) {
  const RecvCase c = GetParam();
  RecvBuffer rx;
  std::vector<std::uint8_t> target(1 << 16);
  std::uint8_t next = 0;
  std::size_t total = 0;
  for (const auto& step : c.steps) {
    std::size_t credit = 0;
    switch (step.op) {
      case Op::Push:
      case Op::PushFin: {
        auto data = bytes(step.n, next);
        next = static_cast<std::uint8_t>(next + step.n);
        credit = rx.push(data, step.op == Op::PushFin);
        break;
      }
      case Op::Read:
        if (rx.reading()) rx.end_read();
        credit = rx.begin_read(std::span(target).first(step.n));
        break;
      case Op::Cancel:
        rx.cancel_read();
        break;
      case Op::Reset:
        credit = rx.reset(7);
        break;
      case Op::Drop:
        credit = rx.drop();
        break;
      case Op::Closed:
        rx.closed(9);
        break;
    }
    EXPECT_EQ(credit, step.credit) << "step " << (&step - c.steps.data());
    total += credit;
  }
  EXPECT_EQ(rx.read_end(), c.end);
  EXPECT_EQ(total, c.total_credit);
}

using End = RecvBuffer::ReadEnd;
INSTANTIATE_TEST_SUITE_P(
    Table, RecvCredit,
    ::testing::Values(
        RecvCase{"BufferedThenRead", {{Op::Push, 10, 0}, {Op::Read, 10, 10}}, End::Whole, 10},
        RecvCase{
            "StraightIntoTheWaitingRead", {{Op::Read, 10, 0}, {Op::Push, 10, 10}}, End::Whole, 10},
        RecvCase{"MoreThanTheReadStaysBuffered",
                 {{Op::Read, 4, 0}, {Op::Push, 10, 4}, {Op::Read, 6, 6}},
                 End::Whole,
                 10},
        // A cancelled read's bytes were credited when read: reading them
        // again gives nothing back twice.
        RecvCase{
            "CancelledReadGivesBytesBackWithoutCredit",
            {{Op::Read, 8, 0}, {Op::Push, 5, 5}, {Op::Cancel}, {Op::Push, 3, 0}, {Op::Read, 8, 3}},
            End::Whole,
            8},
        RecvCase{"CancelAfterPartOfAChunkWasRead",
                 {{Op::Push, 10, 0},
                  {Op::Read, 4, 4},
                  {Op::Read, 20, 6},
                  {Op::Cancel},
                  {Op::Read, 6, 0}},
                 End::Whole,
                 10},
        RecvCase{"EndOfStreamInsideTheRead", {{Op::Read, 8, 0}, {Op::PushFin, 3, 3}}, End::Eof, 3},
        RecvCase{"ResetGivesBackWhatNobodyRead",
                 {{Op::Push, 10, 0}, {Op::Read, 4, 4}, {Op::Reset, 0, 6}},
                 End::Whole,
                 10},
        RecvCase{"ResetInsideTheRead",
                 {{Op::Read, 8, 0}, {Op::Push, 3, 3}, {Op::Reset, 0, 0}},
                 End::Reset,
                 3},
        // Bytes a cancelled read gave back were credited once already.
        RecvCase{"ResetAfterCancelOwesOnlyTheUncredited",
                 {{Op::Read, 4, 0}, {Op::Push, 6, 4}, {Op::Cancel}, {Op::Reset, 0, 2}},
                 End::Waiting,
                 6},
        RecvCase{"DroppedHalfCreditsEverythingAtOnce",
                 {{Op::Push, 10, 0}, {Op::Drop, 0, 10}, {Op::Push, 5, 5}},
                 End::Waiting,
                 15},
        RecvCase{"ClosedUnfinishedReadsAsReset", {{Op::Read, 4, 0}, {Op::Closed}}, End::Reset, 0},
        RecvCase{"ClosedAfterTheEndStaysFinished",
                 {{Op::PushFin, 2, 0}, {Op::Closed}, {Op::Read, 4, 2}},
                 End::Eof,
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecvBuffer, CancelledBytesComeBackInOrder) {
  RecvBuffer rx;
  std::vector<std::uint8_t> first(6), second(10);
  (void)rx.push(bytes(4, 0), false);
  (void)rx.begin_read(first);  // takes 0..3, waits for two more
  (void)rx.push(bytes(6, 4), false);
  rx.cancel_read();
  (void)rx.begin_read(second);
  EXPECT_EQ(second, bytes(10, 0));
}

// ---------------------------------------------------------------- sending

TEST(SendBuffer, TakesNoMoreThanTheBoundUntilAcknowledged) {
  SendBuffer tx(100);
  EXPECT_EQ(tx.append(bytes(150)), 100u);
  EXPECT_EQ(tx.append(bytes(10)), 0u);
  ngtcp2_vec vecs[SendBuffer::kMaxVecs];
  bool fin = true;
  ASSERT_GT(tx.unsent(vecs, fin), 0u);
  EXPECT_FALSE(fin);
  tx.on_sent(100, false);
  tx.on_acked(0, 40);
  EXPECT_EQ(tx.append(bytes(100)), 40u);
  EXPECT_EQ(tx.written(), 140u);
}

// One step of a sending half; the state after it.
enum class Ev { Write, Fin, Send, SendFin, Ack, AckFinAlone, Abort, CloseClean, CloseApp };
struct SendStep {
  Ev ev;
  std::uint64_t a = 0, b = 0;  // bytes, or an acknowledged range
  SendBuffer::State after;
};
struct SendCase {
  const char* name;
  std::vector<SendStep> steps;
  SendBuffer::AckEnd open_end;    // an acknowledgement waiter, connection open
  SendBuffer::AckEnd closed_end;  // ... once the connection has ended
};

class SendStates : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendStates, FollowNgtcp2sReports) {
  const SendCase c = GetParam();
  SendBuffer tx(1 << 20);
  for (const auto& step : c.steps) {
    switch (step.ev) {
      case Ev::Write:
        (void)tx.append(bytes(step.a));
        break;
      case Ev::Fin:
        tx.request_fin();
        break;
      case Ev::Send:
        tx.on_sent(step.a, false);
        break;
      case Ev::SendFin: {
        ngtcp2_vec vecs[SendBuffer::kMaxVecs];
        bool fin = false;
        (void)tx.unsent(vecs, fin);
        ASSERT_TRUE(fin) << "the end may not go with these bytes";
        tx.on_sent(step.a, true);
        break;
      }
      case Ev::Ack:
        tx.on_acked(step.a, step.b);
        break;
      case Ev::AckFinAlone:
        tx.on_acked(step.a, 0);
        break;
      case Ev::Abort:
        tx.abort(p2p_error(errc::stream_reset));
        break;
      case Ev::CloseClean:
        tx.closed(false, p2p_error(errc::stream_closed));
        break;
      case Ev::CloseApp:
        tx.closed(true, p2p_error(errc::stream_stopped_by_peer, "stream stopped by peer: code 3"));
        break;
    }
    EXPECT_EQ(tx.state(), step.after) << "step " << (&step - c.steps.data());
  }
  EXPECT_EQ(tx.ack_end(true, false), c.open_end);
  EXPECT_EQ(tx.ack_end(false, false), c.closed_end);
}

// A write that runs into the peer's stop learns no code (ngtcp2 reports only
// that the half is shut); the stream's close carries it, and from then on the
// half's failure names it, so a caller can tell a refusal from a plain stop.
TEST(SendBufferStop, LearnsThePeersCodeWhenTheStreamCloses) {
  SendBuffer tx(1 << 20);
  (void)tx.append(bytes(10));
  tx.abort(p2p_error(errc::stream_stopped_by_peer));
  EXPECT_EQ(tx.abort_error().text, "stream stopped by peer");
  tx.closed(true, p2p_error(errc::stream_stopped_by_peer, "stream stopped by peer: code 2"));
  EXPECT_EQ(tx.abort_error().text, "stream stopped by peer: code 2");
  // A local reset keeps its own reason.
  SendBuffer reset(1 << 20);
  (void)reset.append(bytes(10));
  reset.abort(p2p_error(errc::stream_reset));
  reset.closed(true, p2p_error(errc::stream_stopped_by_peer, "stream stopped by peer: code 2"));
  EXPECT_TRUE(reset.abort_error().is(errc::stream_reset));
}

using S = SendBuffer::State;
using A = SendBuffer::AckEnd;
INSTANTIATE_TEST_SUITE_P(
    Table, SendStates,
    ::testing::Values(SendCase{"EndWithTheLastBytes",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 10, 0, S::FinSent},
                                {Ev::Ack, 0, 10, S::Acked}},
                               A::Acked,
                               A::Acked},
                      // A lone end is acknowledged by an empty range at the final size.
                      SendCase{"LoneEndAcknowledgedAfterTheBytes",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Send, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 0, 0, S::FinSent},
                                {Ev::Ack, 0, 10, S::FinSent},
                                {Ev::AckFinAlone, 10, 0, S::Acked}},
                               A::Acked,
                               A::Acked},
                      // The bytes acknowledged but not the lone end: the peer has every
                      // byte, so an end of the connection is no failure.
                      SendCase{"BytesAcknowledgedEndNot",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Send, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 0, 0, S::FinSent},
                                {Ev::Ack, 0, 10, S::FinSent}},
                               A::Waiting,
                               A::Acked},
                      SendCase{"BytesNotAllAcknowledged",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 10, 0, S::FinSent},
                                {Ev::Ack, 0, 5, S::FinSent}},
                               A::Waiting,
                               A::ConnectionEnded},
                      SendCase{"UnfinishedHalfNeverAcknowledged",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Send, 10, 0, S::Open},
                                {Ev::Ack, 0, 10, S::Open}},
                               A::Waiting,
                               A::ConnectionEnded},
                      SendCase{"ResetBeforeTheEnd",
                               {{Ev::Write, 10, 0, S::Open}, {Ev::Abort, 0, 0, S::Aborted}},
                               A::Aborted,
                               A::Aborted},
                      // A clean close covers an end a retransmission merged into the data.
                      SendCase{"CleanCloseAcknowledgesTheEnd",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Send, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 0, 0, S::FinSent},
                                {Ev::Ack, 0, 10, S::FinSent},
                                {Ev::CloseClean, 0, 0, S::Acked}},
                               A::Acked,
                               A::Acked},
                      SendCase{"StoppedBeforeTheBytesWereAcknowledged",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 10, 0, S::FinSent},
                                {Ev::CloseApp, 0, 0, S::Aborted}},
                               A::Aborted,
                               A::Aborted},
                      // Everything acknowledged, then the peer stops: nothing was lost.
                      SendCase{"StoppedAfterEveryByteArrived",
                               {{Ev::Write, 10, 0, S::Open},
                                {Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 10, 0, S::FinSent},
                                {Ev::Ack, 0, 10, S::Acked},
                                {Ev::CloseApp, 0, 0, S::Acked}},
                               A::Acked,
                               A::Acked},
                      SendCase{"ResetAfterTheEndWasRequestedIsIgnoredOnceAcked",
                               {{Ev::Fin, 0, 0, S::FinQueued},
                                {Ev::SendFin, 0, 0, S::FinSent},
                                {Ev::AckFinAlone, 0, 0, S::Acked},
                                {Ev::Abort, 0, 0, S::Acked}},
                               A::Acked,
                               A::Acked}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendBuffer, TheEndWaitsForBytesNotYetOffered) {
  SendBuffer tx(1 << 20);
  (void)tx.append(bytes(40'000));  // more than kMaxVecs chunks may hold at once
  for (int i = 0; i < 20; ++i) (void)tx.append(bytes(4096));
  tx.request_fin();
  ngtcp2_vec vecs[SendBuffer::kMaxVecs];
  bool fin = true;
  std::size_t n = tx.unsent(vecs, fin);
  EXPECT_EQ(n, SendBuffer::kMaxVecs);
  EXPECT_FALSE(fin);  // bytes beyond the vectors are still to come
}

}  // namespace
}  // namespace devlink::p2p::detail
