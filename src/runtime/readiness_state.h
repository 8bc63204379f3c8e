#pragma once
// The readiness of one direction of a descriptor as a state machine: what is known of the
// level, whether a reactor wait is armed, who may refresh what is known, and what each poll
// and each event does. FdReadiness applies these rules to its registrations and wakers; they
// live here alone so that they can be read, and tested, as a table.
//
// Level, what is known of the descriptor in this direction:
//   Unknown  nothing: at the start, and after a read that moved less than it asked for
//   Edge     a reactor wait reported readiness and no attempt has used it yet
//   Ready    a thread waiting by itself saw readiness, or the last attempt moved all it was
//            offered, so more may be there
//   Empty    the last attempt found nothing (a write: or took less than it was offered)
// Armed: a reactor wait of this direction is queued.
//
// Who may refresh an Empty level: the reactor, while a wait is armed (its edge makes it Edge);
// a thread, while it waits for the descriptor by itself (it sees the level itself). Nobody
// else: so where no wait is armed, only an attempt can tell a look what is there now.
//
// The answer to each poll, by the level and whether a wait is armed:
//
//                     task (has a waker)      thread waiting itself    look (never waits)
//   Unknown           attempt                 watch                    attempt
//   Edge, Ready       attempt                 attempt                  attempt
//   Empty, unarmed    arm                     watch                    attempt
//   Empty, armed      park                    watch                    not ready
//
//   attempt    a ticket: the poller makes one attempt and reports what it moved
//   arm        queue a reactor wait (registering first where needed), keep the waker, pending
//   park       keep the waker for the armed wait, pending
//   watch      the thread adds the descriptor to its own wait, pending; registrations whose
//              direction has no wait armed go meanwhile (their edges would wake a worker for
//              nobody). A thread whose wait is full is answered as a task.
//   not ready  pending, arranging nothing: the armed wait refreshes the level
// A look makes exactly one attempt: when that finds nothing, the look is not ready and polls
// no more. So every answer either attempts or leaves a wake-up armed that will report
// readiness; the first column never needs an attempt to be told twice, the third never
// trusts an Empty level that nobody refreshes.
//
// Events, and the level after them:
//
//   event                          read                write
//   reactor edge                   Edge, unarmed       Edge, unarmed   (the waker is woken)
//   a waiting thread saw it        Ready               Ready
//   the attempt found nothing      Empty               Empty
//   the attempt moved less         Unknown             Empty           (a short write leaves
//                                                                      the output queue full)
//   the attempt moved all          Ready               Ready
//   the attempt failed             unchanged           unchanged       (the error ends the
//                                                                      operation; a next
//                                                                      attempt sees it again)
// A report whose ticket is older than the last edge or sighting changes nothing: a newer
// readiness came meanwhile.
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
enum class Moved : std::uint8_t { Nothing, Less, All };
enum class Answer : std::uint8_t { Attempt, Arm, Park, Watch, NotReady };

constexpr Answer answer(Level level, bool armed, Poller poller) {
    switch (level) {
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
        return armed ? Answer::Park : Answer::Arm;
    case Poller::Waits:
        return Answer::Watch;
    case Poller::Look:
        break;
    }
    return armed ? Answer::NotReady : Answer::Attempt;
}

constexpr Level after_report(Direction direction, Moved moved) {
    switch (moved) {
    case Moved::Nothing:
        return Level::Empty;
    case Moved::Less:
        return direction == Direction::Read ? Level::Unknown : Level::Empty;
    case Moved::All:
        break;
    }
    return Level::Ready;
}

// Whether the report lets the registration go (unless a wait of its direction is armed).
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
