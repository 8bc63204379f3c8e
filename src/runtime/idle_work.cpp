/*
 * Implements the idle queue as a mutex-guarded FIFO of jobs held by raw pointer, and routes
 * run_when_idle and idle_work_queues_here to the calling thread's context drivers. Push stamps
 * each job and bumps an atomic count so empty() needs no lock; pop records when a job was last
 * taken.
 */
#include "runtime/idle_work.h"

#include <algorithm>

#include "runtime/context_drivers.h"
#include "runtime/runtime.h"

namespace quorvelin::runtime {

IdleQueue::~IdleQueue() {
    while (IdleJob* job = jobs_.pop_front()) {
        delete job;
    }
}

// The list holds the raw pointer from release(), so the queue owns the job until pop hands it
// back.
void IdleQueue::push(std::unique_ptr<IdleJob> job) {
    job->queued_at_ = Clock::now();
    std::lock_guard lock(mutex_);
    jobs_.push_back(job.release());
    // Counted only after the job is linked, pairing with the acquire load in empty().
    queued_.fetch_add(1, std::memory_order_release);
}

std::unique_ptr<IdleJob> IdleQueue::pop() {
    const Instant now = Clock::now();
    std::lock_guard lock(mutex_);
    IdleJob* job = jobs_.pop_front();
    if (job != nullptr) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        last_taken_ = now;
    }
    return std::unique_ptr<IdleJob>(job);
}

Clock::duration IdleQueue::ready_work_went_ahead(Instant now) {
    std::lock_guard lock(mutex_);
    const IdleJob* oldest = jobs_.front();
    // E.g. oldest queued at 10, last taken at 14, now 20: ready work has gone ahead for 6.
    return oldest != nullptr ? now - std::max(oldest->queued_at_, last_taken_) : Clock::duration::zero();
}

bool run_when_idle(std::unique_ptr<IdleJob>& job) {
    ContextDrivers* drivers = Runtime::current_drivers();
    return drivers != nullptr && drivers->queue_idle_work(job);
}

bool idle_work_queues_here() {
    ContextDrivers* drivers = Runtime::current_drivers();
    return drivers != nullptr && drivers->queues_idle_work_here();
}

}  // namespace quorvelin::runtime
