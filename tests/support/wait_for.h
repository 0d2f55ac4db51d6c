// Waiting in tests: polls a condition until it holds or a generous time limit passes, so that
// a slow machine (sanitizers, Wine) gives the same verdict as a fast one.
#ifndef QUELBRIN_TESTS_WAIT_FOR_H
#define QUELBRIN_TESTS_WAIT_FOR_H

#include <chrono>
#include <cstdint>
#include <thread>

namespace quelbrin_test {

constexpr int32_t WAIT_MS = 10000;

// True once `done` holds; false when `timeoutMs` passed first.
template <typename Predicate>
bool WaitFor(Predicate done, int timeoutMs = WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quelbrin_test

#endif
