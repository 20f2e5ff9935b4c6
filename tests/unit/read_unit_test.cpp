// SPDX-License-Identifier: BSD-2-Clause
// A server's read of a whole unit over TCP on loopback: the time-out
// counts for the whole unit, however the peer spreads its bytes.
#include "pivra.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// A connected TCP pair on loopback: `server` as a server's accepted
// connection (buffers and a short receive time-out), `client` the peer.
class TCPPair : public testing::Test {
protected:
    void SetUp() override
    {
        old_pipe_ = signal(SIGPIPE, SIG_IGN);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        server_ = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(server_, 0);
        SetSocketBuffers(server_);
        // A second for the minute, on the socket and in the reader.
        saved_limit_ = nUnitLimitMs;
        nUnitLimitMs = 1000;
        SetUnitTimeouts(server_);
    }

    void TearDown() override
    {
        // Ends a trickler still under way: its next send fails.
        shutdown(server_, SHUT_RDWR);
        if (trickler_.joinable())
            trickler_.join();
        if (client_ >= 0)
            close(client_);
        close(server_);
        signal(SIGPIPE, old_pipe_);
        nUnitLimitMs = saved_limit_;
    }

    // Sends count bytes, one every step.
    void Trickle(int count, std::chrono::milliseconds step)
    {
        trickler_ = std::thread([this, count, step] {
            for (int i = 0; i < count; i++) {
                char byte = static_cast<char>(i == 0);
                if (send(client_, &byte, 1, 0) != 1)
                    return;
                std::this_thread::sleep_for(step);
            }
        });
    }

    int server_ = -1;
    int client_ = -1;
    std::thread trickler_;
    void (*old_pipe_)(int) = SIG_DFL;
    int32_t saved_limit_ = 0;
};

TEST_F(TCPPair, AUnitInPiecesWithinTheLimitIsReadWhole)
{
    Trickle(16, std::chrono::milliseconds(10));
    char buf[16];
    EXPECT_EQ(ReadUnit(server_, buf, 16, MonotonicMs()), 16);
    EXPECT_EQ(buf[0], 1);
}

// Part of a block already waits when the read begins; the rest, with
// nothing after it (the end-marker block), must still end the read at once.
TEST_F(TCPPair, TheRestOfAPartBlockEndsTheReadAtOnce)
{
    char block[4096] = {1};
    ASSERT_EQ(send(client_, block, 1000, 0), 1000);
    std::thread rest([this, &block] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(client_, block + 1000, sizeof block - 1000, 0);
    });
    char buf[4096];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ReadUnit(server_, buf, sizeof buf, MonotonicMs()), 4096);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.6);
    rest.join();
}

// One byte every 200 ms never lets a per-call limit of a second run out;
// the unit's limit runs out after a second, with half of it still missing.
TEST_F(TCPPair, ATricklingPeerRunsOutOfTime)
{
    Trickle(16, std::chrono::milliseconds(200));
    char buf[32];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ReadUnit(server_, buf, 32, MonotonicMs()), -EAGAIN);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 2.5);
}

static void Ignore(int) {}

// A call cut short with time left (a stop, a debugger, a signal) is not the
// limit running out: the read goes on and returns the whole unit.
TEST_F(TCPPair, AnInterruptedReadWithTimeLeftWaitsForTheRest)
{
    struct sigaction action = {}, before = {};
    action.sa_handler = Ignore;  // no SA_RESTART: the signal cuts the call
    sigaction(SIGUSR2, &action, &before);
    pthread_t reader = pthread_self();
    std::thread peer([this, reader] {
        char half[8] = {1};
        send(client_, half, sizeof half, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(reader, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send(client_, half, sizeof half, 0);
    });
    char buf[16];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ReadUnit(server_, buf, 16, MonotonicMs()), 16);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.9);
    peer.join();
    sigaction(SIGUSR2, &before, nullptr);
}

TEST_F(TCPPair, APeerThatClosesInMidUnit)
{
    ASSERT_EQ(send(client_, "\1abc", 4, 0), 4);
    close(client_);
    client_ = -1;
    char buf[16];
    EXPECT_EQ(ReadUnit(server_, buf, 16, MonotonicMs()), 0);
}

TEST_F(TCPPair, APeerThatResetsInMidUnit)
{
    ASSERT_EQ(send(client_, "\1abc", 4, 0), 4);
    struct linger reset = {1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(client_);
    client_ = -1;
    char buf[16];
    EXPECT_EQ(ReadUnit(server_, buf, 16, MonotonicMs()), -ECONNRESET);
}

TEST_F(TCPPair, ARequestArrivesWhole)
{
    unsigned char wire[kMessageSize];
    EncodeMessage(ControlMessage{CMD_C2S, 1024}, wire);
    ASSERT_EQ(send(client_, wire, 3, 0), 3);
    std::thread rest([this, &wire] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(client_, wire + 3, 5, 0);
    });
    ControlMessage msg = {};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ReadMessage(server_, &msg), static_cast<int>(kMessageSize));
    // The rest wakes the reader at once, not only at the time-out.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.6);
    rest.join();
    EXPECT_EQ(msg.cmd, static_cast<uint32_t>(CMD_C2S));
    EXPECT_EQ(msg.data, 1024u);
}

}  // namespace
