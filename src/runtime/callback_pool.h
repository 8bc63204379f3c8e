#pragma once
// CallbackPool: runs jobs that may take any time (the done-callbacks of completions, added with
// no loop running) on a bounded number of blocking-pool threads, in the order they come, so
// that no context's driver ever runs one: another port's readiness, timers and tasks never
// wait for a callback, and a burst of long callbacks grows no thread per callback. The rule of
// how many threads run them, and when one more comes against starvation, is the table of
// callback_pool_state.h; this class applies it under its mutex to the queue, the watch timer
// and the blocking pool.
//
// Threads and locks: submit on the thread that completes a Future; the runners' loop on
// blocking-pool threads; the watch's handler on a driver of the watcher context. `mutex_`
// guards the table's state and the queue and is held to apply an event and link or unlink a
// job, never while a job runs or a thread starts.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/callback_pool_state.h"
#include "runtime/fork_generation.h"
#include "runtime/handler_slot.h"
#include "runtime/intrusive_list.h"

namespace quorvelin::runtime {

class BlockingPool;

class CallbackJob : public ListHook {
public:
    virtual ~CallbackJob() = default;
    // Runs the job on a runner. Must not throw.
    virtual void run() noexcept = 0;
};

class CallbackPool {
public:
    using Limits = callback_pool::Limits;
    // B from the processors this process may run on.
    static Limits default_limits();

    // Runners are threads of `threads`; the watch is a timer of `watcher`, which must outlive
    // the pool's last queued wait (the runtime's never ends).
    CallbackPool(BlockingPool& threads, asio::io_context& watcher, Limits limits);
    // Drops the jobs still queued, unrun, and waits for the runners to go (for tests; the
    // runtime's pool is never destroyed).
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    // Queues `job` behind those already queued. False, with `job` left to the caller to run
    // at once, in a child created by fork(), where the pool's runners do not exist.
    bool submit(std::unique_ptr<CallbackJob>& job);

    // Runners now, asked for or running (for tests).
    int runner_count();
    // Runners started since the process began, by every pool (for tests and benches).
    static std::uint64_t runners_started();

private:
    // Applies one event under the lock, arming the watch where the table says so.
    callback_pool::Step apply_locked(callback_pool::Event event, Instant now);
    void start_runner();
    // start_runner() on a driver of the watcher context.
    void start_runner_soon();
    void run_runner();
    // The end of the watch's wait number `armed`: WatchFires, unless a later wait replaced it.
    void watch_ends(std::uint64_t armed, const std::error_code& error);

    const Limits limits_;
    const std::uint32_t fork_generation_ = fork_generation();
    BlockingPool& threads_;
    std::mutex mutex_;
    std::condition_variable runner_gone_;  // a runner went, or a watch's handler ran (destructor)
    callback_pool::State state_;
    IntrusiveList<CallbackJob> jobs_;
    asio::steady_timer watch_;
    HandlerSlot watch_slot_;     // the watch's queued wait: arming it allocates nothing
    HandlerSlot start_slot_;     // the one start that submit() asks for at a time
    std::uint64_t watch_arms_ = 0;  // waits queued so far: the latest is the one that counts
    int watch_waits_ = 0;           // handlers still to run
};

}  // namespace quorvelin::runtime
