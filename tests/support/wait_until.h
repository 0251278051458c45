// The tests' one wait on a condition: polls it until it holds or the bound has
// passed. The bound only matters when the condition never comes, so it is
// generous: a loaded two-core CI machine under the sanitizers or the race
// detector holds a thread back for seconds. A test shows "at once" against
// an interval far longer than the bound (an hour), never by a short bound.
#pragma once

#include <chrono>
#include <thread>

namespace qvtest {

inline constexpr std::chrono::milliseconds kWaitBound{60000};

template <class Fn>
bool WaitUntil(Fn&& fnDone, std::chrono::milliseconds bound = kWaitBound) {
    const auto tEnd = std::chrono::steady_clock::now() + bound;
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() >= tEnd) return fnDone();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qvtest
