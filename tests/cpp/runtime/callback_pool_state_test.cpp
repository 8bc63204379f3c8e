// The callback pool's rule as a table: every state reachable from a fresh pool (a bound of two
// runners, at most four), under every event that can happen there, keeps the queue served: a
// waiting job always has a runner about to look for it, or a watch queued to bring one by the
// time the pool has been stalled for G (below the bound) or S (from it on), unless the pool has
// its most runners; the completing thread asks for a runner only for an empty pool; a watch
// brings one exactly when such a stall is over; a runner never goes while it is needed; the
// extra ones are no longer allowed once the queue is empty; the counts are the threads'; a
// forked child changes nothing.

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
// Short stalls keep the walk's times, in whole milliseconds, few; the rule is the same for any.
constexpr int G = 1;
constexpr int S = 4;
constexpr Limits LIMITS{B, milliseconds(S), M, milliseconds(G)};

// The stall that brings a runner to a pool of `runners`.
int stall_for(int runners) { return runners < B ? G : S; }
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
        if (state.watch_armed) {
            state.watch_at = at(older(offset_of(state.watch_at)));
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
        if (!copy.state.watch_armed) {
            copy.state.watch_at = Instant{};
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
        if (at_event.stalled_since && *at_event.stalled_since + S <= 0 && at_event.state.runners >= B) {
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
        // A wait is replaced only by one for sooner.
        EXPECT_TRUE(!w.watch_queued || offset_of(table.watch_at) < w.watch_due) << step.what << ": the watch is queued twice";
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
    if (w.state.watch_armed != w.watch_queued || (w.watch_queued && offset_of(w.state.watch_at) != w.watch_due)) {
        return fail() << "the table says the watch is " << (w.state.watch_armed ? "" : "not ") << "armed, or for another time";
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
        const bool watch_will_come =
            w.watch_queued && w.watch_due <= offset_of(w.state.stalled_since) + stall_for(w.state.runners);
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
    case Event::Queued:
        // The completing thread asks for a runner only when the pool has none: the watch brings
        // the others, as stalls show they are needed.
        if (step.started != (before.state.runners == 0)) {
            return fail() << (step.started ? "a runner asked for beside another" : "a job came to a pool with no runner and none was asked for");
        }
        break;
    case Event::RunnerLooks:
        if (step.action == Action::RunnerGoes && before.queued > 0 && w.state.runners < B + w.state.extra) {
            return fail() << "a runner went while a job waits for it";
        }
        if (step.action == Action::TakeJob && before.state.runners > B + before.state.extra) {
            return fail() << "a runner beyond those allowed took a job";
        }
        if (step.started) {
            return fail() << "a runner started another";
        }
        break;
    case Event::WatchFires: {
        const bool due = before.stalled_since && *before.stalled_since + stall_for(before.state.runners) <= 0 &&
                         before.state.runners < M;
        if (due != step.started) {
            return fail() << (due ? "a stall long enough brought no runner" : "a runner came with no stall long enough, or beyond the most");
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
    bool starved = false, shrank = false, rearmed = false, retried = false, at_most = false, ramped = false;
    for (const Walked& from : states) {
        for (const Happened& step : steps_from(from)) {
            EXPECT_TRUE(keeps_the_queue_served(step)) << "from " << describe(from) << ", then " << step.what;
            auto is = [&](Event event) { return step.input && step.input->event == event; };
            starved |= is(Event::WatchFires) && step.started && from.state.runners >= B;
            retried |= is(Event::WatchFires) && step.started && from.state.runners == 0;
            ramped |= is(Event::WatchFires) && step.started && from.state.runners > 0 && from.state.runners < B;
            rearmed |= is(Event::WatchFires) && !step.started && step.after.watch_queued;
            shrank |= is(Event::RunnerLooks) && step.action == Action::RunnerGoes && step.before.queued > 0;
            at_most |= step.after.stalled_since && step.after.state.runners == M && !step.after.watch_queued;
        }
    }
    // The walk reached the rows that matter.
    EXPECT_TRUE(starved && retried && rearmed && shrank && at_most && ramped)
        << starved << retried << rearmed << shrank << at_most << ramped;
}

// The sequence the clock exists for, in a burst of four jobs: the first asks for a runner; a
// stall of G brings the second, up to the bound; jobs that end reset the clock; a stall of S
// then brings one more every S until a job ends; the queue's end takes the allowance back.
TEST(CallbackPoolState, StallsBringRunnersUpToTheBoundThenAgainstStarvation) {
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
    const Step first = apply(Event::RunnerLooks, 0);
    ASSERT_TRUE(first.arm_watch) << "three jobs wait for the only runner, inside a job";
    EXPECT_EQ(offset_of(first.watch_at), G);
    EXPECT_TRUE(apply(Event::WatchFires, G).start_runner) << "a stall of G brings the second runner";
    EXPECT_EQ(state.extra, 0);
    const Step stalled_now = apply(Event::RunnerLooks, G);
    ASSERT_TRUE(stalled_now.arm_watch);
    EXPECT_EQ(offset_of(stalled_now.watch_at), G + S) << "with the bound's two runners, only starvation brings more";
    const int ends = G + S / 2;
    EXPECT_EQ(apply(Event::JobEnds, ends).action, Action::None);
    apply(Event::RunnerLooks, ends);  // takes the third job, the fourth waits: stalled again, from `ends`
    const Step early = apply(Event::WatchFires, G + S);
    EXPECT_FALSE(early.start_runner) << "a job ended meanwhile: no stall of S yet";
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
