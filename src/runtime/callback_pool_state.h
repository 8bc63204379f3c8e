#pragma once
// The callback pool's threads (its "runners") as a state machine: when a runner is asked for,
// when one takes a job or goes, when the pool counts as starved and what that brings, and what
// a forked child does. The rules live here alone so that they can be read, and tested, as a
// table; CallbackPool applies them under its mutex to its queue, the watch timer and the
// blocking pool it takes threads from.
//
// A job is one Future's done-callbacks (those added with no loop running): user code of any
// length. At most B of them run at once (B = min(32, CPUs + 4), the standard library thread
// pool's default), each on a blocking-pool thread; the rest wait in a first-in-first-out queue.
//
// Runners come as they are needed, no faster: the thread that completes a Future asks for one
// only when the pool has none, and otherwise the pool grows only while it is stalled, that is
// while jobs wait and every runner is inside a job. A stall of G = 1 ms brings one more runner,
// up to B: a burst of short callbacks is run by one thread, which makes no thread and no Python
// thread state per callback (making one may pause every thread of the interpreter), while a
// burst of long ones has B threads within a few ms. Callbacks may also wait for each other in
// ways the runtime cannot see (one sets an Event another waits for), so a stall of S = 250 ms
// with B runners or more counts as starvation and brings one more, up to M = 256 runners in all
// (half the blocking pool, whose other threads stand in for busy workers and run drains). Those
// extra runners are allowed until the queue is empty; a runner that looks for a job while more
// runners are there than allowed goes, so the pool shrinks back to B.
//
// State:
//   runners        threads running jobs, from their request on (one asked for is free until it
//                  runs, and then looks at the queue)
//   in_job         of them, how many are inside a job
//   queued         jobs waiting for a runner
//   extra          runners allowed above B against starvation; back to 0 once the queue is empty
//   stalled_since  set while the pool is stalled: since when. A job's end is a free moment, so
//                  the clock starts again when its runner takes the next job
//   watch_armed    the watch (a timer of the runtime's task context) has a wait queued, for
//   watch_at       this moment
//
// Events, and what each one does (limit = B + extra; the stall that brings a runner is G below
// B runners, S from B on):
//
//   event           when                              state after                 action
//   Queued          no runner                         queued+1, runners+1         start a runner
//     (a job comes) otherwise                         queued+1                    -
//   RunnerLooks     queued > 0 and runners <= limit   queued-1, in_job+1; extra   take the job
//     (a runner                                       0 when the queue is empty
//      is free)     otherwise                         runners-1                   the runner goes
//   JobEnds                                           in_job-1                    -
//   WatchFires      stalled long enough, and          unarmed, runners+1, extra   start a runner
//                   runners < M                       covers it
//                   otherwise                         unarmed                     -
//   StartRefused                                      runners-1                   -
//     (no pool thread)
//   any, in a       Queued                            unchanged                   the caller runs
//     forked child                                                                the job itself
//                   RunnerLooks                       unchanged                   the runner goes
//                   other                             unchanged                   -
//
// After every event (not in a child): a pool that has just become stalled starts its clock now;
// a stalled pool below M arms its watch for the end of the stall that brings a runner, unless
// it is armed for then or earlier already (a wait queued for later is replaced). So a refused
// start that leaves jobs with no runner is tried again G later; at M, the jobs wait for a
// runner to end its job.
//
// In a forked child the counts are the parent's and so is the queue: its runners do not exist
// there, and the lock over them may have been held by one of them at the fork. A runner that
// finds itself in a child (a fork made inside a callback) goes without touching either.
//
// Threads: Queued on the thread that completes a Future; RunnerLooks and JobEnds on a runner;
// WatchFires on a driver of the task context; StartRefused on the thread that asked for the
// runner. CallbackPool applies each under its mutex and starts runners after the unlock, on a
// driver of the task context (the one Queued asks for too: the completing worker makes no
// thread); arming the watch queues a timer wait and nothing more.

