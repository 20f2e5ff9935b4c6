// SPDX-License-Identifier: BSD-2-Clause
// init: process 1 of the kernel tests' PowerPC system, the only other
// program in its initramfs beside /pivra. It sets up the network from its
// environment, runs /pivra with its own arguments, sends it SIGINT when a
// datagram asks for it, reports how the program ended on the console and
// resets the machine (qemu-system-ppc -no-reboot then exits).
//
// The kernel hands init the words after "--" on its command line as
// arguments, and its words of the form NAME=value (without a dot) as the
// environment:
//   PIVRA_ADDR=<a.b.c.d>/<prefix length>  the address of eth0
//   PIVRA_GATEWAY=<a.b.c.d>               the default route (optional)
//   PIVRA_SIGNAL_PORT=<port>              a datagram to this UDP port sends
//                                         the program SIGINT (optional)
//   PIVRA_STDERR=<device>                 the program's error stream, so
//                                         that a test reads it apart from
//                                         its output (optional)
// The console lines a test reads:
//   "pivra-init: network up"
//   "pivra-init: SIGINT sent"
//   "pivra-init: exit status <n>" or "pivra-init: killed by signal <n>"
//   "pivra-init: Udp: ..." twice: the kernel's UDP counters, names and
//   values, as /proc/net/snmp gives them after the program's end
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void Fail(const char *what)
{
    fprintf(stderr, "pivra-init: %s: %s\n", what, strerror(errno));
}

static sockaddr IPv4(in_addr_t addr)
{
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addr;
    sockaddr out;
    memcpy(&out, &in, sizeof out);
    return out;
}

// Gives a device its address and netmask and brings it up, with the ioctls
// that every kernel has (no netlink code needed).
static bool SetUp(int sock, const char *dev, in_addr_t addr, int prefix)
{
    ifreq req = {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", dev);
    req.ifr_addr = IPv4(addr);
    if (ioctl(sock, SIOCSIFADDR, &req) != 0) {
        Fail("SIOCSIFADDR");
        return false;
    }
    req.ifr_netmask = IPv4(htonl(prefix == 0 ? 0 : ~0u << (32 - prefix)));
    if (ioctl(sock, SIOCSIFNETMASK, &req) != 0) {
        Fail("SIOCSIFNETMASK");
        return false;
    }
    if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) {
        Fail("SIOCGIFFLAGS");
        return false;
    }
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(sock, SIOCSIFFLAGS, &req) != 0) {
        Fail("SIOCSIFFLAGS");
        return false;
    }
    return true;
}

static bool AddDefaultRoute(int sock, in_addr_t gateway)
{
    rtentry route = {};
    route.rt_dst = IPv4(INADDR_ANY);
    route.rt_genmask = IPv4(INADDR_ANY);
    route.rt_gateway = IPv4(gateway);
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    if (ioctl(sock, SIOCADDRT, &route) != 0) {
        Fail("SIOCADDRT");
        return false;
    }
    return true;
}

static bool SetUpNetwork()
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        Fail("socket()");
        return false;
    }
    bool good = SetUp(sock, "lo", htonl(INADDR_LOOPBACK), 8);
    const char *addr = getenv("PIVRA_ADDR");
    if (good && addr != nullptr) {
        char text[32];
        snprintf(text, sizeof text, "%s", addr);
        char *slash = strchr(text, '/');
        int prefix = slash != nullptr ? atoi(slash + 1) : 24;
        if (slash != nullptr)
            *slash = '\0';
        in_addr parsed;
        if (inet_aton(text, &parsed) == 0 || prefix < 0 || prefix > 32) {
            fprintf(stderr, "pivra-init: bad PIVRA_ADDR %s\n", addr);
            good = false;
        } else {
            good = SetUp(sock, "eth0", parsed.s_addr, prefix);
        }
    }
    const char *gateway = getenv("PIVRA_GATEWAY");
    if (good && gateway != nullptr) {
        in_addr parsed;
        good = inet_aton(gateway, &parsed) != 0 && AddDefaultRoute(sock, parsed.s_addr);
    }
    close(sock);
    return good;
}

// The socket whose datagrams ask for SIGINT, or -1 when none was asked for.
static int OpenSignalPort()
{
    const char *port = getenv("PIVRA_SIGNAL_PORT");
    if (port == nullptr)
        return -1;
    // Not inherited: the program starts with its standard descriptors only.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        Fail("socket(signal port)");
        return -1;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(port)));
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        Fail("bind(signal port)");
        close(sock);
        return -1;
    }
    return sock;
}

// Waits for the program to end, passing on a SIGINT for each datagram to
// the signal port; returns its wait status.
static int Supervise(pid_t child, int children, int trigger)
{
    for (;;) {
        pollfd watch[2] = {{children, POLLIN, 0}, {trigger, POLLIN, 0}};
        if (poll(watch, trigger >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll()");
            return -1;
        }
        if ((watch[1].revents & POLLIN) != 0) {
            char ignored[64];
            recv(trigger, ignored, sizeof ignored, 0);
            kill(child, SIGINT);
            printf("pivra-init: SIGINT sent\n");
            fflush(stdout);
        }
        if ((watch[0].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            if (read(children, &info, sizeof info) < 0)
                continue;
            int status = 0;
            // Process 1 inherits every orphan; only the program's end counts.
            for (pid_t done; (done = waitpid(-1, &status, WNOHANG)) > 0;)
                if (done == child)
                    return status;
        }
    }
}

// The guest's side of the datagram counts, which a test sets against the
// program's figures and the host's counters.
static void PrintUdpCounters()
{
    FILE *snmp = fopen("/proc/net/snmp", "r");
    if (snmp == nullptr) {
        Fail("/proc/net/snmp");
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, snmp) != nullptr)
        if (strncmp(line, "Udp: ", 5) == 0)
            printf("pivra-init: %s", line);
    fclose(snmp);
}

int main(int argc, char **argv)
{
    (void)argc;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The program's end comes through a descriptor, so the wait needs no
    // handler and misses no signal that comes before it.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    int children = signalfd(-1, &chld, SFD_CLOEXEC);
    int trigger = OpenSignalPort();
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
        Fail("mount(/proc)");
    if (children >= 0 && SetUpNetwork()) {
        printf("pivra-init: network up\n");
        pid_t child = fork();
        if (child == 0) {
            sigprocmask(SIG_UNBLOCK, &chld, nullptr);
            const char *err = getenv("PIVRA_STDERR");
            int fd = err != nullptr ? open(err, O_WRONLY | O_NOCTTY) : -1;
            if (err != nullptr && (fd < 0 || dup2(fd, 2) != 2))
                Fail(err);
            if (fd > 2)
                close(fd);
            argv[0] = const_cast<char *>("pivra");
            execv("/pivra", argv);
            Fail("execv(/pivra)");
            _exit(127);
        }
        int status = child > 0 ? Supervise(child, children, trigger) : -1;
        if (child < 0)
            Fail("fork()");
        if (status != -1 && WIFEXITED(status))
            printf("pivra-init: exit status %d\n", WEXITSTATUS(status));
        else if (status != -1 && WIFSIGNALED(status))
            printf("pivra-init: killed by signal %d\n", WTERMSIG(status));
        PrintUdpCounters();
    } else if (children < 0) {
        Fail("signalfd()");
    }
    fflush(stdout);
    sync();
    // Process 1 must not return; a reset ends qemu started with -no-reboot.
    reboot(RB_AUTOBOOT);
    Fail("reboot()");
    for (;;)
        pause();
}
