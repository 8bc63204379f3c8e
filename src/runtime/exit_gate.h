#pragma once
// ExitGate: the sections in which runtime threads run Python (attached to the interpreter),
// and the interpreter's exit, which ends them. Once the interpreter begins to exit, its
// teardown deletes the states of threads that are still inside it and parks any thread that
// tries to enter; a runtime thread caught there in the middle of a callback crashes the process
// or holds, for good, a lock that the exit itself needs (sys.stdout's). So the exit closes the
// gate first, before the teardown: no section begins from then on, and the exit waits, up to a
// bound, for those under way to end.
//
// A child created by fork() has none of the parent's runtime threads: its count starts again
// at zero, and a section begun before the fork (the forking thread's own) is not counted out.

#include <atomic>
#include <cstdint>
#include <optional>

#include "runtime/clock.h"

namespace quorvelin::runtime {

class ExitGate {
public:
    // A begun section: the process (fork generation) it was begun in.
    struct Ticket {
        std::uint32_t generation;
    };

    // Begins a section; nothing once the gate is closed.
    std::optional<Ticket> enter();
    void leave(Ticket ticket);
    bool closed() const { return closed_.load(std::memory_order_seq_cst); }
    // Closes the gate and waits until no section is left or `bound` has passed; returns
    // whether none was left.
    bool close_and_wait(Clock::duration bound);

    // In a child just created by fork(): the sections counted were the parent's threads'.
    void after_fork_in_child() { inside_.store(0, std::memory_order_relaxed); }

private:
    std::atomic<int> inside_{0};
    std::atomic<bool> closed_{false};
};

// The process's gate, for the runtime's threads.
ExitGate& exit_gate();

}  // namespace quorvelin::runtime