#include <algorithm>
#include <chrono>

#include "runtime/clock.h"

namespace quorvelin::runtime::callback_pool {

// How long jobs may wait with every runner inside a job and none ending before one more comes:
// below B runners (the pool ramping up to its bound), and from B on (starvation).
inline constexpr std::chrono::milliseconds ramp_up_after{1};
inline constexpr std::chrono::milliseconds starved_after{250};

// B for a process that may run on `cpus` processors.
constexpr int runners_for(int cpus) { return std::min(32, std::max(cpus, 1) + 4); }

// How many runners there may be in all, starved or not.
inline constexpr int most_runners = 256;

struct Limits {
    int runners = runners_for(1);  // B
    Clock::duration starved_after = callback_pool::starved_after;  // S
    int most = most_runners;                                       // M
    Clock::duration ramp_up_after = callback_pool::ramp_up_after;  // G
};

// The stall after which a pool with `runners` runners gets one more.
constexpr Clock::duration stall_that_brings_a_runner(const Limits& limits, int runners) {
    return runners < limits.runners ? limits.ramp_up_after : limits.starved_after;
}

struct State {
    int runners = 0;
    int in_job = 0;
    int queued = 0;
    int extra = 0;
    Instant stalled_since{};
    bool watch_armed = false;
    Instant watch_at{};

    bool operator==(const State&) const = default;
};

constexpr bool stalled(const State& state) { return state.queued > 0 && state.in_job == state.runners; }

enum class Event {
    Queued,
    RunnerLooks,
    JobEnds,
    WatchFires,
    StartRefused,
};

enum class Action {
    None,
    TakeJob,
    RunnerGoes,
    RunHere,  // in a forked child: the caller runs the job itself
};

struct Input {
    Event event;
    Instant now{};
    bool forked = false;  // the calling process is a child forked after the pool began
};

struct Step {
    State state;
    Action action = Action::None;
    bool start_runner = false;
    bool arm_watch = false;
    Instant watch_at{};  // when arm_watch
};

constexpr Step after(const Limits& limits, State state, const Input& input) {
    if (input.forked) {
        if (input.event == Event::Queued) {
            return Step{state, Action::RunHere};
        }
        return Step{state, input.event == Event::RunnerLooks ? Action::RunnerGoes : Action::None};
    }
    const bool was_stalled = stalled(state);
    Step step{state};
    State& next = step.state;
    const int limit = limits.runners + state.extra;
    switch (input.event) {
    case Event::Queued:
        ++next.queued;
        if (next.runners == 0) {
            ++next.runners;
            step.start_runner = true;
        }
        break;
    case Event::RunnerLooks:
        if (next.queued > 0 && next.runners <= limit) {
            --next.queued;
            ++next.in_job;
            if (next.queued == 0) {
                next.extra = 0;
            }
            step.action = Action::TakeJob;
        } else {
            --next.runners;
            step.action = Action::RunnerGoes;
        }
        break;
    case Event::JobEnds:
        --next.in_job;
        break;
    case Event::WatchFires:
        next.watch_armed = false;
        if (was_stalled && input.now >= next.stalled_since + stall_that_brings_a_runner(limits, next.runners) &&
            next.runners < limits.most) {
            ++next.runners;
            next.extra = std::max(next.extra, next.runners - limits.runners);
            step.start_runner = true;
        }
        break;
    case Event::StartRefused:
        --next.runners;
        break;
    }
    if (stalled(next)) {
        if (!was_stalled) {
            next.stalled_since = input.now;
        }
        const Instant due = next.stalled_since + stall_that_brings_a_runner(limits, next.runners);
        if (next.runners < limits.most && (!next.watch_armed || due < next.watch_at)) {
            next.watch_armed = true;
            next.watch_at = due;
            step.arm_watch = true;
            step.watch_at = due;
        }
    }
    return step;
}

}  // namespace quorvelin::runtime::callback_pool
