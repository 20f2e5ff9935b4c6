// SPDX-License-Identifier: BSD-2-Clause
// The control channel: the exact wire bytes of a message (the same on the
// big-endian build), the one-message helpers, the block size test and
// the block loops, driven through local socket pairs.
#include "pivra.h"
#include "capture.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// One row serves both directions: cmd and data are values in host order, wire is the same message
// as its eight bytes on the network, cmd first.
struct WireCase {
    uint32_t cmd;
    uint32_t data;
    unsigned char wire[8];
};

// Each field is four bytes, most significant first: 8192 is 0x2000 and goes out as 00 00 20 00.
// 4000000000 is 0xEE6B2800, above the signed 32-bit range, so data must stay unsigned all the way
// through.
const WireCase kWireCases[] = {
    {CMD_QUIT, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {CMD_C2S, 1024, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00}},
    {CMD_S2C, 8192, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x20, 0x00}},
    {CMD_RES, 65536, {0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00}},
    {CMD_RES, 4000000000u, {0x00, 0x00, 0x00, 0x03, 0xEE, 0x6B, 0x28, 0x00}},
    {7, 0xFFFFFFFFu, {0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}},
    {0x80000000u, 1, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    // Eight different bytes: any swap of bytes or fields shows.
    {0x01020304u, 0x05060708u, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
};

// Texts are compared instead of raw arrays so that a failed check prints the bytes. Each byte
// takes two digits and a space, which with the terminator fills two[4] exactly; the trailing space
// is on both sides of a comparison.
std::string Hex(const unsigned char *bytes, size_t count)
{
    std::string text;
    char two[4];
    for (size_t i = 0; i < count; i++) {
        snprintf(two, sizeof two, "%02x ", bytes[i]);
        text += two;
    }
    return text;
}

TEST(Message, WireBytesAreBigEndian)
{
    for (const WireCase &c : kWireCases) {
        unsigned char wire[kMessageSize];
        // No row expects 0xAA, so a byte that EncodeMessage leaves unwritten shows as a mismatch.
        memset(wire, 0xAA, sizeof wire);
        EncodeMessage(ControlMessage{c.cmd, c.data}, wire);
        EXPECT_EQ(Hex(wire, 8), Hex(c.wire, 8)) << "cmd " << c.cmd << ", data " << c.data;

        // Decodes the table's bytes, not the encoder's output, so that the same mistake in both
        // functions cannot cancel out.
        ControlMessage back = DecodeMessage(c.wire);
        EXPECT_EQ(back.cmd, c.cmd) << Hex(c.wire, 8);
        EXPECT_EQ(back.data, c.data) << Hex(c.wire, 8);
    }
}

// Two connected local sockets; SOCK_SEQPACKET keeps every write a record
// of its own, so a read returns one piece of a message at a time.
class SocketPair : public testing::Test {
protected:
    // Must come before any other use of the descriptors. The type decides what a test can show:
    // SOCK_STREAM for byte counts and end of stream, SOCK_SEQPACKET for reads that come back in
    // pieces.
    void Open(int type)
    {
        ASSERT_EQ(socketpair(AF_UNIX, type, 0, ends_), 0) << strerror(errno);
    }

    void SetUp() override
    {
        // As in the program, a send to a closed peer must fail, not kill.
        old_pipe_ = signal(SIGPIPE, SIG_IGN);
    }

    // Runs after a failed assertion too. The signal handler and nUnitLimitMs belong to the whole
    // process, so both are put back for the tests that follow; a saved limit of 0 means that the
    // test never changed it.
    void TearDown() override
    {
        CloseNear();
        CloseFar();
        signal(SIGPIPE, old_pipe_);
        if (saved_limit_ != 0)
            nUnitLimitMs = saved_limit_;
    }

    void CloseNear()
    {
        if (ends_[0] >= 0)
            close(ends_[0]);
        // Marks the end as closed, so that TearDown does not close the same number again after a
        // test has closed it.
        ends_[0] = -1;
    }

    void CloseFar()
    {
        if (ends_[1] >= 0)
            close(ends_[1]);
        ends_[1] = -1;
    }

    void Write(const void *bytes, size_t count)
    {
        ASSERT_EQ(write(far(), bytes, count), static_cast<ssize_t>(count));
    }

    // The unit limit, shortened for the socket and the readers alike.
    void ReceiveTimeout(int millis)
    {
        // Only the first call saves the limit; a second one in the same test would otherwise save
        // the shortened value and TearDown would restore that.
        if (saved_limit_ == 0)
            saved_limit_ = nUnitLimitMs;
        nUnitLimitMs = millis;
        // The whole time goes into the microseconds field, which must stay below 1000000, so
        // millis must be under 1000: 50 gives 50000.
        struct timeval limit = {0, millis * 1000};
        setsockopt(near(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    int near() const { return ends_[0]; }
    int far() const { return ends_[1]; }

private:
    int ends_[2] = {-1, -1};
    void (*old_pipe_)(int) = SIG_DFL;
    int32_t saved_limit_ = 0;
};

TEST_F(SocketPair, SendMessagePutsTheWireBytes)
{
    Open(SOCK_STREAM);
    ASSERT_EQ(send_message(near(), CMD_C2S, 1024), 0);
    // Larger than a message, so that surplus bytes would make the read return more than 8.
    unsigned char got[16];
    ASSERT_EQ(read(far(), got, sizeof got), 8);
    const unsigned char expected[8] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00};
    EXPECT_EQ(Hex(got, 8), Hex(expected, 8));
}

TEST_F(SocketPair, MessageInTwoPiecesIsOneMessage)
{
    Open(SOCK_SEQPACKET);
    const unsigned char wire[8] = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x20, 0x00};
    Write(wire, 4);
    Write(wire + 4, 4);
    // Neither field is expected to be 99, so values left untouched would fail the checks below.
    ControlMessage msg = {99, 99};
    ASSERT_EQ(recv_message(near(), &msg), 0);
    EXPECT_EQ(msg.cmd, CMD_S2C);
    EXPECT_EQ(msg.data, 8192u);
}

TEST_F(SocketPair, IncompleteMessageFails)
{
    Open(SOCK_STREAM);
    const unsigned char half[4] = {0, 0, 0, 1};
    Write(half, sizeof half);
    CloseFar();
    unsigned char buf[8];
    // The first call uses up the four bytes and then meets the end of the stream; the second meets
    // it straight away. Both give 1, the result for an incomplete message.
    EXPECT_EQ(recv_data(near(), buf, sizeof buf, 0), 1) << "half, then the end of the stream";
    EXPECT_EQ(recv_data(near(), buf, sizeof buf, 0), 1) << "nothing, the stream has ended";
}

TEST_F(SocketPair, SilentPeerEndsTheReadAtTheTimeOut)
{
    Open(SOCK_STREAM);
    ReceiveTimeout(50);
    // The far end stays open after this half, so nothing but the time-out can end the read.
    const unsigned char half[4] = {0, 0, 0, 1};
    Write(half, sizeof half);
    ControlMessage msg;
    std::string report = CaptureStderr([&] { EXPECT_EQ(recv_message(near(), &msg), 1); });
    EXPECT_EQ(report, std::string("recv(): ") + strerror(EAGAIN) + "\n");
}

// Covers the three results in turn: 0 when everything was sent, 1 when only a part was, -1 when
// the call failed.
TEST_F(SocketPair, SendDataResults)
{
    Open(SOCK_STREAM);
    const char text[8] = "abcdefg";
    EXPECT_EQ(send_data(near(), text, sizeof text, 0), 0);

    // A non-blocking socket takes only what fits: a short send.
    std::vector<char> big(4 << 20);
    int flags = fcntl(near(), F_GETFL);
    fcntl(near(), F_SETFL, flags | O_NONBLOCK);
    EXPECT_EQ(send_data(near(), big.data(), big.size(), 0), 1);
    // Blocking mode again, so the last send meets the closed peer under the same conditions as the
    // first one.
    fcntl(near(), F_SETFL, flags);

    CloseFar();
    int result = 0;
    std::string report = CaptureStderr([&] { result = send_data(near(), text, sizeof text, 0); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(report, std::string("send(): ") + strerror(EPIPE) + "\n");
}

TEST(ReportOnce, EachDistinctErrorOnce)
{
    ErrorReports reports = {};
    std::string report = CaptureStderr([&] {
        // The two errors keep alternating after i = 0 and i = 1, so remembering only the latest
        // one would print again and again. EPERM comes last to show that a new error is still
        // reported after a thousand calls.
        for (int i = 0; i < 1000; i++)
            ReportOnce(&reports, "sendto()", i % 3 == 0 ? EMSGSIZE : ENOBUFS);
        ReportOnce(&reports, "sendto()", EPERM);
    });
    EXPECT_EQ(report, std::string("sendto(): ") + strerror(EMSGSIZE) + "\nsendto(): " + strerror(ENOBUFS) +
                          "\nsendto(): " + strerror(EPERM) + "\n");
}

// More kinds of failure than the record holds: those it has room for are
// reported once each, the rest not at all, and the record stays within
// its own bounds (a guard behind it keeps its bytes).
TEST(ReportOnce, MoreKindsOfErrorThanTheRecordHolds)
{
    struct {
        ErrorReports reports;
        unsigned char guard[64];
    } record;
    memset(&record, 0, sizeof record);
    memset(record.guard, 0x5a, sizeof record.guard);
    const int kinds[] = {EPERM, ENOENT, EINTR, EIO, ENXIO, EBADF, EAGAIN, ENOMEM,
                         EACCES, EFAULT, EBUSY, EEXIST, ENODEV, EINVAL, ENFILE, EMFILE};
    const size_t room = sizeof record.reports.seen / sizeof record.reports.seen[0];
    // Guarantees at least three kinds that find no room, whatever size the record has.
    ASSERT_GT(sizeof kinds / sizeof kinds[0], room + 2);
    std::string report = CaptureStderr([&] {
        // The later rounds repeat both sorts: errors already recorded must stay quiet, and those
        // that found no room must not be printed or stored on another try.
        for (int round = 0; round < 3; round++)
            for (int err : kinds)
                ReportOnce(&record.reports, "send()", err);
    });
    std::string expected;
    for (size_t i = 0; i < room; i++)
        expected += std::string("send(): ") + strerror(kinds[i]) + "\n";
    EXPECT_EQ(report, expected);
    EXPECT_EQ(record.reports.count, static_cast<int>(room));
    for (unsigned char byte : record.guard)
        ASSERT_EQ(byte, 0x5a) << "the record was written past its end";
}

// All the calls share one record, which limits the printing only: each call must still return
// -EPIPE to its caller.
TEST_F(SocketPair, WriteBlockReportsARepeatedFailureOnce)
{
    Open(SOCK_STREAM);
    CloseFar();
    char block[64] = {};
    ErrorReports reports = {};
    std::string report = CaptureStderr([&] {
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(WriteBlock(near(), block, sizeof block, &reports, MonotonicMs()), -EPIPE);
    });
    EXPECT_EQ(report, std::string("send(): ") + strerror(EPIPE) + "\n");
}

// Pins both edges: 1 and 65536 are the first and last valid sizes. The two largest values would
// turn negative in a signed 32-bit comparison and could then pass an upper limit.
TEST(ValidBlockSize, Range)
{
    const struct {
        uint32_t size;
        bool valid;
    } cases[] = {
        {0, false}, {1, true}, {1024, true}, {65535, true}, {65536, true},
        {65537, false}, {0x80000000u, false}, {0xFFFFFFFFu, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ValidBlockSize(c.size), c.valid) << c.size;
}

// A real client's longest series must end inside the server's limit on
// one connection: a size added to the default table, or a longer phase or
// unit limit, must come with a longer connection limit.
TEST(ConnectionLimit, OutlastsTheLongestSeries)
{
    EXPECT_GT(kConnectionLimitS, kLongestSeriesS);
}

TEST_F(SocketPair, ReadUnitGathersPieces)
{
    Open(SOCK_SEQPACKET);
    // The octal escape ends before the a, so this is four bytes, the first with the value 1. Four
    // and six make the ten asked for, which no single read of this socket can return.
    Write("\1abc", 4);
    Write("defghi", 6);
    char buf[16] = {};
    EXPECT_EQ(ReadUnit(near(), buf, 10, MonotonicMs()), 10);
    EXPECT_EQ(std::string(buf, 10), "\1abcdefghi");
}

TEST_F(SocketPair, ReadUnitStopsWhenThePeerCloses)
{
    Open(SOCK_STREAM);
    Write("xyz", 3);
    CloseFar();
    char buf[16];
    // Three of ten bytes arrived, yet the result is 0 and not 3: a unit cut off by the peer's
    // close counts as the end, without a message.
    std::string report = CaptureStderr([&] { EXPECT_EQ(ReadUnit(near(), buf, 10, MonotonicMs()), 0); });
    EXPECT_EQ(report, "");
}

// The caller names the call in its report; the reader says nothing.
TEST_F(SocketPair, ReadUnitFailsOnTheTimeOut)
{
    Open(SOCK_STREAM);
    ReceiveTimeout(50);
    char buf[16];
    int result = 0;
    std::string report = CaptureStderr([&] { result = ReadUnit(near(), buf, 10, MonotonicMs()); });
    // Failures come back as a negative errno. POSIX lets the two names have different values, so
    // either is accepted.
    EXPECT_TRUE(result == -EAGAIN || result == -EWOULDBLOCK) << result;
    EXPECT_EQ(report, "");
}

TEST_F(SocketPair, WriteBlockSendsTheWholeBlock)
{
    Open(SOCK_STREAM);
    char block[4096];
    memset(block, 'x', sizeof block);
    // Makes the first byte differ from the rest, so that a shifted block would not compare equal.
    block[0] = 1;
    // The same thread writes and then reads, so the whole block has to fit in the socket's buffer
    // before anything is taken out.
    EXPECT_EQ(WriteBlock(near(), block, sizeof block, nullptr, MonotonicMs()), 4096);
    char got[4096];
    EXPECT_EQ(ReadUnit(far(), got, sizeof got, MonotonicMs()), 4096);
    EXPECT_EQ(memcmp(got, block, sizeof block), 0);
}

TEST_F(SocketPair, WriteBlockToAClosedPeerFails)
{
    Open(SOCK_STREAM);
    CloseFar();
    char block[64] = {};
    int result = 0;
    // Without a record of earlier errors the failure is still printed, and SIGPIPE is ignored by
    // SetUp, so the send returns EPIPE instead of ending the test process.
    std::string report = CaptureStderr([&] { result = WriteBlock(near(), block, sizeof block, nullptr, MonotonicMs()); });
    EXPECT_EQ(result, -EPIPE);
    EXPECT_EQ(report, std::string("send(): ") + strerror(EPIPE) + "\n");
}

}  // namespace
