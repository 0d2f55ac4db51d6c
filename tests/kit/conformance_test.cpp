// The kit conformance suite: the contract written in kit.h, call by call, over whichever
// kit this build links (the rig says which). Every kit of the project passes it: the
// simulated kit, the libusb kit over its emulated bus, the fuzz kit when well-behaved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "kit_identity.h"
#include "kit_rig.h"
#include "kit_wire.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quelbrin_test {
namespace {

using namespace quelbrin::wire;

// Upper bound for each wait on a handler or thread. A wait ends as soon as its condition holds, so
// the full time passes only when something fails.
constexpr int WAIT_MS = 10000;
// Put into `moved` before a call, to tell a count that was never written from one that was written
// as 0.
constexpr uint32_t UNTOUCHED = 0x7777u;

// What the handlers saw; the attach handler asks each module for its ID at once, and
// declines the module that reports `decline`.
struct Handlers {
    // Guards the vectors and goes with `changed`: the kit's threads append to them while the test
    // reads.
    std::mutex mutex;
    std::condition_variable changed;
    // Filled together with `ids` and `threads`, one entry in each per attach call, so one index
    // names the same module in all three.
    std::vector<void*> attached;
    std::vector<int> ids;  // -1: the ID query inside the handler failed
    std::vector<std::thread::id> threads;
    std::vector<void*> detached;
    // Raised on entry to a handler and lowered as its last step, so 0 means that no handler is
    // inside. Atomic, because it is read without the mutex.
    std::atomic<int> running{0};
    // Set before the kit is opened. The default equals the ID recorded for a failed query, so a
    // module whose query failed is declined and one that gave an ID is taken.
    int decline = -1;

    // Returns false if the condition does not hold within WAIT_MS. The predicate runs with the
    // mutex held, so it reads the vectors directly and must not call anything that locks the mutex
    // again, such as DeviceOf.
    template <typename Predicate>
    bool Wait(Predicate done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), done);
    }
};

uint8_t SETUP[8] = {};

// The request is taken by value, so callers can pass a braced list and the kit gets a pointer to
// bytes it may modify.
KitStatus Write(void* device, std::vector<uint8_t> request, uint32_t* moved) {
    return WDU_Transfer(device, PIPE_OUT, 0, 0, request.data(), uint32_t(request.size()), moved,
                        SETUP, TRANSFER_TIMEOUT_MS);
}

// One exchange as the library makes it; the response holds what arrived.
KitStatus Exchange(void* device, std::vector<uint8_t> request, uint32_t answer,
                   std::vector<uint8_t>* response) {
    uint32_t moved = 0;
    KitStatus status = Write(device, request, &moved);
    // A write that moved only a part of the request counts as a failure too. It returns 1, so the
    // caller does not take the kit's success for a complete request.
    if (status != KIT_STATUS_SUCCESS || moved != request.size()) {
        return status != KIT_STATUS_SUCCESS ? status : 1;
    }
    // The kit writes straight into the vector, so it must have its full length before the read.
    response->assign(answer, 0);
    status = WDU_Transfer(device, PIPE_IN, 1, 0, response->data(), answer, &moved, SETUP,
                          TRANSFER_TIMEOUT_MS);
    // Shrunk only on success, so callers can compare size() with the length they expected. After a
    // failed read the vector keeps its full length, and its size says nothing; check the status
    // first.
    if (status == KIT_STATUS_SUCCESS) {
        response->resize(moved);
    }
    return status;
}

int32_t KIT_CALL Attach(void* device, void*, void* self) {
    auto* h = static_cast<Handlers*>(self);
    h->running.fetch_add(1);
    std::vector<uint8_t> answer;
    int id = -1;
    // The length is checked as well as the status, because the ID is taken from byte 1 of the
    // answer.
    if (Exchange(device, {CmdIdRead}, ResponseLength(CmdIdRead), &answer) == KIT_STATUS_SUCCESS &&
        answer.size() == ResponseLength(CmdIdRead)) {
        id = answer[1];
    }
    int32_t take = 1;
    {
        // Locked only after the exchange, so that a slow transfer does not hold up the test or
        // another handler.
        std::lock_guard<std::mutex> lock(h->mutex);
        h->attached.push_back(device);
        h->ids.push_back(id);
        h->threads.push_back(std::this_thread::get_id());
        // 1 takes the module, 0 declines it.
        take = id == h->decline ? 0 : 1;
        h->changed.notify_all();
    }
    h->running.fetch_sub(1);
    return take;
}

