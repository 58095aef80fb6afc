// Polling for a condition, for tests and benchmarks alike.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Waits until pred() holds, calling idle() (when given) and then sleeping poll
// between checks; false on timeout.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout, const std::function<void()>& idle = {},
               std::chrono::milliseconds poll = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (idle)
            idle();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace testsupport
