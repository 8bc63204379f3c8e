#include "runtime/fd_readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/direct_wait.h"
#include "runtime/fork_guard.h"
#include "runtime/reactor_wake.h"

namespace quorvelin::runtime {
namespace {

// Forgotten registrations stay reachable from here for the rest of the process, so they are
// deliberately kept objects rather than lost memory.
struct Forgotten {
    asio::posix::stream_descriptor* descriptor;
    Forgotten* next;
};
std::atomic<Forgotten*> forgotten_registrations{nullptr};

void keep_forever(asio::posix::stream_descriptor* descriptor) {
    auto* node = new Forgotten{descriptor, forgotten_registrations.load()};
    while (!forgotten_registrations.compare_exchange_weak(node->next, node)) {
    }
}

// Hands the descriptor back without closing it: the reactor drops it (and cancels its queued
// waits), the descriptor number stays open.
void release(std::unique_ptr<asio::posix::stream_descriptor>& registration) {
    if (registration) {
        (void)registration->release();
        registration.reset();
    }
}

std::size_t index(FdReadiness::Direction direction) { return static_cast<std::size_t>(direction); }

}  // namespace

using readiness::Answer;
using readiness::Event;
using readiness::Level;
using readiness::Poller;

struct FdReadiness::Shared final : ReadinessSink {
    struct Side {
        Direction direction;
        readiness::State state;
        // Counts the readinesses seen (edges and sightings), so that a report on an older
        // one is told apart.
        std::uint64_t tick = 0;
        Waker waker;  // what the armed wait wakes

        void apply(Event event) {
            state = readiness::after(state, direction, event);
            if (event == Event::Edge || event == Event::Sighting) {
                ++tick;
            }
        }
    };
    std::mutex mutex;
    // A forked child that closes the port takes it (forget()).
    ForkLock fork_lock{mutex, ForkLockLevel::Leaf};
    Side sides[2] = {Side{Direction::Read, {}, 0, {}}, Side{Direction::Write, {}, 0, {}}};
    bool forgotten = false;

    // A thread that waited for the descriptor itself saw it ready; it polls again by itself,
    // so nobody is woken.
    void saw_ready(int direction) override {
        std::lock_guard lock(mutex);
        sides[direction].apply(Event::Sighting);
    }
};

Result<std::unique_ptr<FdReadiness>> FdReadiness::register_fd(asio::io_context& io, int fd) {
    // Made first: opening a port fails here, not at its first write wait, when the process
    // has no descriptor to spare. Level-triggered: the reactor's re-registration at each
    // wait asks the set, and the set asks the descriptor, for room that is already there.
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) {
        return SerialError::from_os_error(errno);
    }
    epoll_event room{};
    room.events = EPOLLOUT;
    room.data.fd = fd;
    if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &room) != 0) {
        const int error = errno;
        ::close(watch);
        return SerialError::from_os_error(error);
    }
    try {
        auto reads = std::make_unique<asio::posix::stream_descriptor>(io, fd);
        return std::unique_ptr<FdReadiness>(new FdReadiness(io, fd, watch, std::move(reads)));
    } catch (const std::system_error& error) {
        ::close(watch);
        return SerialError::from_os_error(error.code().value());
    } catch (...) {
        ::close(watch);  // out of memory: the room watch must not outlive the failed open
        throw;
    }
}

FdReadiness::FdReadiness(asio::io_context& io, int fd, int watch,
                         std::unique_ptr<asio::posix::stream_descriptor> reads)
    : io_(io), fd_(fd), room_watch_(watch), shared_(std::make_shared<Shared>()) {
    registrations_[index(Direction::Read)] = std::move(reads);
}

FdReadiness::~FdReadiness() {
    {
        std::lock_guard lock(shared_->mutex);
        deregister_locked(Direction::Read);
        deregister_locked(Direction::Write);
    }
    // Also after forget(): in a forked child this closes only the child's copy of the room
    // watch, and the parent's copy keeps the set, and so its registration, alive.
    ::close(room_watch_);
}

void FdReadiness::deregister_locked(Direction direction) { release(registrations_[index(direction)]); }

void FdReadiness::drop_unarmed_locked(Direction direction) {
    if (!shared_->sides[index(direction)].state.armed) {
        deregister_locked(direction);
    }
}

