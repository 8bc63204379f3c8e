#pragma once
// The readiness of one direction of a descriptor as a state machine: what is known of the
// level, whether a reactor wait is armed, who may refresh what is known, and what each poll
// and each event does. FdReadiness applies it to its registrations, wakers and the polling
// thread's own wait; the rules live here alone so that they can be read, and tested, as a
// table.
//
// State:
//   level    what is known of the descriptor in this direction:
//            Unknown  nothing: at the start, and after a read that moved less than it asked
//            Edge     an armed wait reported readiness, and no attempt has used it yet
//            Ready    a thread waiting by itself saw readiness, or an attempt used an edge,
//                     or the last attempt moved all it was offered (more may be there)
//            Empty    the last attempt found nothing (a write: or took less than offered)
//   armed    a reactor wait of this direction is queued
//
// Who refreshes an Empty level: the reactor, while a wait is armed (its edge makes it Edge),
// and a thread, while it waits for the descriptor by itself (it sees the level directly).
// Between an edge and its handler the level is stale, and while nothing waits nobody refreshes
// it at all: so a look, which arranges no wake-up, never trusts it and attempts instead.
//
// What each poll is answered:
//
//                     task (has a waker)      thread waiting itself    look (never waits)
//   Unknown           attempt                 watch                    attempt
//   Edge, Ready       attempt                 attempt                  attempt
//   Empty, unarmed    arm                     watch                    attempt
//   Empty, armed      park                    watch                    attempt
//
//   attempt    a ticket: the poller makes one attempt and reports what it moved
//   arm        queue a reactor wait (registering first where needed), keep the waker, pending
//   park       keep the waker for the armed wait, pending
//   watch      the thread adds the descriptor to its own wait, pending; a thread whose wait is
//              full is answered as a task
// A look makes one attempt: when that finds nothing the look is not ready and polls no more.
// So every poll attempts or leaves a wake-up armed that will report readiness.
//
// Events and the level after them:
//
//   event                           read              write
//   Armed        (a task's poll)    armed             armed
//   Edge         (the armed wait)   Edge, unarmed     Edge, unarmed    (its waker is woken)
//   WaitEnded    (withdrawn)        unarmed           unarmed
//   Sighting     (a waiting thread) Ready             Ready
//   Attempting   (a ticket given)   Edge -> Ready     Edge -> Ready
//   FoundNothing (reported)         Empty             Empty
//   MovedLess    (reported)         Unknown           Empty            (a short write leaves
//                                                                      the output queue full)
//   MovedAll     (reported)         Ready             Ready
// An attempt that failed reports nothing (its error ends the operation; a next attempt sees
// it again), and a report whose ticket is older than the last edge or sighting changes no
// level: a newer readiness came meanwhile.
//
// The registration, whether the descriptor stays in the reactor's set between waits: an arm
// makes it where it is absent; it stays while waits that follow each other need it (round
// trips, the waits of one long write), and goes, unless a wait of its direction is armed:
//   - when a thread waits for the descriptor by itself (both directions);
//   - when a read moves data on a ticket that no edge gave: the stream is being served
//     without the reactor, and every new edge would wake a worker for nothing;
//   - when a write moved all it was offered: its operation is done, and room keeps coming
//     (an edge at every drain of the far end) for as long as the far end reads.

#include <cstdint>

namespace quorvelin::runtime::readiness {

enum class Direction : std::uint8_t { Read = 0, Write = 1 };
enum class Level : std::uint8_t { Unknown, Edge, Ready, Empty };
enum class Poller : std::uint8_t { Task, Waits, Look };
enum class Answer : std::uint8_t { Attempt, Arm, Park, Watch };
enum class Moved : std::uint8_t { Nothing, Less, All };

enum class Event : std::uint8_t {
    Armed,         // a task's poll queued a reactor wait
    WaitEnded,     // the armed wait was withdrawn without an edge (its registration went)
    Edge,          // the armed wait reported readiness
    Sighting,      // a thread waiting by itself saw readiness
    Attempting,    // a ticket was handed out
    FoundNothing,  // what the attempt reported
    MovedLess,
    MovedAll,
};

// One direction's state.
struct State {
    Level level = Level::Unknown;
    bool armed = false;

    bool operator==(const State&) const = default;
};

constexpr Answer answer(State state, Poller poller) {
    switch (state.level) {
    case Level::Edge:
    case Level::Ready:
        return Answer::Attempt;
    case Level::Unknown:
        return poller == Poller::Waits ? Answer::Watch : Answer::Attempt;
    case Level::Empty:
        break;
    }
    switch (poller) {
    case Poller::Task:
        return state.armed ? Answer::Park : Answer::Arm;
    case Poller::Waits:
        return Answer::Watch;
    case Poller::Look:
        break;
    }
    return Answer::Attempt;
}

constexpr Event reported(Moved moved) {
    switch (moved) {
    case Moved::Nothing:
        return Event::FoundNothing;
    case Moved::Less:
        return Event::MovedLess;
    case Moved::All:
        break;
    }
    return Event::MovedAll;
}

constexpr State after(State state, Direction direction, Event event) {
    switch (event) {
    case Event::Armed:
        state.armed = true;
        break;
    case Event::WaitEnded:
        state.armed = false;
        break;
    case Event::Edge:
        state = State{Level::Edge, false};
        break;
    case Event::Sighting:
        state.level = Level::Ready;
        break;
    case Event::Attempting:
        if (state.level == Level::Edge) {
            state.level = Level::Ready;  // the attempt uses the edge
        }
        break;
    case Event::FoundNothing:
        state.level = Level::Empty;
        break;
    case Event::MovedLess:
        state.level = direction == Direction::Read ? Level::Unknown : Level::Empty;
        break;
    case Event::MovedAll:
        state.level = Level::Ready;
        break;
    }
    return state;
}

// Whether a report lets the direction's registration go (unless a wait of it is armed).
constexpr bool report_drops_registration(Direction direction, Moved moved, bool ticket_from_edge) {
    if (moved == Moved::Nothing) {
        return false;
    }
    if (direction == Direction::Read) {
        return !ticket_from_edge;
    }
    return moved == Moved::All;
}

}  // namespace quorvelin::runtime::readiness
