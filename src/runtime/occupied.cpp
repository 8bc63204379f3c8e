/*
 * Tracks, per thread, whether a driver of a runtime context is inside an occupied section, and
 * tells its ContextDrivers when the outermost section begins and ends.
 */
#include "runtime/occupied.h"

#include "runtime/context_drivers.h"
#include "runtime/runtime.h"

namespace quorvelin::runtime {
namespace {

// Whether the calling thread is inside an occupied section already.
thread_local bool thread_occupied = false;

}  // namespace

Occupied::Occupied(Blocks blocks) {
    ContextDrivers* drivers = Runtime::current_drivers();
    if (drivers == nullptr) {
        return;
    }
    // A nested section leaves drivers_ null, so its destructor does nothing; only a
    // surely-blocking one still notifies.
    if (thread_occupied) {
        if (blocks == Blocks::Surely) {
            drivers->blocks_now();
        }
        return;
    }
    thread_occupied = true;
    drivers_ = drivers;
    drivers->begin_occupied(blocks == Blocks::Surely);
}

void Occupied::waits_now() {
    ContextDrivers* drivers = Runtime::current_drivers();
    if (thread_occupied && drivers != nullptr) {
        drivers->blocks_now();
    }
}

bool Occupied::on_this_thread() { return thread_occupied; }

Occupied::~Occupied() {
    if (drivers_ == nullptr) {
        return;
    }
    // Cleared before end_occupied, so a section opened from it counts as outermost.
    thread_occupied = false;
    drivers_->end_occupied();
}

}  // namespace quorvelin::runtime
