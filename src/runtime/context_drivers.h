#pragma once
// ContextDrivers: the threads that drive one io_context of the runtime (its worker and any
// stand-ins), their loop, and the stand-in rule that keeps one of them free for the context's
// own work. The rule itself is the table of drivers_state.h; this class applies it under its
// mutex to the watch timer, the blocking pool and the loops.
//
// A driver's loop, between handlers: it tells the table it is back (AtLoop: a free moment),
// stops where the table says so, and otherwise runs the context's next handler.
//
// Threads and locks:
//   drive                  the worker's thread, or a blocking-pool thread standing in
//   begin/blocks/end       the occupied thread, a driver of this context (see Occupied)
//   the watch's handler    a driver of the other context
// `mutex_` guards the table's state and is held to apply one event (and to queue the watch's
// timer wait) or to read it, never while waiting, running a handler or starting a thread; no
// Python is ever called under it. A forked child never takes it: the parent's thread that
// held it at the fork does not exist there.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/drivers_state.h"
#include "runtime/fork_generation.h"
#include "runtime/handler_slot.h"
#include "runtime/occupied.h"

namespace quorvelin::runtime {

class BlockingPool;
class Runtime;

class ContextDrivers {
public:
    // `driven` is the context these threads drive, `watcher` the one whose driver runs the
    // watch; its single worker counts as the first driver. Its drivers count as threads of
    // `runtime` (Runtime::current_worker()); tests pass none.
    ContextDrivers(Runtime* runtime, asio::io_context& driven, asio::io_context& watcher, BlockingPool& pool);
    ContextDrivers(const ContextDrivers&) = delete;
    ContextDrivers& operator=(const ContextDrivers&) = delete;

    // False in a child created by fork(): the threads these counts are about are the parent's.
    bool made_in_this_process() const { return fork_generation_ == fork_generation(); }

    // Drives the context on the calling thread, the context's worker, for good; returns only
    // in a forked child, or once the context is stopped (tests' own). The thread must count as
    // this context's driver already (Runtime::DrivingScope).
    void drive_as_worker();

    // An occupied section of a driver of this context begins, turns out to block, or ends
    // (see Occupied).
    void begin_occupied(bool blocks);
    void blocks_now();
    void end_occupied();

    // Stand-ins started since the process began, for every context (for tests and benches).
    static std::uint64_t stand_ins_started();
    // Threads driving the context now, stand-ins included (for tests).
    int driver_count();

private:
    enum class Role { Worker, StandIn };

    drivers::Action apply(drivers::Event event);
    drivers::Action at_loop(Role role);
    void drive(Role role);
    void arm_watch_locked(Instant at);
    void start_stand_in();
    void run_stand_in();

    Runtime* const runtime_;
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
};

}  // namespace quorvelin::runtime