void KIT_CALL Detach(void* device, void* self) {
    auto* h = static_cast<Handlers*>(self);
    h->running.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(h->mutex);
        // Recorded for whatever handle the kit passes, so a detach that should not have come shows
        // up in the list.
        h->detached.push_back(device);
        h->changed.notify_all();
    }
    h->running.fetch_sub(1);
}

class KitConformance : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = MakeKitRig();
        // The last field comes back to Attach and Detach as `self`, which is how they reach this
        // fixture's handlers. The table is a member so that it outlives the open kit.
        events_ = KitEventTable{Attach, Detach, nullptr, &handlers_};
    }
    void TearDown() override {
        // The kit is closed before the rig goes, and before handlers_ is destroyed. A test that
        // closes the kit itself must set driver_ to null, or it would be closed twice.
        if (driver_ != nullptr) {
            WDU_Uninit(driver_);
        }
        rig_.reset();
    }

    KitStatus Open() {
        KitMatchEntry match{0x1D50, 0x6A71, 0, 0, 0, 0, 0};
        return WDU_Init(&driver_, &match, 1, &events_, "", 1);
    }
    // Plugs modules with these IDs, opens the kit and waits until each was offered.
    void OpenWith(std::vector<uint8_t> ids) {
        // Plugged before the kit opens, so this also works with a rig whose modules arrive only at
        // opening. modules_ keeps the order of `ids`: after OpenWith({6, 7}), modules_[1] is the
        // module with ID 7.
        for (uint8_t id : ids) {
            modules_.push_back(rig_->Plug(id));
        }
        ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
        ASSERT_NE(driver_, nullptr);
        // The handlers run on the kit's threads and may still be busy when Open returns, so the
        // handles can be used only after this wait. A fatal failure here leaves only this helper.
        ASSERT_TRUE(handlers_.Wait([&] { return handlers_.attached.size() >= ids.size(); }));
    }
    // Null if no module reported this ID, which includes one whose query failed. Takes the mutex,
    // so it must not be called with the mutex held.
    void* DeviceOf(int id) {
        std::lock_guard<std::mutex> lock(handlers_.mutex);
        for (size_t i = 0; i < handlers_.ids.size(); ++i) {
            if (handlers_.ids[i] == id) {
                return handlers_.attached[i];
            }
        }
        return nullptr;
    }

    std::unique_ptr<KitRig> rig_;
    Handlers handlers_;
    KitEventTable events_{};
    void* driver_ = nullptr;
    std::vector<int> modules_;
};

// A valid thread function for the case where only the place for the handle is missing, so that
// nothing else can cause the refusal.
void KIT_CALL Nothing(void*) {}

// The identity call, found as a program finds it: by name in the loaded kit.
KitIdentityCall LookUpIdentity() {
#ifdef _WIN32
    // GetModuleHandleA finds a library only if the process has already loaded it and loads nothing
    // itself, so null means that the kit is not there.
    HMODULE kit = GetModuleHandleA("WDAPI1021.dll");
    return kit == nullptr ? nullptr
                          : reinterpret_cast<KitIdentityCall>(
                                reinterpret_cast<void*>(GetProcAddress(kit, KIT_IDENTITY_NAME)));
#else
    // RTLD_DEFAULT searches the objects already loaded into the process, in the usual order, and
    // gives null if none exports the name.
    return reinterpret_cast<KitIdentityCall>(dlsym(RTLD_DEFAULT, KIT_IDENTITY_NAME));
#endif
}

