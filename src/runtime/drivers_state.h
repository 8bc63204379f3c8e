#pragma once
// The threads that drive one io_context (its worker, and the stand-ins that drive it while
// the worker is occupied) as a state machine: when a stand-in comes, when the watch is armed,
// when a driver counts as free, when a stand-in goes, and what a forked child does. The rules
// live here alone so that they can be read, and tested, as a table; ContextDrivers applies
// them under its mutex to the watch timer, the blocking pool and the drivers' loops.
//
// A driver is occupied while it runs code that may take any time: Python (every attach of a
// runtime thread), or a blocking wait (Occupied). An occupied driver cannot come back to its
// context, so the context's readiness, timers and tasks would wait for it. So when every driver is occupied, a blocking-pool thread joins as
// a stand-in: at once when the section is known to block, otherwise once the context has had
// no free driver for T = 5 ms, as told by a timer on the other context (the "watch"). Almost
// every Python section is a few microseconds long (handing a result to a loop): a hand-off
// each would cost a wake-up of another thread per completion.
//
// State:
//   drivers      threads driving the context: the worker, plus stand-ins from their request
//                on (one that is asked for is free until it runs, so one busy period asks for
//                one stand-in, not one per look)
//   occupied     of them, how many are in a section
//   busy_since   set while the context has had no free moment: from when every driver became
//                occupied until a driver is back at its loop or a stand-in is asked for. A
//                section's end is not a free moment: its driver may begin the next section
//                before it looks at the context again (the next completion of a batch)
//   watch_armed  the watch has a wait queued
//
// Events, and what each one does:
//
//   event                   when                        state after                action
//   Begins                  occupied+1 < drivers        occupied+1                 -
//     (a section; may       otherwise                   occupied+1, busy_since     arm the watch at
//      take any time)                                   kept, else now             busy_since+T, unless
//                                                                                  armed
//   BeginsBlocking          occupied+1 < drivers        occupied+1                 -
//     (a section that       otherwise                   occupied+1, drivers+1,     start a stand-in
//      surely blocks)                                   not busy
//   BlocksNow               occupied >= drivers         drivers+1, not busy        start a stand-in
//     (a section turns      otherwise                   -                          -
//      out to block)
//   Ends                                                occupied-1, busy_since     -
//                                                       kept
//   AtLoop, worker                                      not busy                   -
//   AtLoop, stand-in        occupied < drivers-1        drivers-1, not busy        the stand-in goes
//     (a driver is back
//      between handlers)    otherwise                   not busy                   -
//   WatchFires              not busy                    unarmed                    -
//                           now < busy_since+T          (armed again)              arm the watch at
//                                                                                  busy_since+T
//                           otherwise                   unarmed, drivers+1,        start a stand-in
//                                                       not busy
//   StandInRefused          occupied < drivers-1        drivers-1                  -
//     (no pool thread)      otherwise                   drivers-1, busy_since      arm the watch at
//                                                       kept, else now             busy_since+T, unless
//                                                                                  armed
//   any, in a forked child                              unchanged                  none; a driver at
//                                                                                  its loop stops
//
// A stand-in goes only while another driver is free. The watch fires only while the other
// context has a free driver itself: with both workers occupied at once by sections not known
// to block (and no stand-in yet), the runtime waits for one of them.
//
// No driver runs a done-callback added with no loop running: those run on the callback pool
// (callback_pool.h). What occupies a driver is the short Python of a completion (handing a
// result to an asyncio loop, a transport's hook) and what that may run into (a loop's own
// call_soon_threadsafe, a finaliser), or a blocking wait. So with a context that is never idle,
// other ports' readiness, timers and tasks still take turns in its first-in-first-out queue,
// and no callback waits for that context at all.
//
// In a forked child the counts are the parent's: the threads they count do not exist there,
// and the lock over them may have been held by one of those threads at the fork. So a child
// changes nothing, and a runtime thread that finds itself in one (a fork made inside a
// callback, whose child returns from it) never drives the context again: its epoll instance
// is the parent's, whose wake-ups it would take.
//
// Threads: Begins, BeginsBlocking, BlocksNow and Ends on the occupied thread (a driver of
// this context); AtLoop on a driver between handlers; WatchFires on a driver of the other
// context; StandInRefused on the thread that asked for the stand-in. ContextDrivers applies
// each under its mutex, and acts (arms, starts, goes) after the unlock, except arming the
// watch, which queues a timer wait and nothing more.

