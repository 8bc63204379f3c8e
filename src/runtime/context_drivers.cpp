#include "runtime/context_drivers.h"

#include <asio/bind_allocator.hpp>

#include <exception>

#include "runtime/blocking_pool.h"
#include "runtime/runtime.h"

namespace quorvelin::runtime {
namespace {

// A stand-in drives its context in slices of this length, checking in between whether it is
// still needed.
constexpr auto STAND_IN_SLICE = std::chrono::milliseconds(10);

std::atomic<std::uint64_t> stand_ins{0};

// Whether the table needs the time for an event.
bool timed(drivers::Event event) {
    return event == drivers::Event::Begins || event == drivers::Event::WatchFires ||
           event == drivers::Event::StandInRefused;
}

}  // namespace

ContextDrivers::ContextDrivers(Runtime* runtime, asio::io_context& driven, asio::io_context& watcher,
                               BlockingPool& pool)
    : runtime_(runtime), driven_(driven), pool_(pool), watch_(watcher) {}

std::uint64_t ContextDrivers::stand_ins_started() { return stand_ins.load(std::memory_order_relaxed); }

int ContextDrivers::driver_count() {
    std::lock_guard lock(mutex_);
    return state_.drivers;
}

drivers::Action ContextDrivers::apply(drivers::Event event) {
    drivers::Input input{event};
    input.forked = !made_in_this_process();
    if (input.forked) {
        // Without the lock, which a thread the child lacks may hold: the table changes nothing.
        return drivers::after(drivers::State{}, input).action;
    }
    if (timed(event)) {
        input.now = Clock::now();
    }
    drivers::Action action;
    {
        std::lock_guard lock(mutex_);
        const drivers::Step step = drivers::after(state_, input);
        state_ = step.state;
        action = step.action;
        if (action == drivers::Action::ArmWatch) {
            arm_watch_locked(step.watch_at);
        }
        busy_.store(state_.busy, std::memory_order_relaxed);
    }
    if (action == drivers::Action::StartStandIn) {
        start_stand_in();
    }
    return action;
}

void ContextDrivers::begin_occupied(bool blocks) {
    apply(blocks ? drivers::Event::BeginsBlocking : drivers::Event::Begins);
}

void ContextDrivers::blocks_now() { apply(drivers::Event::BlocksNow); }

void ContextDrivers::end_occupied() { apply(drivers::Event::Ends); }

drivers::Action ContextDrivers::at_loop(Role role) {
    // A free worker changes nothing in the table while the clock stands still: that look
    // costs two loads, not the lock, between every two handlers.
    if (role == Role::Worker && made_in_this_process() && !busy_.load(std::memory_order_relaxed)) {
        return drivers::Action::None;
    }
    return apply(role == Role::Worker ? drivers::Event::AtLoopWorker : drivers::Event::AtLoopStandIn);
}

void ContextDrivers::drive_as_worker() { drive(Role::Worker); }

void ContextDrivers::drive(Role role) {
    for (;;) {
        const drivers::Action action = at_loop(role);
        if (action == drivers::Action::Stop || action == drivers::Action::StandInGoes) {
            return;
        }
        try {
            // Nothing run: the context is stopped (only a test's ever is), or the slice ended.
            const bool ran = role == Role::Worker ? driven_.run_one() != 0 : driven_.run_one_for(STAND_IN_SLICE) != 0;
            if (!ran && driven_.stopped()) {
                return;
            }
        } catch (...) {
            // Handlers of this runtime do not throw; should one do so, the driver goes on.
        }
    }
}

void ContextDrivers::arm_watch_locked(Instant at) {
    try {
        watch_.expires_at(at);
        watch_.async_wait(asio::bind_allocator(SlotAllocator<void>(watch_slot_), [this](const std::error_code& error) {
            if (error != asio::error::operation_aborted) {
                apply(drivers::Event::WatchFires);
            }
        }));
    } catch (const std::exception&) {
        // No watch this time; the next section that finds every driver occupied tries again.
        state_.watch_armed = false;
    }
}

void ContextDrivers::start_stand_in() {
    if (pool_.offer([this] { run_stand_in(); })) {
        stand_ins.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // No pool thread: the watch tries again a period on.
    apply(drivers::Event::StandInRefused);
}

void ContextDrivers::run_stand_in() {
    Runtime::DrivingScope scope(runtime_, this);
    drive(Role::StandIn);
}

}  // namespace quorvelin::runtime