TEST_F(KitConformance, SaysWhichKitItIsAndWhetherItsModulesAreSimulated) {
    // The linked function serves unless the kit is loaded at run time; then the export has to be
    // found by name, which also proves that it is exported.
    KitIdentityCall identity = quelbrin_kit_identity;
    if (rig_->Loaded()) {
        identity = LookUpIdentity();
        ASSERT_NE(identity, nullptr) << rig_->Name() << " does not export " KIT_IDENTITY_NAME;
    }
    char name[KIT_IDENTITY_TEXT_MAX];
    char version[KIT_IDENTITY_TEXT_MAX];
    // Neither of the two valid answers, so a flag that was never written fails the comparison
    // below.
    int32_t simulated = -1;
    ASSERT_EQ(identity(name, sizeof name, version, sizeof version, &simulated), KIT_IDENTITY_OK);
    EXPECT_STREQ(name, rig_->IdentityName());
    EXPECT_STREQ(version, QUELBRIN_TEST_VERSION);
    EXPECT_EQ(simulated, rig_->Simulated() ? 1 : 0);

    // The same answer while the kit is open, without the flag, and for the name alone.
    OpenWith({2});
    char again[KIT_IDENTITY_TEXT_MAX] = {};
    ASSERT_EQ(identity(again, sizeof again, nullptr, 0, nullptr), KIT_IDENTITY_OK);
    EXPECT_STREQ(again, name);

    // A text with its NUL just fits; one byte less is a short buffer and nothing is written,
    // the other text and the flag included.
    const int32_t nameFits = int32_t(std::strlen(name)) + 1;
    const int32_t versionFits = int32_t(std::strlen(version)) + 1;
    // A null buffer means that the text is not wanted and goes only with size 0. A real buffer of
    // size 0 is merely too short, while a null buffer with a size and a negative size are invalid.
    const struct {
        const char* what;
        int32_t nameSize, versionSize;
        bool nullName, nullVersion;
        int32_t result;
    } cases[] = {
        {"both texts exactly fit", nameFits, versionFits, false, false, KIT_IDENTITY_OK},
        {"name one byte short", nameFits - 1, versionFits, false, false, KIT_IDENTITY_SHORT_BUFFER},
        {"version one byte short", nameFits, versionFits - 1, false, false,
         KIT_IDENTITY_SHORT_BUFFER},
        {"a name buffer of size 0", 0, versionFits, false, false, KIT_IDENTITY_SHORT_BUFFER},
        {"no name buffer, size 0", 0, versionFits, true, false, KIT_IDENTITY_OK},
        {"no name buffer, size given", nameFits, versionFits, true, false, KIT_IDENTITY_INVALID},
        {"no version buffer, size given", nameFits, versionFits, false, true,
         KIT_IDENTITY_INVALID},
        {"a negative name size", -1, versionFits, false, false, KIT_IDENTITY_INVALID},
        {"a negative version size", nameFits, -5, false, false, KIT_IDENTITY_INVALID},
    };
    for (const auto& c : cases) {
        // Eight bytes longer than the longest text, so the byte after the terminating NUL, checked
        // at the end, still lies inside the array.
        char n[KIT_IDENTITY_TEXT_MAX + 8];
        char v[KIT_IDENTITY_TEXT_MAX + 8];
        std::memset(n, 'x', sizeof n);
        std::memset(v, 'x', sizeof v);
        int32_t flag = -1;
        EXPECT_EQ(identity(c.nullName ? nullptr : n, c.nameSize, c.nullVersion ? nullptr : v,
                           c.versionSize, &flag),
                  c.result)
            << c.what;
        // A refused call must leave all three outputs alone, even when only one of the texts was
        // too long. The checks after this block hold for successful calls only.
        if (c.result != KIT_IDENTITY_OK) {
            EXPECT_EQ(flag, -1) << c.what << ": the flag was written";
            EXPECT_EQ(n[0], 'x') << c.what << ": the name was written";
            EXPECT_EQ(v[0], 'x') << c.what << ": the version was written";
            continue;
        }
        EXPECT_EQ(flag, rig_->Simulated() ? 1 : 0) << c.what;
        if (!c.nullName) {
            EXPECT_STREQ(n, name) << c.what;
        }
        // Not guarded as the name is, because both rows that expect success pass a version buffer.
        EXPECT_STREQ(v, version) << c.what;
        // Nothing past the text's NUL is touched.
        EXPECT_EQ(n[c.nullName ? 0 : nameFits], 'x') << c.what;
        EXPECT_EQ(v[versionFits], 'x') << c.what;
    }
}

