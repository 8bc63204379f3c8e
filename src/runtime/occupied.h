#pragma once
// Occupied: a section in which a runtime thread runs code that may take any time (Python, or a
// blocking wait), so its io_context must not count on it meanwhile (see drivers_state.h).

namespace quorvelin::runtime {

class ContextDrivers;

// Marks the calling thread occupied while it lives, when the thread drives a context of the
// runtime (a worker, or a stand-in); does nothing on any other thread. Nests: only the
// outermost one of a thread counts, and an inner one that surely blocks still brings a
// stand-in at once. In a child created by fork() the drivers change nothing (a fork made
// inside a section leaves the child's copy of it alone too).
class Occupied {
public:
    enum class Blocks { Maybe, Surely };

    explicit Occupied(Blocks blocks);
    // The calling thread, inside a section, is about to wait for the runtime (a loop that a
    // done-callback runs, awaiting a Future): as for a section known to block, a stand-in
    // comes at once unless another driver of its context is free. Nothing elsewhere.
    static void waits_now();
    // Whether the calling thread is inside a section.
    static bool on_this_thread();
    ~Occupied();
    Occupied(const Occupied&) = delete;
    Occupied& operator=(const Occupied&) = delete;

private:
    ContextDrivers* drivers_ = nullptr;  // set on the outermost section of a driver
};

}  // namespace quorvelin::runtime
