// The stand-in rule as a table: every state reachable from a fresh context (up to three
// drivers), under every event that can happen there, keeps the context served: while no
// driver has been free, a stand-in is on its way or the watch is queued to bring one at most
// T after the last free moment; a section known to block brings one at once; short sections
// and a driver's return to its loop bring none, and so does a watch that fires when none is
// due; a stand-in goes only while another driver is free; the counts are the threads'; a
// forked child changes nothing.

#include "runtime/drivers_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "table_walk.h"

namespace quorvelin::runtime::drivers {
namespace {

using std::chrono::milliseconds;
using testing::at;
using testing::NOW;
using testing::offset_of;

constexpr int T = static_cast<int>(stand_in_after.count());
constexpr int MAX_DRIVERS = 3;
// Times are kept as milliseconds from now; anything older than this is as old as it.
constexpr int OLDEST = -3 * T;


// A context's drivers as the walk knows them, beside the table's own state: which threads
// exist and what they do, whether the watch has a wait queued and when it ends, and when the
// current stretch without a free moment began (every driver occupied, none back at its loop
// since, no stand-in asked for since).
struct Walked {
    State state;
    bool worker_occupied = false;
    int free_stand_ins = 0;
    int occupied_stand_ins = 0;
    int requested = 0;  // stand-ins asked of the pool, not running yet
    bool watch_queued = false;
    int watch_due = 0;
    std::optional<int> no_free_moment_since;

    bool operator==(const Walked&) const = default;

    bool all_occupied() const { return worker_occupied && free_stand_ins == 0 && requested == 0; }
    bool some_driver_free() const { return !worker_occupied || free_stand_ins > 0 || requested > 0; }

    // Lets `ms` pass: every time kept moves that much into the past.
    void pass(int ms) {
        auto older = [&](int offset) { return std::max(OLDEST, offset - ms); };
        if (state.busy) {
            state.busy_since = at(older(offset_of(state.busy_since)));
        }
        if (watch_queued) {
            watch_due = older(watch_due);
        }
        if (no_free_moment_since) {
            no_free_moment_since = older(*no_free_moment_since);
        }
    }

