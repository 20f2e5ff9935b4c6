// SPDX-License-Identifier: BSD-2-Clause
// pivra: start-up: banner, command line, address resolution, the choice
// of side and protocol, and the threads of the server side.
#include "pivra.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

int32_t tSizes[kSeriesSizes] = {1024, 2048, 4096, 8192, 16384, 32767};
uint32_t ntSizes = 6;
int32_t nPort = 18767;
int32_t nAuxPort = 18768;
const int32_t sobufsize = 131072;
in_addr_t addr_local = 0;
in_addr_t addr_server = 0;
int32_t bSRV = 0;
int32_t bTCP = 0;
int32_t bUDP = 0;
pthread_t thread;
const char *rcsrev = PIVRA_REVISION_PREFIX PIVRA_VERSION " $";  // the project version, from the build files

static void PrintBanner()
{
    char version[32];
    snprintf(version, sizeof version, "%s", rcsrev + sizeof PIVRA_REVISION_PREFIX - 1);
    version[strcspn(version, " ")] = '\0';
    printf("\nPIVRA - Network Throughput Benchmark, Version %s\n", version);
    printf("TCP and UDP throughput between two hosts, by the pivra developers\n");
}

[[noreturn]] static void usage()
{
    printf("\n"
           "Usage: pivra [options] [<server>]\n"
           "\n"
           "  -s            run server side of benchmark (otherwise run client)\n"
           "  -b <size>[k]  use this block size (otherwise run with 1,2,4,8,16 and 32k)\n"
           "\n"
           "  -t            use TCP protocol for benchmark\n"
           "  -u            use UDP protocol for benchmark\n"
           "  -h <addr>     bind TCP and UDP servers to this local host address/name only\n"
           "                (default is to bind to all local addresses)\n"
           "  -p <port>     bind TCP and UDP servers to this port (default is %d)\n"
           "\n"
           "  <server>      If the client side of the benchmark is running,\n"
           "                a server name or address is required.\n"
           "\n"
           "The server side can run either TCP (-t) or UDP (-u) protocol or both\n"
           "(default, if neither -t or -u is specified). The client runs one of\n"
           "these protocols only (must specify -t or -u).\n"
           "\n",
           static_cast<int>(nPort));
    exit(1);  // NOLINT(concurrency-mt-unsafe): only called before any thread starts
}

static void handler(int)
{
    _exit(0);
}

static int sock_init()
{
    return 0;
}

int32_t ParseBlockSize(const char *text)
{
    // Saturate while converting so that any number of digits, with or
    // without the k, still lands above the largest block size.
    const int64_t ceiling = int64_t(1) << 40;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int64_t value = 0;
    const char *digits = p;
    for (; isdigit(static_cast<unsigned char>(*p)); p++)
        if (value < ceiling)
            value = value * 10 + (*p - '0');
    if (p == digits)
        p = text;  // no number: the conversion stopped at the very start
    if (*p == 'k')
        value *= 1024;
    if (negative)
        value = -value;
    if (value > 65535)
        return kBufferSize;
    if (value <= 0)
        return 1;
    return static_cast<int32_t>(value);
}

int32_t ParsePort(const char *text)
{
    // The whole number in 64 bits, then its low 32 bits, on every build:
    // long is 32 bits on the 32-bit targets and would saturate there.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(strtoll(text, nullptr, 10))));
}

// Numeric texts are never looked up by name: one that does not parse
// stays the all-ones address, as inet_addr gives it.
static bool ResolveAddress(const char *text, in_addr_t *addr)
{
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        *addr = inet_addr(text);
        return true;
    }
    struct hostent *host = gethostbyname(text);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    if (host == nullptr || host->h_addr_list[0] == nullptr) {
        fprintf(stderr, "gethostbyname(): %s\n", hstrerror(h_errno));
        return false;
    }
    memcpy(addr, host->h_addr_list[0], sizeof *addr);
    return true;
}

// Only the main thread takes the alarm: every other thread blocks it, so
// the process-wide alarm always lands on the main thread (watching the
// servers, or timing the phases on a client) and never interrupts a
// listener's or receiver's wait. The new thread inherits the mask in force
// while it is created.
static bool StartThread(void *(*run)(void *))
{
    sigset_t alarm_only, before;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &before);
    int created = pthread_create(&thread, nullptr, run, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created == 0) {
        // Never joined: a thread that ends on a failure (a receiver whose
        // port is taken) releases its stack at once, not at process exit.
        pthread_detach(thread);
        return true;
    }
    printf("Cannot create additional thread.\n");
    return false;
}

