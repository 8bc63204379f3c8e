#include "runtime/readiness_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace quorvelin::runtime::readiness {
namespace {

constexpr std::array<Direction, 2> DIRECTIONS{Direction::Read, Direction::Write};
constexpr std::array<Poller, 3> POLLERS{Poller::Task, Poller::Waits, Poller::Look};
constexpr std::array<Moved, 3> REPORTS{Moved::Nothing, Moved::Less, Moved::All};

std::string describe(State state) {
    static const char* const levels[] = {"Unknown", "Edge", "Ready", "Empty"};
    return std::string(levels[static_cast<int>(state.level)]) + (state.armed ? ", armed" : "");
}

const char* describe(Poller poller) {
    static const char* const names[] = {"task", "waiting thread", "look"};
    return names[static_cast<int>(poller)];
}

// A direction's state, beside what the walk itself knows: whether a reactor wait is queued
// (made by an arm, ended by its edge or its withdrawal). The state's own `armed` must agree.
struct Walked {
    State state;
    bool queued = false;

    bool operator==(const Walked&) const = default;
};

// One thing that can happen to a direction, and where it leaves it.
struct Step {
    std::string what;
    Walked after;
};

// Everything that can happen: a task arming a wait, the queued wait's edge or its withdrawal,
// a waiting thread seeing readiness, and every attempt some poller is allowed, with each
// report it can make.
std::vector<Step> steps_from(Walked at, Direction direction) {
    std::vector<Step> steps;
    const State state = at.state;
    if (answer(state, Poller::Task) == Answer::Arm) {
        steps.push_back({"a task arms a wait", {after(state, direction, Event::Armed), true}});
    }
    if (at.queued) {
        steps.push_back({"a reactor edge", {after(state, direction, Event::Edge), false}});
        steps.push_back({"the wait is withdrawn", {after(state, direction, Event::WaitEnded), false}});
    }
    if (answer(state, Poller::Waits) == Answer::Watch) {
        steps.push_back({"a thread that waits by itself gives up", at});
        steps.push_back({"a thread that waits by itself sees it", {after(state, direction, Event::Sighting), at.queued}});
    }
    for (Poller poller : POLLERS) {
        if (answer(state, poller) != Answer::Attempt) {
            continue;
        }
        const State attempting = after(state, direction, Event::Attempting);
        for (Moved moved : REPORTS) {
            static const char* const reports[] = {"found nothing", "moved less", "moved all"};
            steps.push_back({std::string("the attempt of a ") + describe(poller) + " " +
                                 reports[static_cast<int>(moved)],
                             {after(attempting, direction, reported(moved)), at.queued}});
        }
    }
    return steps;
}

// Everything reachable from the start by the steps above.
std::vector<Walked> reachable(Direction direction) {
    std::vector<Walked> found{Walked{}};
    for (std::size_t next = 0; next < found.size(); ++next) {
        for (const Step& step : steps_from(found[next], direction)) {
            if (std::find(found.begin(), found.end(), step.after) == found.end()) {
                found.push_back(step.after);
            }
        }
    }
    return found;
}

// What the next poll of `poller` gets either attempts or has a wake-up armed that will report
// readiness: a task's waker kept by a queued wait (queued now, or by this poll), or the
// thread's own wait. A look arranges nothing, so it must attempt.
::testing::AssertionResult attempts_or_is_woken(Walked at, Direction direction, Poller poller) {
    if (at.state.armed != at.queued) {
        return ::testing::AssertionFailure() << "the state says armed=" << at.state.armed << " with "
                                             << (at.queued ? "a wait" : "no wait") << " queued";
    }
    const Answer given = answer(at.state, poller);
    switch (given) {
    case Answer::Attempt:
        return ::testing::AssertionSuccess();
    case Answer::Arm:
        if (poller == Poller::Task && !at.queued && after(at.state, direction, Event::Armed).armed) {
            return ::testing::AssertionSuccess();
        }
        break;
    case Answer::Park:
        if (poller == Poller::Task && at.queued) {
            return ::testing::AssertionSuccess();
        }
        break;
    case Answer::Watch:
        if (poller == Poller::Waits) {
            return ::testing::AssertionSuccess();
        }
        break;
    }
    return ::testing::AssertionFailure() << "answer " << static_cast<int>(given) << " leaves nothing to report readiness";
}

// For every state and every event, the next poll of every kind either attempts or has a
// wake-up armed. A look that trusts an emptiness (answering "not ready" without an attempt)
// fails here, as does a task parked where no wait is queued.
TEST(ReadinessState, AfterEveryEventEveryPollAttemptsOrHasAWakeUpArmed) {
    for (Direction direction : DIRECTIONS) {
        const std::vector<Walked> states = reachable(direction);
        EXPECT_GE(states.size(), 5u) << "the walk missed states";
        for (const Walked& at : states) {
            for (const Step& step : steps_from(at, direction)) {
                for (Poller poller : POLLERS) {
                    EXPECT_TRUE(attempts_or_is_woken(step.after, direction, poller))
                        << (direction == Direction::Read ? "read" : "write") << ": in " << describe(at.state)
                        << ", then " << step.what << " (" << describe(step.after.state) << "), a "
                        << describe(poller) << " polls";
                }
            }
        }
    }
}

// The answers are the table of the header, cell by cell.
TEST(ReadinessState, TheAnswersAreTheTableOfTheHeader) {
    struct Row {
        State state;
        Answer task, waits, look;
    };
    const Row rows[] = {
        {{Level::Unknown, false}, Answer::Attempt, Answer::Watch, Answer::Attempt},
        {{Level::Edge, false}, Answer::Attempt, Answer::Attempt, Answer::Attempt},
        {{Level::Ready, false}, Answer::Attempt, Answer::Attempt, Answer::Attempt},
        {{Level::Ready, true}, Answer::Attempt, Answer::Attempt, Answer::Attempt},
        {{Level::Empty, false}, Answer::Arm, Answer::Watch, Answer::Attempt},
        {{Level::Empty, true}, Answer::Park, Answer::Watch, Answer::Attempt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.state));
        EXPECT_EQ(answer(row.state, Poller::Task), row.task);
        EXPECT_EQ(answer(row.state, Poller::Waits), row.waits);
        EXPECT_EQ(answer(row.state, Poller::Look), row.look);
    }
    // A short read leaves nothing known, a short write a full queue.
    EXPECT_EQ(after({Level::Ready, false}, Direction::Read, Event::MovedLess).level, Level::Unknown);
    EXPECT_EQ(after({Level::Ready, false}, Direction::Write, Event::MovedLess).level, Level::Empty);
}

