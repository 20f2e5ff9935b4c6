// SPDX-License-Identifier: BSD-2-Clause
// Captures what a piece of code writes to standard output or the error
// stream, through a pipe put in place of the descriptor, so tests can pin
// the exact texts the program prints. The pipe is read only after the code
// has run, so the text must fit in it (a few kilobytes at most here).
#ifndef PIVRA_TEST_CAPTURE_H
#define PIVRA_TEST_CAPTURE_H

#include <cstdio>
#include <string>

#include <unistd.h>

template <typename Body>
std::string CaptureFd(int fd, Body body)
{
    FILE *stream = fd == STDOUT_FILENO ? stdout : stderr;
    fflush(stream);
    int ends[2];
    if (pipe(ends) != 0)
        return "<pipe failed>";
    int saved = dup(fd);
    dup2(ends[1], fd);
    close(ends[1]);
    body();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    // Every write end is closed now, so the read ends at the captured text.
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(ends[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(ends[0]);
    return text;
}

template <typename Body>
std::string CaptureStdout(Body body)
{
    return CaptureFd(STDOUT_FILENO, body);
}

template <typename Body>
std::string CaptureStderr(Body body)
{
    return CaptureFd(STDERR_FILENO, body);
}

#endif