    // The clock's start says nothing while the clock stands still.
    Walked normalized() const {
        Walked copy = *this;
        if (!copy.state.busy) {
            copy.state.busy_since = Instant{};
        }
        if (!copy.watch_queued) {
            copy.watch_due = 0;
        }
        return copy;
    }
};

std::string describe(const Walked& w) {
    std::ostringstream text;
    text << "drivers " << w.state.drivers << " occupied " << w.state.occupied;
    if (w.state.busy) text << " busy since " << offset_of(w.state.busy_since) << " ms";
    if (w.state.watch_armed) text << " watch armed";
    text << " | worker " << (w.worker_occupied ? "occupied" : "free") << ", stand-ins " << w.free_stand_ins
         << " free " << w.occupied_stand_ins << " occupied " << w.requested << " asked for";
    if (w.watch_queued) text << ", watch due at " << w.watch_due << " ms";
    if (w.no_free_moment_since) text << ", no free moment since " << *w.no_free_moment_since << " ms";
    return text.str();
}

enum class Thread { Worker, StandIn };

struct Happened {
    std::string what;
    Walked before;  // at the moment of the event (the time may have moved on)
    std::optional<Input> input;  // none for what the table does not hear of
    Walked after;
    Action action = Action::None;
};

// Applies one event to the table and what it does to the walk's knowledge.
Happened happen(std::string what, Walked at_event, Input input, std::optional<Thread> thread = std::nullopt) {
    input.now = NOW;
    Happened step{std::move(what), at_event, input, at_event};
    Walked& w = step.after;
    if (input.event == Event::WatchFires) {
        w.watch_queued = false;  // the wait completed: its handler runs
    }
    const bool worker = thread == Thread::Worker;
    switch (input.event) {
    case Event::Begins:
    case Event::BeginsBlocking:
        if (worker) {
            w.worker_occupied = true;
        } else {
            --w.free_stand_ins;
            ++w.occupied_stand_ins;
        }
        break;
    case Event::Ends:
        if (worker) {
            w.worker_occupied = false;
        } else {
            --w.occupied_stand_ins;
            ++w.free_stand_ins;
        }
        break;
    case Event::AtLoopWorker:
    case Event::AtLoopStandIn:
        w.no_free_moment_since.reset();
        break;
    default:
        break;
    }
    const Step table = after(at_event.state, input);
    w.state = table.state;
    step.action = table.action;
    switch (table.action) {
    case Action::ArmWatch:
        EXPECT_FALSE(w.watch_queued) << step.what << ": the watch is queued twice";
        w.watch_queued = true;
        w.watch_due = offset_of(table.watch_at);
        break;
    case Action::StartStandIn:
        ++w.requested;
        w.no_free_moment_since.reset();
        break;
    case Action::StandInGoes:
        --w.free_stand_ins;
        break;
    case Action::None:
    case Action::Stop:
        break;
    }
    if (w.all_occupied() && !w.no_free_moment_since) {
        w.no_free_moment_since = 0;
    }
    return step;
}

// Everything that can happen to a context in `w`.
std::vector<Happened> steps_from(const Walked& w) {
    std::vector<Happened> steps;
    auto sections = [&](Thread thread, const char* who) {
        steps.push_back(happen(std::string(who) + " begins a section", w, {Event::Begins}, thread));
        steps.push_back(happen(std::string(who) + " begins a blocking section", w, {Event::BeginsBlocking}, thread));
    };
    auto in_section = [&](Thread thread, const char* who) {
        steps.push_back(happen(std::string(who) + " ends its section", w, {Event::Ends}, thread));
        steps.push_back(happen(std::string(who) + "'s section blocks now", w, {Event::BlocksNow}, thread));
    };
    if (!w.worker_occupied) {
        sections(Thread::Worker, "the worker");
        steps.push_back(happen("the worker is back at its loop", w, {Event::AtLoopWorker}, Thread::Worker));
    } else {
        in_section(Thread::Worker, "the worker");
    }
    if (w.free_stand_ins > 0) {
        sections(Thread::StandIn, "a stand-in");
        steps.push_back(happen("a stand-in is back at its loop", w, {Event::AtLoopStandIn}, Thread::StandIn));
    }
    if (w.occupied_stand_ins > 0) {
        in_section(Thread::StandIn, "a stand-in");
    }
    if (w.requested > 0) {
        Walked running = w;
        --running.requested;
        ++running.free_stand_ins;
        steps.push_back({"an asked-for stand-in runs", w, std::nullopt, running});
        Walked refused = w;
        --refused.requested;
        steps.push_back(happen("the pool refuses a stand-in", refused, {Event::StandInRefused}));
    }
    if (w.watch_queued) {
        for (int late : {0, 2}) {
            Walked fires = w;
            fires.pass(std::max(0, w.watch_due) + late);
            steps.push_back(happen(late == 0 ? "the watch fires when due" : "the watch fires late", fires,
                                   {Event::WatchFires}));
        }
        // A timer may complete before its time is up (the clock was set back, a spurious wake).
        steps.push_back(happen("the watch fires early", w, {Event::WatchFires}));
    }
    for (int ms : {1, T}) {
        Walked later = w;
        later.pass(ms);
        steps.push_back({"time passes " + std::to_string(ms) + " ms", w, std::nullopt, later});
    }
    // The box: no more than MAX_DRIVERS threads.
    steps.erase(std::remove_if(steps.begin(), steps.end(),
                               [](const Happened& step) { return step.after.state.drivers > MAX_DRIVERS; }),
                steps.end());
    return steps;
}

std::vector<Walked> reachable() { return testing::reachable(Walked{}, steps_from); }

// What must hold after every step.
::testing::AssertionResult keeps_the_context_served(const Happened& step) {
    const Walked& w = step.after;
    auto fail = [&]() { return ::testing::AssertionFailure() << describe(w) << ": "; };
    const int running = 1 + w.free_stand_ins + w.occupied_stand_ins;
    if (w.state.drivers != running + w.requested) {
        return fail() << "the table counts " << w.state.drivers << " drivers";
    }
    if (w.state.occupied != static_cast<int>(w.worker_occupied) + w.occupied_stand_ins) {
        return fail() << "the table counts " << w.state.occupied << " occupied";
    }
    if (w.state.watch_armed != w.watch_queued) {
        return fail() << "the table says the watch is " << (w.state.watch_armed ? "" : "not ") << "armed";
    }
    if (w.no_free_moment_since) {
        // The clock counts from the first moment with no free driver, not from the last section.
        if (!w.state.busy || offset_of(w.state.busy_since) > *w.no_free_moment_since) {
            return fail() << "the clock runs " << (w.state.busy ? "from later" : "not at all");
        }
        // Something will bring a stand-in by the time one is due.
        if (!w.watch_queued || w.watch_due > offset_of(w.state.busy_since) + T) {
            return fail() << "no watch queued to bring a stand-in";
        }
    }
    if (!step.input) {
        return ::testing::AssertionSuccess();
    }
    const Event event = step.input->event;
    const bool was_all_occupied = step.before.all_occupied();
    switch (step.action) {
    case Action::StartStandIn:
        if (event == Event::Begins || event == Event::Ends || event == Event::AtLoopWorker ||
            event == Event::AtLoopStandIn) {
            return fail() << "a stand-in for a section that may be short, or for a driver back at its loop";
        }
        break;
    case Action::StandInGoes:
        if (!w.some_driver_free()) {
            return fail() << "a stand-in went with no other driver free";
        }
        break;
    case Action::Stop:
        return fail() << "a driver stops outside a forked child";
    default:
        break;
    }
    if (step.action != Action::StartStandIn) {
        const bool blocks_all = (event == Event::BeginsBlocking && w.all_occupied()) ||
                                (event == Event::BlocksNow && was_all_occupied);
        if (blocks_all) {
            return fail() << "a section known to block waits for the watch";
        }
        // One that is not needed goes, or the stand-ins would stay for good.
        const bool another_free =
            !step.before.worker_occupied || step.before.free_stand_ins > 1 || step.before.requested > 0;
        if (event == Event::AtLoopStandIn && another_free && step.action != Action::StandInGoes) {
            return fail() << "a stand-in that is not needed stays";
        }
        if (event == Event::WatchFires && step.before.no_free_moment_since &&
            *step.before.no_free_moment_since + T <= 0) {
            return fail() << "the watch came when a stand-in was due and brought none";
        }
    } else if (event == Event::WatchFires &&
               !(step.before.no_free_moment_since && *step.before.no_free_moment_since + T <= 0)) {
        // A free moment since, or T not yet up: the context was served all along.
        return fail() << "the watch brought a stand-in that was not due";
    }
    return ::testing::AssertionSuccess();
}

TEST(DriversState, EveryEventInEveryReachableStateKeepsTheContextServed) {
    const std::vector<Walked> states = reachable();
    EXPECT_GE(states.size(), 50u) << "the walk missed states";
    bool armed_again = false, went = false, blocked_at_once = false;
    for (const Walked& from : states) {
        for (const Happened& step : steps_from(from)) {
            EXPECT_TRUE(keeps_the_context_served(step))
                << "from " << describe(from) << ", then " << step.what;
            auto is = [&](Event event) { return step.input && step.input->event == event; };
            armed_again |= is(Event::WatchFires) && step.action == Action::ArmWatch;
            went |= step.action == Action::StandInGoes;
            blocked_at_once |= is(Event::BlocksNow) && step.action == Action::StartStandIn;
        }
    }
    // The walk reached the rows that matter.
    EXPECT_TRUE(armed_again && went && blocked_at_once);
}

// The sequence the clock exists for: short sections back to back on one driver, with no look
// at the context in between, add up; a look in between starts the count again.
TEST(DriversState, TheClockCountsTheTimeWithNoFreeMomentNotOneSection) {
    State state;
    auto apply = [&](Event event, int now) {
        Step step = after(state, Input{event, at(now)});
        state = step.state;
        return step;
    };
    const Step first = apply(Event::Begins, 0);
    EXPECT_EQ(first.action, Action::ArmWatch);
    EXPECT_EQ(offset_of(first.watch_at), T);
    apply(Event::Ends, 2);
    apply(Event::Begins, 2);  // the next completion's section, in the same handler
    EXPECT_EQ(offset_of(state.busy_since), 0);
    EXPECT_EQ(apply(Event::WatchFires, T).action, Action::StartStandIn);

    state = State{};
    apply(Event::Begins, 0);
    apply(Event::Ends, 2);
    apply(Event::AtLoopWorker, 2);  // back at the loop: the context was looked at
    apply(Event::Begins, 3);
    const Step early = apply(Event::WatchFires, T);
    EXPECT_EQ(early.action, Action::ArmWatch) << "a watch that fires before the clock is due is queued again";
    EXPECT_EQ(offset_of(early.watch_at), 3 + T);
    EXPECT_EQ(apply(Event::WatchFires, 3 + T).action, Action::StartStandIn);
}

// In a forked child nothing changes, and a driver at its loop stops for good.
TEST(DriversState, AForkedChildChangesNothingAndItsDriversStop) {
    for (const Walked& from : reachable()) {
        for (Event event : {Event::Begins, Event::BeginsBlocking, Event::BlocksNow, Event::Ends, Event::AtLoopWorker,
                            Event::AtLoopStandIn, Event::WatchFires, Event::StandInRefused}) {
            Input input{event, NOW};
            input.forked = true;
            const Step step = after(from.state, input);
            const bool at_loop = event == Event::AtLoopWorker || event == Event::AtLoopStandIn;
            EXPECT_EQ(step.state, from.state) << describe(from) << ", event " << static_cast<int>(event);
            EXPECT_EQ(step.action, at_loop ? Action::Stop : Action::None)
                << describe(from) << ", event " << static_cast<int>(event);
        }
    }
}

}  // namespace
}  // namespace quorvelin::runtime::drivers
