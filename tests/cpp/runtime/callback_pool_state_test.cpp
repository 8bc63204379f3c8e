// The callback pool's rule as a table: every state reachable from a fresh pool (a bound of two
// runners, at most four), under every event that can happen there, keeps the queue served: a
// waiting job always has a runner about to look for it, or a watch queued to bring one by the
// time the pool has been stalled for S, unless the pool has its most runners; runners beyond
// the bound come only against a stall of S, and a watch brings one exactly then; a runner never
// goes while it is needed; the extra ones are no longer allowed once the queue is empty; the
// counts are the threads'; a forked child changes nothing.

#include "runtime/callback_pool_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "table_walk.h"

namespace quorvelin::runtime::callback_pool {
namespace {

using std::chrono::milliseconds;
using testing::at;
using testing::NOW;
using testing::offset_of;

constexpr int B = 2;
constexpr int M = B + 2;  // starvation adds up to two runners
constexpr int MAX_RUNNERS = M;
constexpr int MAX_QUEUED = 3;
// A short S keeps the walk's times, in whole milliseconds, few; the rule is the same for any S.
constexpr int S = 4;
constexpr Limits LIMITS{B, milliseconds(S), M};
// Times are kept as milliseconds from now; anything older than this is as old as it.
constexpr int OLDEST = -3 * S;


// The pool as the walk knows it, beside the table's own state: its threads and what each
// does, the queue, the watch's queued wait, when the current stall began (jobs waiting, no
// runner about to look, none asked for, no job ended since), and whether the pool has starved
// since its queue was last empty.
struct Walked {
    State state;
    int requested = 0;  // runners asked of the blocking pool, not running yet
    int looking = 0;    // runners between jobs, about to look at the queue
    int working = 0;    // runners inside a job
    int queued = 0;
    bool watch_queued = false;
    int watch_due = 0;
    std::optional<int> stalled_since;
    bool starved = false;

    bool operator==(const Walked&) const = default;

    bool stalled() const { return queued > 0 && looking == 0 && requested == 0; }

    void pass(int ms) {
        auto older = [&](int offset) { return std::max(OLDEST, offset - ms); };
        if (callback_pool::stalled(state)) {
            state.stalled_since = at(older(offset_of(state.stalled_since)));
        }
        if (watch_queued) {
            watch_due = older(watch_due);
        }
        if (stalled_since) {
            stalled_since = older(*stalled_since);
        }
    }

