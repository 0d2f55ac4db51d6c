// The kit's threads and locks, their live counts and their injected failures.
#include "sim_kit.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sim_test {
namespace {

using Threads = SimKit;

// thread is not atomic: the worker writes it, and the test reads it only after ThreadWait.
struct Work {
    std::atomic<int> runs{0};
    std::thread::id thread;
};

void KIT_CALL CountRun(void* arg) {
    auto* w = static_cast<Work*>(arg);
    w->thread = std::this_thread::get_id();
    ++w->runs;
}

TEST_F(Threads, RunTheFunctionOnceOnANewThread) {
    Work work;
    void* thread = nullptr;
    ASSERT_EQ(ThreadStart(&thread, CountRun, &work), KIT_STATUS_SUCCESS);
    ASSERT_NE(thread, nullptr);
    // CountRun may already have returned here, so this holds only if a thread counts as live until
    // ThreadWait.
    EXPECT_EQ(qsim_live_threads(), 1);
#ifdef _WIN32
    // The library raises its workers' priority through the handle.
    EXPECT_NE(SetThreadPriority(static_cast<HANDLE>(thread), THREAD_PRIORITY_TIME_CRITICAL), 0);
#endif
    ThreadWait(thread);
    EXPECT_EQ(work.runs.load(), 1);
    EXPECT_NE(work.thread, std::this_thread::get_id());
    EXPECT_EQ(qsim_live_threads(), 0);
    EXPECT_EQ(ThreadStart(nullptr, CountRun, &work), QSIM_STATUS_ERROR);
    EXPECT_EQ(ThreadStart(&thread, nullptr, &work), QSIM_STATUS_ERROR);
}

// Which call of a series of five fails when the nth one from now is armed.
TEST_F(Threads, FailTheNthStartOrLockCreationFromNow) {
    // With nth 2, call 1 succeeds, call 2 fails and calls 3 to 5 succeed, so a failure fires once.
    // With 0 no call fails. Each armed failure is used up within its own five calls and cannot
    // leak into the next round.
    for (int32_t nth : {1, 2, 5, 0}) {
        SCOPED_TRACE(nth);
        qsim_fail_thread_start(nth);
        qsim_fail_mutex_create(nth);
        for (int32_t call = 1; call <= 5; ++call) {
            KitStatus expected =
                call == nth ? QSIM_STATUS_NO_RESOURCE : KitStatus{KIT_STATUS_SUCCESS};
            Work work;
            void* thread = nullptr;
            ASSERT_EQ(ThreadStart(&thread, CountRun, &work), expected) << "call " << call;
            // A failed start leaves no thread to wait for. A started one must end before work,
            // local to this pass, goes out of scope.
            if (expected == KIT_STATUS_SUCCESS)
                ThreadWait(thread);
            void* mutex = nullptr;
            ASSERT_EQ(OsMutexCreate(&mutex), expected) << "call " << call;
            if (expected == KIT_STATUS_SUCCESS)
                OsMutexClose(mutex);
        }
    }
    EXPECT_EQ(qsim_live_threads(), 0);
}

struct Shared {
    void* mutex;
    long counter;  // guarded by mutex
};

// The increment is a plain read and write, so a lock that failed to exclude the other threads
// could lose updates and leave the total short.
void KIT_CALL Increment(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 10000; ++i) {
        OsMutexLock(s->mutex);
        ++s->counter;
        OsMutexUnlock(s->mutex);
    }
}

TEST_F(Threads, LocksExcludeEachOtherAndAreCounted) {
    // Locks may exist before the test creates its own, so the counts are compared with this
    // starting value.
    int32_t base = qsim_live_mutexes();
    Shared shared{nullptr, 0};
    ASSERT_EQ(OsMutexCreate(&shared.mutex), KIT_STATUS_SUCCESS);
    EXPECT_EQ(qsim_live_mutexes(), base + 1);
    void* threads[4];
    // Taken by reference, so that each handle is stored in the array for the waits below.
    for (void*& t : threads)
        ASSERT_EQ(ThreadStart(&t, Increment, &shared), KIT_STATUS_SUCCESS);
    EXPECT_EQ(qsim_live_threads(), 4);
    for (void* t : threads)
        ThreadWait(t);
    // Four threads of 10000 increments each. The counter is read without the lock because all of
    // them have ended.
    EXPECT_EQ(shared.counter, 40000);
    OsMutexClose(shared.mutex);
    EXPECT_EQ(qsim_live_mutexes(), base);
    EXPECT_EQ(OsMutexCreate(nullptr), QSIM_STATUS_ERROR);
    EXPECT_EQ(OsMutexLock(nullptr), QSIM_STATUS_ERROR);
    EXPECT_EQ(OsMutexUnlock(nullptr), QSIM_STATUS_ERROR);
    // Closing null is accepted and must leave the live count as it was.
    OsMutexClose(nullptr);
    EXPECT_EQ(qsim_live_mutexes(), base);
}

// Each failure is armed for the very next call, so the first lock, thread and Open after the reset
// would fail if any had survived.
TEST_F(Threads, ResetClearsArmedFailures) {
    qsim_fail_thread_start(1);
    qsim_fail_mutex_create(1);
    qsim_fail_init(QSIM_STATUS_ERROR);
    qsim_reset();
    void* mutex = nullptr;
    ASSERT_EQ(OsMutexCreate(&mutex), KIT_STATUS_SUCCESS);
    OsMutexClose(mutex);
    Work work;
    void* thread = nullptr;
    ASSERT_EQ(ThreadStart(&thread, CountRun, &work), KIT_STATUS_SUCCESS);
    ThreadWait(thread);
    EXPECT_EQ(Open(), KIT_STATUS_SUCCESS);
}

}  // namespace
}  // namespace sim_test