TEST_F(KitConformance, RefusesWhatIsNoHandleAndWritesNoOutput) {
    // Readable, aligned memory that looks like a plausible handle. It is all zero at the start, so
    // any byte a kit call writes into it shows in the loop at the end.
    alignas(16) unsigned char foreign[64] = {};
    void* const notOurs = foreign;
    KitMatchEntry match{0x1D50, 0x6A71, 0, 0, 0, 0, 0};
    void* handle = &handle;  // any value a failing call must leave as it is
    uint32_t moved = UNTOUCHED;
    uint8_t byte = CmdDioRead;
    // Each row has one thing wrong. The lambdas capture by reference, so they share `handle` and
    // `moved`, which the loop checks after each call.
    const struct {
        const char* call;
        std::function<KitStatus()> make;
    } cases[] = {
        {"WDU_Init without a place for the handle",
         [&] { return WDU_Init(nullptr, &match, 1, &events_, "", 1); }},
        {"WDU_Init without an event table",
         [&] { return WDU_Init(&handle, &match, 1, nullptr, "", 1); }},
        {"WDU_Transfer on no device",
         [&] { return WDU_Transfer(nullptr, PIPE_OUT, 0, 0, &byte, 1, &moved, SETUP, 100); }},
        {"WDU_ResetPipe on no device", [&] { return WDU_ResetPipe(nullptr, PIPE_IN); }},
        {"ThreadStart without a place for the handle",
         [&] { return ThreadStart(nullptr, Nothing, nullptr); }},
        {"ThreadStart without a function", [&] { return ThreadStart(&handle, nullptr, nullptr); }},
        {"OsMutexCreate without a place for the handle", [&] { return OsMutexCreate(nullptr); }},
        {"OsMutexLock of no lock", [&] { return OsMutexLock(nullptr); }},
        {"OsMutexUnlock of no lock", [&] { return OsMutexUnlock(nullptr); }},
        {"OsMutexLock of a handle the kit never made", [&] { return OsMutexLock(notOurs); }},
        {"OsMutexUnlock of a handle the kit never made", [&] { return OsMutexUnlock(notOurs); }},
    };
    for (const auto& c : cases) {
        // Any status but success will do; no particular code is asked for.
        EXPECT_NE(c.make(), KIT_STATUS_SUCCESS) << c.call;
        EXPECT_EQ(handle, static_cast<void*>(&handle)) << c.call << " wrote a handle";
        // A failing transfer may report 0 bytes or leave the count alone, but must not claim that
        // any were moved.
        EXPECT_TRUE(moved == UNTOUCHED || moved == 0) << c.call << " reported bytes moved";
    }
    // The calls without a result do nothing with what is not theirs.
    ThreadWait(nullptr);
    OsMutexClose(nullptr);
    OsMutexClose(notOurs);
    WDU_Uninit(nullptr);
    WDU_Uninit(notOurs);
    for (unsigned char b : foreign) {
        ASSERT_EQ(b, 0) << "a kit call wrote into a handle it never made";
    }
}

struct Counted {
    void* lock;
    // A plain integer on purpose: only the kit's lock protects it. If two threads got in together,
    // increments could be lost and the total would fall short.
    int64_t total;
    std::atomic<int> failures{0};
};

void KIT_CALL CountUnderLock(void* arg) {
    auto* c = static_cast<Counted*>(arg);
    for (int i = 0; i < 20000; ++i) {
        if (OsMutexLock(c->lock) != KIT_STATUS_SUCCESS) {
            c->failures.fetch_add(1);
            // Skips the increment when the lock was not obtained, so the total is never changed
            // without it and the failure shows on its own.
            continue;
        }
        ++c->total;
        if (OsMutexUnlock(c->lock) != KIT_STATUS_SUCCESS) {
            c->failures.fetch_add(1);
        }
    }
}

TEST_F(KitConformance, LocksExcludeThreadsOfTheKit) {
    Counted counted{nullptr, 0};
    void* other = nullptr;
    ASSERT_EQ(OsMutexCreate(&counted.lock), KIT_STATUS_SUCCESS);
    ASSERT_EQ(OsMutexCreate(&other), KIT_STATUS_SUCCESS);
    EXPECT_NE(counted.lock, nullptr);
    EXPECT_NE(counted.lock, other) << "two locks share a handle";
    void* threads[2] = {};
    // The second thread starts while the first may already be counting, and both use the same lock
    // and total.
    for (void*& t : threads) {
        ASSERT_EQ(ThreadStart(&t, CountUnderLock, &counted), KIT_STATUS_SUCCESS);
    }
    // Both threads must have ended before the total is read without the lock and before the lock
    // is closed.
    for (void* t : threads) {
        ThreadWait(t);
    }
    // Two threads with 20000 increments each.
    EXPECT_EQ(counted.total, 40000);
    EXPECT_EQ(counted.failures.load(), 0);
    // A lock held by one thread is free for the next once released.
    ASSERT_EQ(OsMutexLock(other), KIT_STATUS_SUCCESS);
    ASSERT_EQ(OsMutexUnlock(other), KIT_STATUS_SUCCESS);
    OsMutexClose(counted.lock);
    OsMutexClose(other);
}

