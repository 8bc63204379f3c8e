#pragma once
// Idle work: jobs that may take any time (the Python done-callbacks of a completion), queued
// on the context whose driver completed them and run by one of its drivers only once that
// context has nothing else ready (see drivers_state.h). So a burst of completions with slow
// callbacks no longer stands, in the context's first-in-first-out queue, ahead of another
// port's readiness, timers and tasks.
//
// Threads: a job is queued by a driver of the context (the completing thread, in a handler: it
// looks at the queue itself once the handler returns) and run, inside an occupied section, by
// whichever driver of that context takes it; the queue's mutex is held only to link or unlink
// a job, never while one runs.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/intrusive_list.h"

namespace quorvelin::runtime {

class IdleJob : public ListHook {
public:
    virtual ~IdleJob() = default;
    // Runs the job on a driver of the context, occupied. Must not throw.
    virtual void run() noexcept = 0;

private:
    friend class IdleQueue;
    Instant queued_at_{};
};

class IdleQueue {
public:
    IdleQueue() = default;
    IdleQueue(const IdleQueue&) = delete;
    IdleQueue& operator=(const IdleQueue&) = delete;
    // Jobs still queued go with the queue, unrun (a runtime's queues are never destroyed).
    ~IdleQueue();

    void push(std::unique_ptr<IdleJob> job);
    std::unique_ptr<IdleJob> pop();
    // Without the lock: a driver's look between handlers.
    bool empty() const { return queued_.load(std::memory_order_acquire) == 0; }
    // How long ready work has gone ahead of the jobs: since the oldest job was queued or the
    // last one was taken, whichever came later (zero when none waits).
    Clock::duration ready_work_went_ahead(Instant now);

private:
    std::mutex mutex_;
    IntrusiveList<IdleJob> jobs_;
    Instant last_taken_{};
    std::atomic<std::size_t> queued_{0};
};

// Queues `job` on the context that the calling thread drives, to run there once that context
// has nothing else ready. False, with `job` left to the caller to run at once, on a thread
// that drives no context of the runtime (a Python thread, a blocking call's own wait), inside
// an occupied section (Python code completing a Future: the job belongs to that code), or in
// a forked child.
bool run_when_idle(std::unique_ptr<IdleJob>& job);
// Whether run_when_idle would queue a job on the calling thread now (so that one is made only
// where it would be).
bool idle_work_queues_here();

}  // namespace quorvelin::runtime
