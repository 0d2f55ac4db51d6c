// The kit's threads and locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit.h"
#include "quelbrin_libusb_kit.h"

namespace {

// Checks the kit's thread and mutex calls without a bus or a module. Jobs and counters live on the
// test's stack and are passed to the threads by pointer, so each thread has to be waited for
// before its test ends. Results that are not atomic are read only after that wait.
struct Job {
    std::atomic<int> runs{0};
    std::thread::id thread;
    std::atomic<bool> release{false};
};

void KIT_CALL RunJob(void* arg) {
    auto* job = static_cast<Job*>(arg);
    job->thread = std::this_thread::get_id();
    // Holds the function back until the test releases it; without this, the check that nothing has
    // run yet would depend on timing.
    while (!job->release.load()) {
        std::this_thread::yield();
    }
    job->runs.fetch_add(1);
}

TEST(KitThreads, ThreadRunsOnceOnANewThreadAndWaitJoinsIt) {
    Job job;
    void* thread = nullptr;
    ASSERT_EQ(ThreadStart(&thread, RunJob, &job), KIT_STATUS_SUCCESS);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(job.runs.load(), 0) << "the function waits for its release";
    job.release = true;
    ThreadWait(thread);  // returns only once the function has returned
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_NE(job.thread, std::this_thread::get_id());
}

struct Counter {
    void* lock;
    long value = 0;
};

void KIT_CALL Count(void* arg) {
    auto* c = static_cast<Counter*>(arg);
    for (int i = 0; i < 20000; ++i) {
        OsMutexLock(c->lock);
        // Reading, adding and storing are separate steps: without the lock, two threads could both
        // read 5 and both store 6, losing one count.
        c->value = c->value + 1;
        OsMutexUnlock(c->lock);
    }
}

TEST(KitThreads, MutexExcludesThreadsFromEachOther) {
    Counter counter;
    ASSERT_EQ(OsMutexCreate(&counter.lock), KIT_STATUS_SUCCESS);
    std::vector<void*> threads(4, nullptr);
    for (void*& t : threads) {
        ASSERT_EQ(ThreadStart(&t, Count, &counter), KIT_STATUS_SUCCESS);
    }
    for (void* t : threads) {
        ThreadWait(t);
    }
    // Four threads add 20,000 each, so any lost update leaves the total below 80,000.
    EXPECT_EQ(counter.value, 4 * 20000L);
    OsMutexClose(counter.lock);
}

TEST(KitThreads, BadHandlesAreRefused) {
    int notALock = 0;
    void* out = nullptr;
    EXPECT_EQ(ThreadStart(nullptr, RunJob, nullptr), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ThreadStart(&out, nullptr, nullptr), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(OsMutexCreate(nullptr), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(OsMutexLock(nullptr), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(OsMutexUnlock(nullptr), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(OsMutexLock(&notALock), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(notALock, 0);
    ThreadWait(nullptr);     // nothing to wait for
    OsMutexClose(nullptr);   // nothing to close
    OsMutexClose(&notALock); // not a lock of the kit: left alone
    EXPECT_EQ(notALock, 0);
}

}  // namespace
