#include "runtime/context_drivers.h"

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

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

ContextDrivers::ContextDrivers(Runtime& runtime, asio::io_context& driven, asio::io_context& watcher,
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
    input.idle_work_waits = !idle_.empty();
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
            if (idle_.empty()) {
                if (role == Role::Worker) {
                    driven_.run_one();
                } else {
                    driven_.run_one_for(STAND_IN_SLICE);
                }
                continue;
            }
            // The context's own ready work first (a zero-timeout look at the reactor included),
            // then the oldest job.
            const bool had_ready = driven_.poll_one() != 0;
            const Clock::duration ahead =
                had_ready ? idle_.ready_work_went_ahead(Clock::now()) : Clock::duration::zero();
            if (drivers::takes_idle_work(had_ready, ahead)) {
                run_idle_job();
            }
        } catch (...) {
            // Handlers and jobs of this runtime do not throw; should one do so, the driver goes on.
        }
    }
}

void ContextDrivers::run_idle_job() {
    std::unique_ptr<IdleJob> job = idle_.pop();
    if (!job) {
        return;  // another driver took it
    }
    Occupied occupied(Occupied::Blocks::Maybe);
    if (!idle_.empty()) {
        wake_a_free_driver();
    }
    job->run();
    job.reset();  // inside the section: its destruction may run Python
}

void ContextDrivers::wake_a_free_driver() {
    {
        std::lock_guard lock(mutex_);
        if (!drivers::wakes_a_free_driver(state_)) {
            return;
        }
    }
    if (wake_queued_.exchange(true, std::memory_order_acq_rel)) {
        return;  // the driver it wakes looks at the queue, and wakes the next one in turn
    }
    try {
        asio::post(driven_, asio::bind_allocator(SlotAllocator<void>(wake_slot_), [this] {
                       wake_queued_.store(false, std::memory_order_release);
                   }));
    } catch (const std::exception&) {
        // The jobs left still run, on this driver once its job ends.
        wake_queued_.store(false, std::memory_order_release);
    }
}

bool ContextDrivers::queues_idle_work_here() const {
    // Inside a section the thread already runs code of any length (a callback cancelling
    // another Future): the job is part of that, and runs there at once.
    return made_in_this_process() && !Occupied::on_this_thread();
}

bool ContextDrivers::queue_idle_work(std::unique_ptr<IdleJob>& job) {
    if (!queues_idle_work_here()) {
        return false;
    }
    // Queued from a handler: this driver looks at the queue as soon as the handler returns.
    idle_.push(std::move(job));
    return true;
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
    Status submitted = ok_status();
    try {
        submitted = pool_.submit([this] { run_stand_in(); });
    } catch (const std::exception&) {
        submitted = SerialError::out_of_memory();
    }
    if (submitted) {
        stand_ins.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // No pool thread: the watch tries again a period on.
    apply(drivers::Event::StandInRefused);
}

void ContextDrivers::run_stand_in() {
    Runtime::DrivingScope scope(&runtime_, &driven_);
    drive(Role::StandIn);
}

}  // namespace quorvelin::runtime
