#pragma once
// ContextDrivers: the threads that drive one io_context of the runtime (its worker and any
// stand-ins), their loop, the idle work they take, and the stand-in rule that keeps one of
// them free for the context's own work. The rule itself is the table of drivers_state.h;
// this class applies it under its mutex to the watch timer, the blocking pool and the loops.
//
// A driver's loop, between handlers: it tells the table it is back (AtLoop: a free moment),
// stops where the table says so, and otherwise runs the context's next handler, or, when idle
// work waits, first what the context has ready and then the oldest job, inside an occupied
// section; taking one while others wait, it wakes a free driver, which would otherwise sleep
// in the context and see none of them.
//
// Threads and locks:
//   drive                  the worker's thread, or a blocking-pool thread standing in
//   begin/blocks/end       the occupied thread, a driver of this context (see Occupied)
//   the watch's handler    a driver of the other context
//   queue_idle_work        a driver of this context, completing a Future in a handler
// `mutex_` guards the table's state and is held to apply one event (and to queue the watch's
// timer wait) or to read it for a wake-up, never while waiting, running a handler or a job, or starting a thread; no
// Python is ever called under it. A forked child never takes it: the parent's thread that
// held it at the fork does not exist there.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/drivers_state.h"
#include "runtime/fork_generation.h"
#include "runtime/handler_slot.h"
#include "runtime/idle_work.h"
#include "runtime/occupied.h"

namespace quorvelin::runtime {

class BlockingPool;
class Runtime;

class ContextDrivers {
public:
    // `driven` is the context these threads drive, `watcher` the one whose driver runs the
    // watch; its single worker counts as the first driver.
    ContextDrivers(Runtime& runtime, asio::io_context& driven, asio::io_context& watcher, BlockingPool& pool);
    ContextDrivers(const ContextDrivers&) = delete;
    ContextDrivers& operator=(const ContextDrivers&) = delete;

    // False in a child created by fork(): the threads these counts are about are the parent's.
    bool made_in_this_process() const { return fork_generation_ == fork_generation(); }

    // Drives the context on the calling thread, the context's worker, for good; returns only
    // in a forked child.
    void drive_as_worker();

    // An occupied section of a driver of this context begins, turns out to block, or ends
    // (see Occupied).
    void begin_occupied(bool blocks);
    void blocks_now();
    void end_occupied();

    // Queues a job, from a handler on a driver of this context, for a driver to run once the
    // context has nothing else ready; false (the job stays with the caller) inside a section
    // or in a forked child.
    bool queue_idle_work(std::unique_ptr<IdleJob>& job);
    // Whether queue_idle_work, called on this thread now, would queue.
    bool queues_idle_work_here() const;

    // Stand-ins started since the process began, for every context (for tests and benches).
    static std::uint64_t stand_ins_started();
    // Threads driving the context now, stand-ins included (for tests).
    int driver_count();

private:
    enum class Role { Worker, StandIn };

    drivers::Action apply(drivers::Event event);
    drivers::Action at_loop(Role role);
    void drive(Role role);
    void run_idle_job();
    // Wakes a driver that is free, and may be asleep in the context where it does not see
    // the idle work left.
    void wake_a_free_driver();
    void arm_watch_locked(Instant at);
    void start_stand_in();
    void run_stand_in();

    Runtime& runtime_;
    const std::uint32_t fork_generation_ = fork_generation();
    asio::io_context& driven_;
    BlockingPool& pool_;
    std::mutex mutex_;
    drivers::State state_;
    // state_.busy, readable without the lock: a free worker at its loop changes nothing in
    // the table unless the clock runs.
    std::atomic<bool> busy_{false};
    asio::steady_timer watch_;
    HandlerSlot watch_slot_;  // the watch's one queued wait: arming it allocates nothing
    IdleQueue idle_;
    std::atomic<bool> wake_queued_{false};
    HandlerSlot wake_slot_;  // the one queued wake-up of wake_a_free_driver
};

}  // namespace quorvelin::runtime
