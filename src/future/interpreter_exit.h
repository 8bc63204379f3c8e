#pragma once
// The interpreter's exit, as the runtime's threads meet it. An exit hook, registered with
// atexit when the module is imported, runs once the program's non-daemon threads have ended
// and before the interpreter's teardown: from then on no runtime thread begins Python work
// (its attach is refused, runtime/exit_gate.h), so completions still store their results and
// wake blocking waiters but hand nothing to asyncio loops, and callbacks that have not begun
// never do; and the exit waits, up to a bound, for the Python work already under way (a
// callback may be held for good, by a sleep or an Event nobody sets).

#include <chrono>

namespace quorvelin::future {

// How long the exit waits for callbacks under way on the runtime's threads.
inline constexpr std::chrono::milliseconds exit_waits_for_callbacks{500};

// Registers the exit hook with atexit. Call attached; false with the exception set.
bool register_exit_hook();

}  // namespace quorvelin::future