// When a report lets the registration go: a read that moved data on a readiness no edge gave
// (the stream is served without the reactor), a write that moved all it had; never an attempt
// that found nothing (the wait that follows wants it).
TEST(ReadinessState, TheReportsThatLetTheRegistrationGo) {
    struct Row {
        Direction direction;
        Moved moved;
        bool from_edge, drops;
    };
    const Row rows[] = {
        {Direction::Read, Moved::Nothing, false, false}, {Direction::Read, Moved::Nothing, true, false},
        {Direction::Read, Moved::Less, false, true},     {Direction::Read, Moved::Less, true, false},
        {Direction::Read, Moved::All, false, true},      {Direction::Read, Moved::All, true, false},
        {Direction::Write, Moved::Nothing, false, false}, {Direction::Write, Moved::Nothing, true, false},
        {Direction::Write, Moved::Less, false, false},   {Direction::Write, Moved::Less, true, false},
        {Direction::Write, Moved::All, false, true},     {Direction::Write, Moved::All, true, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(report_drops_registration(row.direction, row.moved, row.from_edge), row.drops)
            << (row.direction == Direction::Read ? "read" : "write") << " moved " << static_cast<int>(row.moved)
            << (row.from_edge ? " on an edge" : "");
    }
}

}  // namespace
}  // namespace quorvelin::runtime::readiness