#include <chrono>

#include "runtime/clock.h"

namespace quorvelin::runtime::drivers {

// How long a context may have no free driver before a stand-in comes.
inline constexpr std::chrono::milliseconds stand_in_after{5};

enum class Event {
    Begins,
    BeginsBlocking,
    BlocksNow,
    Ends,
    AtLoopWorker,
    AtLoopStandIn,
    WatchFires,
    StandInRefused,
};

enum class Action {
    None,
    ArmWatch,     // queue the watch's wait for `watch_at`
    StartStandIn,
    StandInGoes,  // the stand-in at its loop ends its driving
    Stop,         // in a forked child: the driver never drives again
};

struct State {
    int drivers = 1;
    int occupied = 0;
    bool busy = false;
    Instant busy_since{};
    bool watch_armed = false;

    bool operator==(const State&) const = default;
};

// What the event happens with, beside the state.
struct Input {
    Event event;
    Instant now{};
    bool forked = false;           // the calling process is a child forked after the runtime began
};

struct Step {
    State state;
    Action action = Action::None;
    Instant watch_at{};  // for ArmWatch
};

namespace detail {

constexpr Step arm_unless_armed(State state) {
    if (state.watch_armed) {
        return Step{state};
    }
    state.watch_armed = true;
    return Step{state, Action::ArmWatch, state.busy_since + stand_in_after};
}

// Every driver occupied: the clock runs on from its start, or starts now.
constexpr Step all_occupied(State state, Instant now) {
    if (!state.busy) {
        state.busy = true;
        state.busy_since = now;
    }
    return arm_unless_armed(state);
}

constexpr Step add_stand_in(State state) {
    ++state.drivers;
    state.busy = false;  // the stand-in asked for is free until it runs
    return Step{state, Action::StartStandIn};
}

}  // namespace detail

constexpr Step after(State state, const Input& input) {
    if (input.forked) {
        const bool at_loop = input.event == Event::AtLoopWorker || input.event == Event::AtLoopStandIn;
        return Step{state, at_loop ? Action::Stop : Action::None};
    }
    switch (input.event) {
    case Event::Begins:
        ++state.occupied;
        if (state.occupied < state.drivers) {
            return Step{state};
        }
        return detail::all_occupied(state, input.now);
    case Event::BeginsBlocking:
        ++state.occupied;
        if (state.occupied < state.drivers) {
            return Step{state};
        }
        return detail::add_stand_in(state);
    case Event::BlocksNow:
        if (state.occupied < state.drivers) {
            return Step{state};
        }
        return detail::add_stand_in(state);
    case Event::Ends:
        --state.occupied;
        return Step{state};
    case Event::AtLoopWorker:
        state.busy = false;
        return Step{state};
    case Event::AtLoopStandIn:
        state.busy = false;
        if (state.occupied < state.drivers - 1) {
            --state.drivers;
            return Step{state, Action::StandInGoes};
        }
        return Step{state};
    case Event::WatchFires:
        state.watch_armed = false;
        if (!state.busy) {
            return Step{state};
        }
        if (input.now < state.busy_since + stand_in_after) {
            return detail::arm_unless_armed(state);  // the clock started again after an earlier arm
        }
        return detail::add_stand_in(state);
    case Event::StandInRefused:
        --state.drivers;
        if (state.occupied < state.drivers) {
            return Step{state};
        }
        return detail::all_occupied(state, input.now);
    }
    return Step{state};
}

}  // namespace quorvelin::runtime::drivers
