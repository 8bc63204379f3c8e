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

// One thing that can happen to a direction, and the state it leaves.
struct Step {
    std::string what;
    State after;
};

// Everything that can happen in `state`: a task arming a wait, the armed wait's edge or its
// withdrawal, a waiting thread seeing readiness, and every attempt some poller is allowed,
// with each report it can make.
std::vector<Step> steps_from(State state, Direction direction) {
    std::vector<Step> steps;
    if (answer(state, Poller::Task) == Answer::Arm) {
        steps.push_back({"a task arms a wait", after(state, direction, Event::Armed)});
    }
    if (state.armed) {
        steps.push_back({"a reactor edge", after(state, direction, Event::Edge)});
        steps.push_back({"the wait is withdrawn", after(state, direction, Event::WaitEnded)});
    }
    if (answer(state, Poller::Waits) == Answer::Watch) {
        steps.push_back({"a thread that waits by itself gives up", state});
        steps.push_back({"a thread that waits by itself sees it", after(state, direction, Event::Sighting)});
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
                             after(attempting, direction, reported(moved))});
        }
    }
    if (answer(state, Poller::Look) == Answer::NotReady) {
        steps.push_back({"a look that is told not ready", state});
    }
    return steps;
}

// Every state reachable from the start by the steps above.
std::vector<State> reachable(Direction direction) {
    std::vector<State> found{State{}};
    for (std::size_t next = 0; next < found.size(); ++next) {
        for (const Step& step : steps_from(found[next], direction)) {
            if (std::find(found.begin(), found.end(), step.after) == found.end()) {
                found.push_back(step.after);
            }
        }
    }
    return found;
}

// What the next poll of `poller` gets in `state` either attempts or has a wake-up armed that
// will report readiness: a task's waker kept by an armed wait (armed now or by this poll), the
// thread's own wait, or for a look, which arranges nothing, a wait already armed.
::testing::AssertionResult attempts_or_is_woken(State state, Direction direction, Poller poller) {
    const Answer given = answer(state, poller);
    switch (given) {
    case Answer::Attempt:
        return ::testing::AssertionSuccess();
    case Answer::Arm:
        if (poller == Poller::Task && after(state, direction, Event::Armed).armed) {
            return ::testing::AssertionSuccess();
        }
        break;
    case Answer::Park:
        if (poller == Poller::Task && state.armed) {
            return ::testing::AssertionSuccess();
        }
        break;
    case Answer::Watch:
        if (poller == Poller::Waits) {
            return ::testing::AssertionSuccess();
        }
        break;
    case Answer::NotReady:
        if (poller == Poller::Look && state.armed) {
            return ::testing::AssertionSuccess();
        }
        break;
    }
    return ::testing::AssertionFailure() << "answer " << static_cast<int>(given) << " leaves nothing to report readiness";
}

// For every state and every event, the next poll of every kind either attempts or has a
// wake-up armed. Planting the faults of a look that trusts an unrefreshed emptiness (the
// answer "not ready" for an unarmed Empty) fails here for both directions.
TEST(ReadinessState, AfterEveryEventEveryPollAttemptsOrHasAWakeUpArmed) {
    for (Direction direction : DIRECTIONS) {
        const std::vector<State> states = reachable(direction);
        EXPECT_GE(states.size(), 5u) << "the walk missed states";
        for (State state : states) {
            for (const Step& step : steps_from(state, direction)) {
                for (Poller poller : POLLERS) {
                    EXPECT_TRUE(attempts_or_is_woken(step.after, direction, poller))
                        << (direction == Direction::Read ? "read" : "write") << ": in " << describe(state)
                        << ", then " << step.what << " (" << describe(step.after) << "), a " << describe(poller)
                        << " polls";
                }
            }
        }
    }
}

// What a poller is told without an armed wait never depends on what the last attempt left:
// a look after any report attempts again, and only an arm or the thread's own wait stands in
// for an attempt.
TEST(ReadinessState, ALookAfterAnyReportAttemptsUnlessAWaitIsArmed) {
    for (Direction direction : DIRECTIONS) {
        for (Level level : {Level::Unknown, Level::Edge, Level::Ready, Level::Empty}) {
            const State unarmed{level, false};
            const State attempting = after(unarmed, direction, Event::Attempting);
            for (Moved moved : REPORTS) {
                const State left = after(attempting, direction, reported(moved));
                EXPECT_EQ(answer(left, Poller::Look), Answer::Attempt) << describe(left);
                EXPECT_NE(answer(left, Poller::Task), Answer::Park) << describe(left);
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
        {{Level::Empty, true}, Answer::Park, Answer::Watch, Answer::NotReady},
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

}  // namespace
}  // namespace quorvelin::runtime::readiness