// `thread` and `arg` are plain fields, written by the new thread and read by the test only after
// ThreadWait has returned.
struct Ran {
    std::atomic<int> runs{0};
    std::thread::id thread;
    void* arg = nullptr;
};

void KIT_CALL RecordRun(void* arg) {
    auto* r = static_cast<Ran*>(arg);
    r->thread = std::this_thread::get_id();
    r->arg = arg;
    r->runs.fetch_add(1);
}

TEST_F(KitConformance, ThreadStartRunsTheFunctionOnceOnANewThreadAndThreadWaitWaitsForIt) {
    Ran ran;
    void* thread = nullptr;
    ASSERT_EQ(ThreadStart(&thread, RecordRun, &ran), KIT_STATUS_SUCCESS);
    ASSERT_NE(thread, nullptr);
#ifdef _WIN32
    // The library raises each worker's priority through this handle.
    EXPECT_NE(SetThreadPriority(static_cast<HANDLE>(thread), THREAD_PRIORITY_NORMAL), 0);
#endif
    ThreadWait(thread);
    // Read directly after ThreadWait, without polling: a wait that returned too early could find 0
    // here, and a function run twice would give 2.
    EXPECT_EQ(ran.runs.load(), 1);
    EXPECT_EQ(ran.arg, &ran);
    EXPECT_NE(ran.thread, std::this_thread::get_id());
}

struct OwnWait {
    std::atomic<void*> handle{nullptr};
    std::atomic<bool> returned{false};
};

