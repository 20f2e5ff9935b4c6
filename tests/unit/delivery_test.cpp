// SPDX-License-Identifier: BSD-2-Clause
// The clients' wait for delivery at the end of a transmit phase, on a real
// loopback TCP connection, whose send queue empties only as the peer's TCP
// acknowledges: a peer that takes everything, one whose window is full and
// that reads only later, one that never reads, and one that resets; and
// how soon the wait ends after a peer that reads at once or slowly.
#include "pivra.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

long MillisSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A connection on 127.0.0.1 whose receiving end has a small receive
// buffer, so that the sender's queue stays full while nobody reads.
class Loopback : public testing::Test {
protected:
    void SetUp() override
    {
        old_pipe_ = signal(SIGPIPE, SIG_IGN);
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0) << strerror(errno);
        // Set before listen, so the accepted end has it from its handshake.
        int small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0) << strerror(errno);
        ASSERT_EQ(listen(listener, 1), 0) << strerror(errno);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        sender_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(sender_, 0) << strerror(errno);
        ASSERT_EQ(connect(sender_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        receiver_ = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(receiver_, 0) << strerror(errno);
    }

    void TearDown() override
    {
        if (sender_ >= 0)
            close(sender_);
        if (receiver_ >= 0)
            close(receiver_);
        signal(SIGPIPE, old_pipe_);
    }

    // Sends until the socket takes no more: the peer's window and our send
    // buffer are full. Returns the bytes sent.
    size_t Fill()
    {
        int flags = fcntl(sender_, F_GETFL);
        fcntl(sender_, F_SETFL, flags | O_NONBLOCK);
        std::vector<char> chunk(16384, 'x');
        size_t sent = 0;
        for (;;) {
            ssize_t n = send(sender_, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        fcntl(sender_, F_SETFL, flags);
        return sent;
    }

    // Reads until the stream has given want bytes or ends.
    void Drain(size_t want)
    {
        std::vector<char> chunk(65536);
        size_t got = 0;
        while (got < want) {
            ssize_t n = recv(receiver_, chunk.data(), chunk.size(), 0);
            if (n <= 0)
                return;
            got += static_cast<size_t>(n);
        }
    }

    int sender_ = -1;
    int receiver_ = -1;

private:
    void (*old_pipe_)(int) = SIG_DFL;
};

TEST_F(Loopback, DataThePeerTookIsDeliveredAtOnce)
{
    const char block[1000] = {};
    ASSERT_EQ(send(sender_, block, sizeof block, 0), static_cast<ssize_t>(sizeof block));
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(WaitDelivered(sender_, 5000));
    EXPECT_LT(MillisSince(start), 1000);
}

TEST_F(Loopback, WaitEndsWhenTheSlowPeerHasReadItAll)
{
    size_t sent = Fill();
    ASSERT_GT(sent, 8192u);
    std::thread reader([this, sent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Drain(sent);
    });
    Clock::time_point start = Clock::now();
    bool delivered = WaitDelivered(sender_, 20000);
    long took = MillisSince(start);
    reader.join();
    EXPECT_TRUE(delivered);
    EXPECT_GE(took, 250) << "the queue cannot empty before the peer reads";
    EXPECT_LT(took, 10000);
}

// How late the wait ends: a full queue is drained by a peer that reads at
// once, or only after a pause and then in small pieces; the wait must end
// soon after the peer has it all, not at the next of a few long polls.
// The smallest of several rounds is taken, so that a round whose threads
// the machine held back says nothing either way.
struct Lateness {
    long wait_ms;     // the whole wait
    long behind_ms;   // from the peer's last read to the wait's end
};

class Delivery : public Loopback {
protected:
    // The client's own socket buffers: a queue of what one phase leaves.
    void SetUp() override
    {
        Loopback::SetUp();
        SetSocketBuffers(sender_);
    }

    Lateness Least(long pause_ms, size_t piece, long piece_pause_us)
    {
        Lateness least = {LONG_MAX, LONG_MAX};
        for (int round = 0; round < 5; round++) {
            size_t sent = Fill();
            EXPECT_GT(sent, 8192u);
            Clock::time_point read_all;
            Clock::time_point start = Clock::now();
            std::thread reader([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                std::vector<char> chunk(piece);
                size_t got = 0;
                while (got < sent) {
                    ssize_t n = recv(receiver_, chunk.data(), chunk.size(), 0);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                    if (piece_pause_us > 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(piece_pause_us));
                }
                read_all = Clock::now();
            });
            bool delivered = WaitDelivered(sender_, 20000);
            Clock::time_point end = Clock::now();
            reader.join();
            EXPECT_TRUE(delivered);
            auto ms = [](Clock::duration d) {
                return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
            };
            least.wait_ms = std::min(least.wait_ms, ms(end - start));
            least.behind_ms = std::min(least.behind_ms, ms(end - read_all));
        }
        return least;
    }
};

TEST_F(Delivery, APeerThatReadsAtOnceEndsTheWaitAtOnce)
{
    Lateness least = Least(0, 65536, 0);
    EXPECT_LT(least.wait_ms, 50);
}

TEST_F(Delivery, APeerThatReadsSlowlyEndsTheWaitSoonAfterItsLastRead)
{
    Lateness least = Least(30, 4096, 200);
    EXPECT_GE(least.wait_ms, 25) << "the queue cannot empty before the peer reads";
    EXPECT_LT(least.behind_ms, 25);
}

TEST_F(Loopback, PeerThatNeverReadsEndsTheWaitAtTheLimit)
{
    ASSERT_GT(Fill(), 8192u);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitDelivered(sender_, 400));
    long took = MillisSince(start);
    // The wait counts whole microseconds and this whole milliseconds, both
    // cut short: 399.999 ms shows as 399.
    EXPECT_GE(took, 399);
    EXPECT_LT(took, 3000);
}

TEST_F(Loopback, PeerThatResetsEndsTheWaitAtOnce)
{
    ASSERT_GT(Fill(), 8192u);
    std::thread resetter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        linger hard = {1, 0};
        setsockopt(receiver_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(receiver_);
        receiver_ = -1;
    });
    Clock::time_point start = Clock::now();
    bool delivered = WaitDelivered(sender_, 20000);
    long took = MillisSince(start);
    resetter.join();
    EXPECT_FALSE(delivered);
    EXPECT_LT(took, 5000) << "a reset connection never drains; the wait must not run to its limit";
}

TEST(WaitDelivered, DatagramSocketWithNothingQueued)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0) << strerror(errno);
    EXPECT_TRUE(WaitDelivered(sock, 1000));
    close(sock);
}

TEST(WaitDelivered, NoSocketIsNoWait)
{
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitDelivered(-1, 5000));
    EXPECT_LT(MillisSince(start), 1000);
}

}  // namespace