void FdReadiness::forget() {
    std::lock_guard lock(shared_->mutex);
    for (auto& registration : registrations_) {
        if (registration) {
            keep_forever(registration.release());  // never destroyed: its destructor would touch the reactor
        }
    }
    shared_->forgotten = true;
}

FdReadiness::Snapshot FdReadiness::snapshot(Direction direction) {
    std::lock_guard lock(shared_->mutex);
    const Shared::Side& side = shared_->sides[index(direction)];
    return Snapshot{side.state.level, side.state.armed, registrations_[index(direction)] != nullptr};
}

Poll<FdReadiness::Ticket> FdReadiness::poll_ready(Direction direction, Context& cx) {
    Shared::Side& side = shared_->sides[index(direction)];
    DirectWait* direct = cx.direct_wait();
    const Poller poller = direct == nullptr ? Poller::Task : direct->waits() ? Poller::Waits : Poller::Look;
    // A waker that this poll replaces goes after the unlock: dropping the last hold of a task
    // may drop the task's operation, which may come back here.
    Waker replaced;
    {
        std::lock_guard lock(shared_->mutex);
        Answer answer = shared_->forgotten ? Answer::Attempt : readiness::answer(side.state, poller);
        if (answer == Answer::Watch) {
            const short events = direction == Direction::Read ? POLLIN : POLLOUT;
            if (direct->watch(fd_, events, shared_, static_cast<int>(index(direction)))) {
                // While this thread does the waiting, an unarmed registration would only
                // report edges to a worker that nobody waits for.
                drop_unarmed_locked(Direction::Read);
                drop_unarmed_locked(Direction::Write);
                return pending;
            }
            answer = readiness::answer(side.state, Poller::Task);  // its wait is full
        }
        if (answer == Answer::Attempt) {
            Ticket ticket{direction, side.tick, side.state.level == Level::Edge, poller == Poller::Look};
            side.apply(Event::Attempting);
            return ticket;
        }
        // Arm or park: the wait keeps this poll's waker.
        replaced = std::exchange(side.waker, cx.waker());
        if (answer == Answer::Park || arm_locked(direction)) {
            return pending;
        }
    }
    // Not armed: the poller comes back instead of sleeping for good.
    cx.waker().wake();
    return pending;
}

void FdReadiness::report(const Ticket& ticket, Moved moved) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->forgotten) {
        return;
    }
    if (readiness::report_drops_registration(ticket.direction, moved, ticket.from_edge)) {
        drop_unarmed_locked(ticket.direction);
    }
    Shared::Side& side = shared_->sides[index(ticket.direction)];
    if (side.tick == ticket.tick) {  // else a newer readiness came meanwhile
        side.apply(readiness::reported(moved));
    }
}

bool FdReadiness::arm_locked(Direction direction) {
    Shared::Side& side = shared_->sides[index(direction)];
    std::unique_ptr<asio::posix::stream_descriptor>& registration = registrations_[index(direction)];
    try {
        if (!registration) {
            registration =
                std::make_unique<asio::posix::stream_descriptor>(io_, direction == Direction::Read ? fd_ : room_watch_);
        }
        // Both directions wait for readability: the write registration is on the room watch,
        // which turns readable when there is room. The handler cannot run before this returns:
        // it needs the mutex held here.
        const auto readable = asio::posix::descriptor_base::wait_read;
        registration->async_wait(readable, [shared = shared_, direction](const asio::error_code& error) {
            Waker waker;
            {
                std::lock_guard lock(shared->mutex);
                Shared::Side& side = shared->sides[index(direction)];
                if (error == asio::error::operation_aborted) {
                    side.apply(Event::WaitEnded);
                    return;
                }
                // An error also counts as readiness: the next attempt reports it.
                side.apply(Event::Edge);
                waker = std::move(side.waker);
            }
            ReactorWake continuation;
            waker.wake();
        });
    } catch (const std::system_error&) {
        // The kernel refused the registration (out of memory or watches): nothing is armed,
        // and the operation retries rather than sleeping for good, staying cancellable
        // meanwhile. (Memory that runs out fails the operation, as anywhere in a task.)
        return false;
    }
    side.apply(Event::Armed);
    return true;
}

}  // namespace quorvelin::runtime