void KIT_CALL WaitOnOwnHandle(void* arg) {
    auto* w = static_cast<OwnWait*>(arg);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    // The new thread can run before ThreadStart has given the caller its handle, so it waits until
    // the test has passed the handle on.
    while (w->handle.load() == nullptr && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ThreadWait(w->handle.load());
    w->returned.store(true);  // the last touch of *w
}

TEST_F(KitConformance, ThreadWaitOnTheThreadsOwnHandleReleasesItWithoutWaiting) {
    auto own = std::make_unique<OwnWait>();
    void* thread = nullptr;
    ASSERT_EQ(ThreadStart(&thread, WaitOnOwnHandle, own.get()), KIT_STATUS_SUCCESS);
    // Passed on through the atomic, because `thread` is an ordinary local variable of the test.
    own->handle.store(thread);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    // The test polls the flag and does not call ThreadWait, since the thread releases that handle
    // itself and it must not be used again.
    while (!own->returned.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(own->returned.load()) << "ThreadWait on its own handle never returned";
}

TEST_F(KitConformance, AttachRunsOnAThreadOfTheKitAndTheHandleServesInsideIt) {
    OpenWith({5});
    std::lock_guard<std::mutex> lock(handlers_.mutex);
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(handlers_.ids.size(), 1u);
    EXPECT_EQ(handlers_.ids[0], 5) << "the ID query inside the attach handler failed";
    // The handler must not run on the thread that opened the kit.
    EXPECT_NE(handlers_.threads[0], std::this_thread::get_id());
    EXPECT_NE(handlers_.attached[0], nullptr);
}

TEST_F(KitConformance, TransfersMoveWholeRequestsAndNeverWritePastTheBuffer) {
    OpenWith({3});
    void* device = DeviceOf(3);
    ASSERT_NE(device, nullptr);

    uint32_t moved = UNTOUCHED;
    EXPECT_EQ(Write(device, {CmdDioRead}, &moved), KIT_STATUS_SUCCESS);
    EXPECT_EQ(moved, 1u);
    uint8_t buffer[16];
    // A pattern over all 16 bytes, of which only the first `asked` may change.
    std::memset(buffer, 0xA5, sizeof buffer);
    const uint32_t asked = ResponseLength(CmdDioRead);
    EXPECT_EQ(WDU_Transfer(device, PIPE_IN, 1, 0, buffer, asked, &moved, SETUP,
                           TRANSFER_TIMEOUT_MS),
              KIT_STATUS_SUCCESS);
    // At most what was asked; the content is not checked here, only the bounds.
    EXPECT_LE(moved, asked);
    for (uint32_t i = asked; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " past the buffer was written";
    }

    // Wrong pairs of pipe and direction, and a missing buffer, move nothing.
    const struct {
        const char* what;
        uint32_t pipe, read;
        bool buffer;
    } wrong[] = {{"IN pipe written", PIPE_IN, 0, true},
                 {"OUT pipe read", PIPE_OUT, 1, true},
                 {"no such pipe", 0x05, 0, true},
                 {"no buffer", PIPE_OUT, 0, false}};
    // Here `moved` must become 0, not just stay as it was: it is set to UNTOUCHED before each row,
    // so the kit has to write the count even when it refuses the call.
    for (const auto& w : wrong) {
        moved = UNTOUCHED;
        EXPECT_NE(WDU_Transfer(device, w.pipe, w.read, 0, w.buffer ? buffer : nullptr, 4, &moved,
                               SETUP, TRANSFER_TIMEOUT_MS),
                  KIT_STATUS_SUCCESS)
            << w.what;
        EXPECT_EQ(moved, 0u) << w.what;
    }
    EXPECT_EQ(WDU_ResetPipe(device, PIPE_IN), KIT_STATUS_SUCCESS);
    EXPECT_NE(WDU_ResetPipe(device, 0x05), KIT_STATUS_SUCCESS);

    // After all that the module still answers whole.
    std::vector<uint8_t> answer;
    // A refused transfer that had still sent a byte could leave the module out of step; a complete
    // answer with the right ID rules that out.
    ASSERT_EQ(Exchange(device, {CmdIdRead}, ResponseLength(CmdIdRead), &answer),
              KIT_STATUS_SUCCESS);
    ASSERT_EQ(answer.size(), ResponseLength(CmdIdRead));
    EXPECT_EQ(answer[1], 3);

    // A read asking for less than the module sends either brings that much or fails
    // (an overflow); either way nothing lands past what was asked.
    std::memset(buffer, 0xA5, sizeof buffer);
    ASSERT_EQ(Write(device, {CmdStatus}, &moved), KIT_STATUS_SUCCESS);
    // The result is ignored on purpose, as both outcomes are allowed. Only the count and the bytes
    // from index 4 on are checked.
    WDU_Transfer(device, PIPE_IN, 1, 0, buffer, 4, &moved, SETUP, TRANSFER_TIMEOUT_MS);
    EXPECT_LE(moved, 4u);
    for (uint32_t i = 4; i < sizeof buffer; ++i) {
        ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " past a short read was written";
    }
}

TEST_F(KitConformance, ATakenModuleThatLeavesGetsOneDetachADeclinedOneNone) {
    if (!rig_->Hotplug()) {
        GTEST_SKIP() << rig_->Name() << ": modules never leave";
    }
    // Must be set before the kit opens, because the attach handler compares with it as soon as a
    // module is offered.
    handlers_.decline = 7;
    OpenWith({6, 7});
    void* taken = DeviceOf(6);
    ASSERT_NE(taken, nullptr);
    // In this order, a detach of the declined module would come before the other's.
    rig_->Unplug(modules_[1]);
    rig_->Unplug(modules_[0]);
    // Waits for the first detach, and then lets the rig settle, so that a second, unwanted one
    // would be in the list before it is compared.
    ASSERT_TRUE(handlers_.Wait([&] { return !handlers_.detached.empty(); }));
    rig_->Settle();
    {
        std::lock_guard<std::mutex> lock(handlers_.mutex);
        // Compares the whole list, so a repeated detach fails as well as one for the wrong handle.
        EXPECT_EQ(handlers_.detached, std::vector<void*>{taken});
    }
    // The departed module's handle stays safe to use; its transfers fail.
    uint32_t moved = UNTOUCHED;
    EXPECT_NE(Write(taken, {CmdDioRead}, &moved), KIT_STATUS_SUCCESS);
    EXPECT_EQ(moved, 0u);
}

TEST_F(KitConformance, NoHandlerRunsOnceWduUninitHasReturned) {
    if (!rig_->Hotplug()) {
        GTEST_SKIP() << rig_->Name() << ": modules arrive only when the kit opens";
    }
    OpenWith({1});
    // Called directly to check the state right after it returns. driver_ is then cleared, so that
    // TearDown does not close the kit again.
    WDU_Uninit(driver_);
    driver_ = nullptr;
    EXPECT_EQ(handlers_.running.load(), 0);
    rig_->Plug(2);
    rig_->Settle();
    // The absence of a call cannot be waited for, so a stray handler gets 200 ms to show itself
    // after the plug.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(handlers_.mutex);
    // Still just the module from OpenWith; the one plugged after the close was offered to nobody.
    EXPECT_EQ(handlers_.attached.size(), 1u);
}

}  // namespace
}  // namespace quelbrin_test