    Walked normalized() const {
        Walked copy = *this;
        if (!callback_pool::stalled(copy.state)) {
            copy.state.stalled_since = Instant{};
        }
        if (!copy.watch_queued) {
            copy.watch_due = 0;
        }
        return copy;
    }
};

std::string describe(const Walked& w) {
    std::ostringstream text;
    text << "runners " << w.state.runners << " in_job " << w.state.in_job << " queued " << w.state.queued
         << " extra " << w.state.extra;
    if (stalled(w.state)) text << " stalled since " << offset_of(w.state.stalled_since) << " ms";
    if (w.state.watch_armed) text << " watch armed";
    text << " | runners " << w.requested << " asked for " << w.looking << " looking " << w.working
         << " working, " << w.queued << " jobs queued";
    if (w.watch_queued) text << ", watch due at " << w.watch_due << " ms";
    if (w.stalled_since) text << ", stalled since " << *w.stalled_since << " ms";
    if (w.starved) text << ", starved";
    return text.str();
}

struct Happened {
    std::string what;
    Walked before;
    std::optional<Input> input;  // none for what the table does not hear of
    Walked after;
    Action action = Action::None;
    bool started = false;  // a runner asked for
};

// Applies one event to the table, and what it does to the walk's knowledge.
Happened happen(std::string what, Walked at_event, Event event) {
    Happened step{std::move(what), at_event, Input{event, NOW}, at_event};
    Walked& w = step.after;
    if (event == Event::WatchFires) {
        w.watch_queued = false;
        if (at_event.stalled_since && *at_event.stalled_since + S <= 0) {
            w.starved = true;
        }
    }
    if (event == Event::JobEnds) {
        --w.working;
        ++w.looking;
    }
    if (event == Event::Queued) {
        ++w.queued;
    }
    const Step table = after(LIMITS, at_event.state, *step.input);
    w.state = table.state;
    step.action = table.action;
    step.started = table.start_runner;
    if (table.start_runner) {
        ++w.requested;
    }
    switch (table.action) {
    case Action::TakeJob:
        --w.looking;
        ++w.working;
        --w.queued;
        if (w.queued == 0) {
            w.starved = false;
        }
        break;
    case Action::RunnerGoes:
        --w.looking;
        break;
    case Action::None:
    case Action::RunHere:
        break;
    }
    if (table.arm_watch) {
        EXPECT_FALSE(w.watch_queued) << step.what << ": the watch is queued twice";
        w.watch_queued = true;
        w.watch_due = offset_of(table.watch_at);
    }
    if (!w.stalled()) {
        w.stalled_since.reset();  // a runner is about to look: a job's end, one asked for
    } else if (!w.stalled_since) {
        w.stalled_since = 0;
    }
    return step;
}

std::vector<Happened> steps_from(const Walked& w) {
    std::vector<Happened> steps;
    if (w.queued < MAX_QUEUED) {
        steps.push_back(happen("a job comes", w, Event::Queued));
    }
    if (w.looking > 0) {
        steps.push_back(happen("a runner looks", w, Event::RunnerLooks));
    }
    if (w.working > 0) {
        steps.push_back(happen("a job ends", w, Event::JobEnds));
    }
    if (w.requested > 0) {
        Walked running = w;
        --running.requested;
        ++running.looking;
        if (running.stalled_since && !running.stalled()) {
            running.stalled_since.reset();
        }
        steps.push_back({"an asked-for runner runs", w, std::nullopt, running});
        Walked refused = w;
        --refused.requested;
        steps.push_back(happen("the pool refuses a runner", refused, Event::StartRefused));
    }
    if (w.watch_queued) {
        for (int late : {0, 2}) {
            Walked fires = w;
            fires.pass(std::max(0, w.watch_due) + late);
            steps.push_back(happen(late == 0 ? "the watch fires when due" : "the watch fires late", fires,
                                   Event::WatchFires));
        }
        steps.push_back(happen("the watch fires early", w, Event::WatchFires));
    }
    for (int ms : {1, S}) {
        Walked later = w;
        later.pass(ms);
        steps.push_back({"time passes " + std::to_string(ms) + " ms", w, std::nullopt, later});
    }
    steps.erase(std::remove_if(steps.begin(), steps.end(),
                               [](const Happened& step) { return step.after.state.runners > MAX_RUNNERS; }),
                steps.end());
    return steps;
}

std::vector<Walked> reachable() { return testing::reachable(Walked{}, steps_from); }

::testing::AssertionResult keeps_the_queue_served(const Happened& step) {
    const Walked& w = step.after;
    auto fail = [&]() { return ::testing::AssertionFailure() << describe(w) << ": "; };
    if (w.state.runners != w.requested + w.looking + w.working || w.state.in_job != w.working ||
        w.state.queued != w.queued) {
        return fail() << "the table's counts are not the threads' and the queue's";
    }
    if (w.state.watch_armed != w.watch_queued) {
        return fail() << "the table says the watch is " << (w.state.watch_armed ? "" : "not ") << "armed";
    }
    if (w.state.runners > M) {
        return fail() << "more runners than the most there may be";
    }
    if (w.stalled_since) {
        // The clock counts from the start of the stall, and a watch will end it by S on, unless
        // the pool has its most runners: then the jobs wait for one to end its job.
        if (!stalled(w.state) || offset_of(w.state.stalled_since) > *w.stalled_since) {
            return fail() << "the stall clock runs " << (stalled(w.state) ? "from later" : "not at all");
        }
        const bool watch_will_come = w.watch_queued && w.watch_due <= offset_of(w.state.stalled_since) + S;
        if (w.state.runners < M && !watch_will_come) {
            return fail() << "jobs wait with no runner coming and no watch queued";
        }
    }
    if (w.queued == 0 && w.state.extra != 0) {
        return fail() << "runners above the bound are still allowed with the queue empty";
    }
    if (w.state.extra > 0 && !w.starved) {
        return fail() << "runners above the bound allowed with no starvation since the queue was empty";
    }
    if (!step.input) {
        return ::testing::AssertionSuccess();
    }
    const Event event = step.input->event;
    const Walked& before = step.before;
    switch (event) {
    case Event::Queued: {
        // The completing thread asks for a runner only when none is free or coming: those that
        // are start the others as they take jobs.
        const bool a_runner_comes_anyway = before.looking + before.requested > 0;
        const bool room = before.state.runners < B + before.state.extra;
        if (step.started && a_runner_comes_anyway) {
            return fail() << "the completing thread asked for a runner with one about to look already";
        }
        if (!step.started && !a_runner_comes_anyway && room) {
            return fail() << "a job waits for a runner the bound allows";
        }
        if (step.started && !room) {
            return fail() << "a runner beyond the bound";
        }
        break;
    }
    case Event::RunnerLooks: {
        if (step.action == Action::RunnerGoes && before.queued > 0 && w.state.runners < B + w.state.extra) {
            return fail() << "a runner went while a job waits for it";
        }
        if (step.action == Action::TakeJob && before.state.runners > B + before.state.extra) {
            return fail() << "a runner beyond those allowed took a job";
        }
        // One that takes a job starts the next while more jobs wait than runners are free.
        const bool more_wait = w.queued > w.looking + w.requested - (step.started ? 1 : 0);
        const bool room = w.state.runners - (step.started ? 1 : 0) < B + w.state.extra;
        if (step.action == Action::TakeJob && more_wait && room && !step.started) {
            return fail() << "jobs wait for runners the bound allows and nobody starts one";
        }
        if (step.started && !(step.action == Action::TakeJob && more_wait && room)) {
            return fail() << "a runner started another it did not need, or beyond the bound";
        }
        break;
    }
    case Event::WatchFires: {
        const bool starved = before.stalled_since && *before.stalled_since + S <= 0 && before.state.runners < M;
        if (starved != step.started) {
            return fail() << (starved ? "a stall of S brought no runner" : "a runner came with no stall of S, or beyond the most");
        }
        break;
    }
    default:
        if (step.started) {
            return fail() << "a runner came for a job's end or a refusal";
        }
        break;
    }
    return ::testing::AssertionSuccess();
}

TEST(CallbackPoolState, EveryEventInEveryReachableStateKeepsTheQueueServed) {
    const std::vector<Walked> states = reachable();
    EXPECT_GE(states.size(), 100u) << "the walk missed states";
    bool starved = false, shrank = false, rearmed = false, retried = false, at_most = false, cascaded = false;
    for (const Walked& from : states) {
        for (const Happened& step : steps_from(from)) {
            EXPECT_TRUE(keeps_the_queue_served(step)) << "from " << describe(from) << ", then " << step.what;
            auto is = [&](Event event) { return step.input && step.input->event == event; };
            starved |= is(Event::WatchFires) && step.started && from.state.runners >= B;
            retried |= is(Event::WatchFires) && step.started && from.state.runners < B;
            rearmed |= is(Event::WatchFires) && !step.started && step.after.watch_queued;
            cascaded |= is(Event::RunnerLooks) && step.started;
            shrank |= is(Event::RunnerLooks) && step.action == Action::RunnerGoes && step.before.queued > 0;
            at_most |= step.after.stalled_since && step.after.state.runners == M && !step.after.watch_queued;
        }
    }
    // The walk reached the rows that matter.
    EXPECT_TRUE(starved && retried && rearmed && shrank && at_most && cascaded)
        << starved << retried << rearmed << shrank << at_most << cascaded;
}

// The sequence the clock exists for, after a burst of four jobs whose first runner starts the
// second: jobs that end reset it; a stall that lasts brings one more runner every S until a job
// ends; the queue's end takes the allowance back.
TEST(CallbackPoolState, AStallOfSBringsOneMoreRunnerUntilAJobEnds) {
    State state;
    auto apply = [&](Event event, int now) {
        Step step = after(LIMITS, state, Input{event, at(now)});
        state = step.state;
        return step;
    };
    EXPECT_TRUE(apply(Event::Queued, 0).start_runner);
    for (int i = 1; i < 4; ++i) {
        EXPECT_FALSE(apply(Event::Queued, 0).start_runner) << "a runner is coming already";
    }
    EXPECT_TRUE(apply(Event::RunnerLooks, 0).start_runner) << "the first runner starts the second";
    const Step stalled_now = apply(Event::RunnerLooks, 1);
    EXPECT_FALSE(stalled_now.start_runner) << "two jobs wait for the bound's two runners";
    ASSERT_TRUE(stalled_now.arm_watch);
    EXPECT_EQ(offset_of(stalled_now.watch_at), 1 + S);
    const int ends = 1 + S / 2;
    EXPECT_EQ(apply(Event::JobEnds, ends).action, Action::None);
    apply(Event::RunnerLooks, ends);  // takes the third job, the fourth waits: stalled again, from `ends`
    const Step early = apply(Event::WatchFires, 1 + S);
    EXPECT_EQ(early.action, Action::None) << "a job ended meanwhile: no stall of S yet";
    ASSERT_TRUE(early.arm_watch);
    EXPECT_EQ(offset_of(early.watch_at), ends + S);
    EXPECT_TRUE(apply(Event::WatchFires, ends + S).start_runner);
    EXPECT_EQ(state.extra, 1);
    EXPECT_EQ(apply(Event::RunnerLooks, ends + S).action, Action::TakeJob);
    EXPECT_EQ(state.extra, 0) << "the queue is empty: the allowance goes";
    apply(Event::JobEnds, ends + S);
    EXPECT_EQ(apply(Event::RunnerLooks, ends + S).action, Action::RunnerGoes);
    EXPECT_EQ(state.runners, B);
}

// In a forked child nothing changes: a job is run by its caller, and a runner goes.
TEST(CallbackPoolState, AForkedChildChangesNothing) {
    for (const Walked& from : reachable()) {
        for (Event event : {Event::Queued, Event::RunnerLooks, Event::JobEnds, Event::WatchFires, Event::StartRefused}) {
            Input input{event, NOW};
            input.forked = true;
            const Step step = after(LIMITS, from.state, input);
            const Action expected = event == Event::Queued        ? Action::RunHere
                                    : event == Event::RunnerLooks ? Action::RunnerGoes
                                                                  : Action::None;
            EXPECT_EQ(step.state, from.state) << describe(from) << ", event " << static_cast<int>(event);
            EXPECT_EQ(step.action, expected) << describe(from) << ", event " << static_cast<int>(event);
            EXPECT_FALSE(step.arm_watch);
        }
    }
}

TEST(CallbackPoolState, TheBoundIsTheStandardThreadPoolsDefault) {
    EXPECT_EQ(runners_for(0), 5);
    EXPECT_EQ(runners_for(1), 5);
    EXPECT_EQ(runners_for(8), 12);
    EXPECT_EQ(runners_for(28), 32);
    EXPECT_EQ(runners_for(64), 32);
}

}  // namespace
}  // namespace quorvelin::runtime::callback_pool
