#pragma once
// What the tests of the runtime's rule tables share: times kept as whole milliseconds from a
// fixed now, and the walk that finds every state reachable from a fresh one.

#include <algorithm>
#include <chrono>
#include <vector>

#include "runtime/clock.h"

namespace quorvelin::runtime::testing {

inline const Instant NOW = Instant{} + std::chrono::hours(1);

inline Instant at(int offset) { return NOW + std::chrono::milliseconds(offset); }
inline int offset_of(Instant instant) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(instant - NOW).count());
}

// Every state reachable from `start` through the steps that `steps_from(state)` lists (each
// with the state it leads to in `after`), normalised so that what does not matter is not told
// apart.
template <class Walked, class Steps>
std::vector<Walked> reachable(const Walked& start, Steps steps_from) {
    std::vector<Walked> found{start};
    for (std::size_t next = 0; next < found.size(); ++next) {
        for (const auto& step : steps_from(found[next])) {
            const Walked seen = step.after.normalized();
            if (std::find(found.begin(), found.end(), seen) == found.end()) {
                found.push_back(seen);
            }
        }
    }
    return found;
}

}  // namespace quorvelin::runtime::testing
