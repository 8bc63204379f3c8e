#pragma once
// A non-blocking socket pair, and a task body that reads one byte from a readiness, for the
// runtime tests that need a descriptor to wait on.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/fd_readiness.h"
#include "runtime/operation.h"

namespace quorvelin::runtime::testing {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Reads one byte once readable, waiting through the reactor: 1, or -1 when the read fails.
inline Operation<int> read_one_byte(FdReadiness* readiness) {
    for (;;) {
        auto readable = poll_fn([readiness](Context& cx) { return readiness->poll_read_ready(cx); });
        FdReadiness::Ticket ticket = co_await readable;
        char byte;
        ssize_t n = ::read(readiness->fd(), &byte, 1);
        if (n == 1) {
            readiness->report(ticket, FdReadiness::Moved::All);
            co_return 1;
        }
        if (n < 0 && errno == EAGAIN) {
            readiness->report(ticket, FdReadiness::Moved::Nothing);
            continue;
        }
        co_return -1;
    }
}

}  // namespace quorvelin::runtime::testing
