#include "runtime/callback_pool.h"

#include <sched.h>

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <thread>

#include "runtime/blocking_pool.h"

namespace quorvelin::runtime {
namespace {

std::atomic<std::uint64_t> runners{0};

// The processors this process may run on, as os.process_cpu_count() counts them.
int available_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

CallbackPool::Limits CallbackPool::default_limits() {
    Limits limits;
    limits.runners = callback_pool::runners_for(available_cpus());
    return limits;
}

CallbackPool::CallbackPool(BlockingPool& threads, asio::io_context& watcher, Limits limits)
    : limits_(limits), threads_(threads), watch_(watcher) {}

CallbackPool::~CallbackPool() {
    std::unique_lock lock(mutex_);
    while (CallbackJob* job = jobs_.pop_front()) {
        delete job;
    }
    state_.queued = 0;
    runner_gone_.wait(lock, [this] { return state_.runners == 0; });
    if (watch_waits_ > 0) {
        // A handler may live in watch_slot_: every one must have run before the slot goes.
        watch_.cancel();
        runner_gone_.wait(lock, [this] { return watch_waits_ == 0; });
    }
}

std::uint64_t CallbackPool::runners_started() { return runners.load(std::memory_order_relaxed); }

int CallbackPool::runner_count() {
    std::lock_guard lock(mutex_);
    return state_.runners;
}

callback_pool::Step CallbackPool::apply_locked(callback_pool::Event event, Instant now) {
    const callback_pool::Step step = callback_pool::after(limits_, state_, {event, now});
    state_ = step.state;
    if (step.arm_watch) {
        try {
            // Replaces a wait queued for later, whose handler then runs as cancelled.
            watch_.expires_at(step.watch_at);
            const std::uint64_t armed = ++watch_arms_;
            watch_.async_wait(asio::bind_allocator(SlotAllocator<void>(watch_slot_),
                                                   [this, armed](const std::error_code& error) { watch_ends(armed, error); }));
            ++watch_waits_;
        } catch (const std::exception&) {
            // No watch this time; the next event that finds the pool stalled tries again.
            state_.watch_armed = false;
        }
    }
    return step;
}

bool CallbackPool::submit(std::unique_ptr<CallbackJob>& job) {
    if (fork_generation() != fork_generation_) {
        return false;  // the table's forked row: without the lock, which a thread the child lacks may hold
    }
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        start = apply_locked(callback_pool::Event::Queued, Clock::now()).start_runner;
        jobs_.push_back(job.release());
    }
    if (start) {
        start_runner_soon();
    }
    return true;
}

void CallbackPool::start_runner_soon() {
    // Made (or woken) by a driver of the watcher context rather than here: the completing thread
    // is a worker whose other ports would wait for the thread's making meanwhile.
    try {
        asio::post(watch_.get_executor(),
                   asio::bind_allocator(SlotAllocator<void>(start_slot_), [this] { start_runner(); }));
    } catch (const std::exception&) {
        start_runner();
    }
}

void CallbackPool::start_runner() {
    if (threads_.offer([this] { run_runner(); })) {
        runners.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // No thread: the jobs wait, and the watch tries again once the pool has stalled for long
    // enough (G, below the bound).
    std::lock_guard lock(mutex_);
    apply_locked(callback_pool::Event::StartRefused, Clock::now());
    runner_gone_.notify_all();
}

void CallbackPool::run_runner() {
    bool ended_one = false;
    for (;;) {
        if (fork_generation() != fork_generation_) {
            return;  // a child forked inside the last job: the queue and its lock are the parent's
        }
        std::unique_ptr<CallbackJob> job;
        {
            std::lock_guard lock(mutex_);
            const Instant now = Clock::now();
            if (ended_one) {
                apply_locked(callback_pool::Event::JobEnds, now);
            }
            const callback_pool::Step step = apply_locked(callback_pool::Event::RunnerLooks, now);
            if (step.action != callback_pool::Action::TakeJob) {
                runner_gone_.notify_all();
                return;
            }
            job.reset(jobs_.pop_front());
        }
        job->run();
        job.reset();  // before the next look: its destruction may run code of its own
        ended_one = true;
    }
}

void CallbackPool::watch_ends(std::uint64_t armed, const std::error_code& error) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        --watch_waits_;
        runner_gone_.notify_all();  // for the destructor
        if (error == asio::error::operation_aborted || armed != watch_arms_) {
            return;  // replaced by a wait for sooner, or cancelled by the destructor
        }
        start = apply_locked(callback_pool::Event::WatchFires, Clock::now()).start_runner;
    }
    if (start) {
        start_runner();
    }
}

}  // namespace quorvelin::runtime