static void ParseOptions(int argc, char **argv, const char **local)
{
    // Options may follow the server operand whatever the environment:
    // glibc's getopt would stop at the first operand under POSIXLY_CORRECT.
    unsetenv("POSIXLY_CORRECT");  // NOLINT(concurrency-mt-unsafe): before any thread starts
    int opt;
    while ((opt = getopt(argc, argv, "?stunp:m:a:dh:b:")) != -1) {  // NOLINT(concurrency-mt-unsafe): before any thread
        switch (opt) {
        case 'b':
            tSizes[0] = ParseBlockSize(optarg);
            ntSizes = 1;
            break;
        case 'h':
            *local = optarg;
            break;
        case 'p':
            nPort = ParsePort(optarg);
            nAuxPort = static_cast<int32_t>(static_cast<uint32_t>(nPort) + 1);
            break;
        case 's':
            bSRV = 1;
            break;
        case 't':
            bTCP = 1;
            break;
        case 'u':
            bUDP = 1;
            break;
        default:
            usage();
        }
    }
}

// The main thread watches the servers until none is left: a server whose
// every service failed to start would otherwise idle for good, and a
// service manager would never see it fail.
[[noreturn]] static void RunServerSide()
{
    printf("\n");
    // exit() is safe beside the running threads: they share no object
    // with a destructor. sleep() is marked unsafe for a changed SIGCHLD,
    // which keeps its default action here.
    if (!PrepareServers(bTCP + bUDP))
        exit(1);  // NOLINT(concurrency-mt-unsafe)
    if (bTCP && !StartThread(TCP_Server))
        exit(2);  // NOLINT(concurrency-mt-unsafe)
    if (bUDP && (!StartThread(UDP_Receiver) || !StartThread(UDP_Server)))
        exit(2);  // NOLINT(concurrency-mt-unsafe)
    WatchServers();
    // The receiver's own report, if it fails too, comes before the end.
    while (bUDP && !udpd && !bUDPFailed)
        sleep(1);  // NOLINT(concurrency-mt-unsafe)
    fflush(stdout);
    exit(1);  // NOLINT(concurrency-mt-unsafe)
}

// A launcher may start us with a standard descriptor closed; the first
// socket would then take its number, and the banner would go out on the
// connection, or reports onto a client's. Returns false when even
// /dev/null cannot be opened.
static bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one.
        int opened = open("/dev/null", O_RDWR);  // NOLINT(android-cloexec-open): must be inherited as a standard descriptor
        if (opened != fd)
            return false;
    }
    return true;
}

// Returns false when the client's receiver could not set up.
static bool WaitForReceiver()
{
    while (!udpd) {
        if (bUDPFailed)
            return false;
        sleep(1);  // NOLINT(concurrency-mt-unsafe): SIGCHLD keeps its default action
    }
    return true;
}

// Before anything is printed: whoever waits for the banner to stop us (a
// service manager, a test) must find SIGINT ending us with status 0.
static void SetUpSignals()
{
    signal(SIGINT, handler);
    // Installed before any phase, so that a stray alarm cannot end the
    // process; and unblocked, since a launcher may have started us with
    // either signal blocked, and then no timed phase would ever end.
    InstallAlarmHandler();
    sigset_t relied;
    sigemptyset(&relied);
    sigaddset(&relied, SIGINT);
    sigaddset(&relied, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &relied, nullptr);
    // A send to a peer that has gone must fail, not end the process; the
    // mask is inherited by every thread started later.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

int pivra_main(int argc, char **argv)
{
    if (!OpenStandardDescriptors())
        return 1;
    SetUpSignals();

    // Each line reaches a file or pipe once it is complete, as it does a
    // terminal: a server logged to a file would otherwise show a session
    // only once 4 KiB had gathered, and a stop would lose the last lines.
    // Should it fail, the output is as it was, fully buffered.
    static_cast<void>(setvbuf(stdout, nullptr, _IOLBF, BUFSIZ));
    PrintBanner();
    if (argc == 1)
        usage();
    const char *local = nullptr;
    ParseOptions(argc, argv, &local);
    if (bSRV && !bTCP && !bUDP)
        bTCP = bUDP = 1;

    if (bTCP || bUDP) {
        if (sock_init() != 0) {
            perror("sock_init()");
            return 1;
        }
        if (local != nullptr && !ResolveAddress(local, &addr_local))
            return 1;
        if (!bSRV) {
            if (optind >= argc)
                usage();
            if (!ResolveAddress(argv[optind], &addr_server))
                return 1;
        }
    }

    if (bSRV)
        RunServerSide();

    if (bTCP && bUDP)
        usage();
    if (bTCP) {
        TCP_Bench(nullptr);
    } else if (bUDP) {
        if (!StartThread(UDP_Receiver))
            return 2;
        if (!WaitForReceiver())
            return 1;
        UDP_Bench(nullptr);
    }
    printf("\n");
    return 0;
}
