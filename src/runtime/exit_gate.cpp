#include "runtime/exit_gate.h"

#include <thread>

#include "runtime/fork_generation.h"

namespace quorvelin::runtime {

std::optional<ExitGate::Ticket> ExitGate::enter() {
    // Counted in before the gate is read, and closed before the count is read: a section that
    // the exit does not see as begun sees the gate closed.
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        inside_.fetch_sub(1, std::memory_order_seq_cst);
        return std::nullopt;
    }
    return Ticket{fork_generation()};
}

void ExitGate::leave(Ticket ticket) {
    if (ticket.generation == fork_generation()) {
        inside_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

bool ExitGate::close_and_wait(Clock::duration bound) {
    closed_.store(true, std::memory_order_seq_cst);
    const Instant until = Clock::now() + bound;
    // Polled: this runs once, at exit, and a lock here would be one more thing a fork could
    // leave held.
    while (inside_.load(std::memory_order_seq_cst) > 0) {
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ExitGate& exit_gate() {
    // Never destroyed: runtime threads may use it while static destructors run at exit.
    static ExitGate* gate = new ExitGate;
    return *gate;
}

}  // namespace quorvelin::runtime
