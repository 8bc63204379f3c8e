#pragma once
// FdReadiness: read and write readiness of a non-owned, non-blocking descriptor, driven by
// the io_context's reactor or, when the polling thread waits by itself, by that thread. The
// rules (what each poll answers, what each event changes, when a registration goes) are the
// state machine of readiness_state.h; this class applies them to Asio registrations, wakers
// and the polling thread's DirectWait.
//
// Use: poll for a direction; a ticket means "attempt now". Make exactly one attempt and report
// what it moved with report(), whatever it was (nothing, less than offered, all); an attempt
// that failed reports nothing. After an attempt that found nothing, poll again with the same
// context, unless the ticket was a look's, whose one attempt is all it makes.
//
// Each direction has a registration of its own with the reactor, the write one on a room
// watch: an epoll set of the FdReadiness's own, which watches the descriptor for room only and
// is readable while there is room. Nothing ever waits on that set itself; the reactor waits
// on it. The reactor keeps a registration's write interest for good once asked for, and asks
// every registration for input, and every edge it reports wakes a worker: so write interest
// is never part of the registration that read waits use, and arriving data never wakes a
// worker that waits for room (a bulk echo's writes would wake it at every chunk).
//
// The reactor is edge-triggered and drops an edge that arrives while no wait is queued. Every
// queued wait re-registers the descriptor (Asio modifies the epoll entry), which re-reports a
// level that is already there, so nothing is lost.
//
// Threads and locks, call by call:
//   poll_ready, report   the thread running the operation: a runtime worker or a stand-in for
//                        one, or a Python thread making an operation's first attempt (a look,
//                        then, for an asyncio operation, a task's poll with the waker of the
//                        task to come) or waiting by itself. One operation at a time per
//                        direction (the port's read lock and write lock), so a ticket's poll,
//                        attempt and report are never interleaved with another one of the same
//                        direction; the port holds its state mutex (shared) around them.
//   the armed wait       its completion runs on a thread driving the io_context: a worker or
//                        a stand-in.
//   saw_ready            a thread waiting by itself, from its own wait, after it woke.
//   forget, ~FdReadiness the thread closing the port.
// Each takes the internal mutex for the state change and the registration changes it brings
// (epoll_ctl, through Asio), never while waiting, waking a waker or dropping one.

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>

#include "errors/result.h"
#include "runtime/poll.h"
#include "runtime/readiness_state.h"

namespace quorvelin::runtime {

class FdReadiness {
public:
    using Direction = readiness::Direction;
    using Moved = readiness::Moved;

    // A poll's leave to make one attempt.
    struct Ticket {
        Direction direction = Direction::Read;
        std::uint64_t tick = 0;  // which readiness it was given on
        bool from_edge = false;  // a reactor wait reported that readiness
        bool look = false;       // a look's: its one attempt is all it makes
    };

    // What is known of one direction now (for tests).
    struct Snapshot {
        readiness::Level level;
        bool armed;       // a reactor wait is queued
        bool registered;  // the direction's registration is in the reactor's set
    };

    // Registers `fd` with the reactor of `io`; the descriptor stays owned by the caller.
    static Result<std::unique_ptr<FdReadiness>> register_fd(asio::io_context& io, int fd);

    // Deregisters without closing the descriptor.
    ~FdReadiness();
    FdReadiness(const FdReadiness&) = delete;
    FdReadiness& operator=(const FdReadiness&) = delete;

    Poll<Ticket> poll_ready(Direction direction, Context& cx);
    Poll<Ticket> poll_read_ready(Context& cx) { return poll_ready(Direction::Read, cx); }
    Poll<Ticket> poll_write_ready(Context& cx) { return poll_ready(Direction::Write, cx); }
    // What the attempt of `ticket` moved.
    void report(const Ticket& ticket, Moved moved);

    // Abandons the registrations without touching the reactor: in a child created by fork()
    // the epoll instance is shared with the parent, so deregistering would disarm the
    // parent's descriptor. The Asio objects are leaked. Later polls report ready, so attempts
    // surface the descriptor's own error.
    void forget();

    int fd() const { return fd_; }
    Snapshot snapshot(Direction direction);
    // Whether the descriptor is in the reactor's set now for read waits, and for write waits
    // (for tests).
    bool is_registered() { return snapshot(Direction::Read).registered; }
    bool is_registered_for_writing() { return snapshot(Direction::Write).registered; }
    // The room watch's descriptor (for tests).
    int room_watch() const { return room_watch_; }

private:
    struct Shared;
    FdReadiness(asio::io_context& io, int fd, int watch, std::unique_ptr<asio::posix::stream_descriptor> reads);
    // Queues one reactor wait for `direction`, registering first when needed; false when the
    // kernel refused the registration. Called with Shared::mutex held.
    bool arm_locked(Direction direction);
    // Lets the registration go unless a wait of its direction is queued. Shared::mutex held.
    void drop_unarmed_locked(Direction direction);
    void deregister_locked(Direction direction);

    asio::io_context& io_;
    int fd_;
    // The room watch (see above), owned, for the write registration. Closed by the
    // destructor, which also ends its watch of fd_.
    int room_watch_;
    std::shared_ptr<Shared> shared_;
    // Indexed by Direction; only touched under Shared::mutex, and completion handlers never
    // touch them. Absent while that direction is out of the reactor's set.
    std::unique_ptr<asio::posix::stream_descriptor> registrations_[2];
};

}  // namespace quorvelin::runtime
