// SPDX-License-Identifier: BSD-2-Clause
// datacall: the transfer calls of the block and datagram loops, made as
// plain system calls.
//
// glibc's send, recv, sendto and recvfrom are thread-cancellation points:
// in a process with more than one thread (every server, the UDP client)
// each call switches the thread to asynchronous cancellation and back
// around the system call, some 50 instructions a block on x86-64 and 75 on
// PowerPC, more than the rest of the loop. No thread of pivra is ever
// cancelled, so for it that is pure cost. The system call made is the one
// glibc makes, and its results are the same: the count, or -1 with errno
// (EINTR when a signal cut it before any byte moved), and a short count
// when a signal or the time-out cut it later.
#ifndef DATACALL_H
#define DATACALL_H

#include <cstddef>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__i386__)
#include <linux/net.h>
#endif

// The sanitizers see a thread's calls through glibc's: ThreadSanitizer
// runs a signal's handler only once the thread is inside one of them (a
// raw call blocked in a send would keep the alarm from ever ending the
// phase), and AddressSanitizer checks their buffers. Their builds keep
// glibc's calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PIVRA_LIBC_DATA_CALLS 1
#endif

#if !defined(PIVRA_LIBC_DATA_CALLS) && defined(__i386__)
// 32-bit x86 kernels before 4.3 have the socket calls only behind
// socketcall, which is what glibc uses there too, so that the static
// program for boards runs on any kernel.
inline ssize_t SocketCall(int call, long a, long b, long c, long d, long e, long f)
{
    long args[6] = {a, b, c, d, e, f};
    return syscall(SYS_socketcall, call, args);
}
#endif

inline ssize_t DataSendTo(int sock, const void *buf, size_t len, int flags, const sockaddr *to, socklen_t tolen)
{
#if defined(PIVRA_LIBC_DATA_CALLS)
    return sendto(sock, buf, len, flags, to, tolen);
#elif defined(__i386__)
    return SocketCall(SYS_SENDTO, sock, reinterpret_cast<long>(buf), static_cast<long>(len), flags,
                      reinterpret_cast<long>(to), static_cast<long>(tolen));
#else
    return syscall(SYS_sendto, sock, buf, len, flags, to, tolen);
#endif
}

inline ssize_t DataRecvFrom(int sock, void *buf, size_t len, int flags, sockaddr *from, socklen_t *fromlen)
{
#if defined(PIVRA_LIBC_DATA_CALLS)
    return recvfrom(sock, buf, len, flags, from, fromlen);
#elif defined(__i386__)
    return SocketCall(SYS_RECVFROM, sock, reinterpret_cast<long>(buf), static_cast<long>(len), flags,
                      reinterpret_cast<long>(from), reinterpret_cast<long>(fromlen));
#else
    return syscall(SYS_recvfrom, sock, buf, len, flags, from, fromlen);
#endif
}

// send and recv are sendto and recvfrom without an address, as in glibc.
inline ssize_t DataSend(int sock, const void *buf, size_t len, int flags)
{
    return DataSendTo(sock, buf, len, flags, nullptr, 0);
}

inline ssize_t DataRecv(int sock, void *buf, size_t len, int flags)
{
    return DataRecvFrom(sock, buf, len, flags, nullptr, nullptr);
}

#endif
