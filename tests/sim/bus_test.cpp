// The bus: matching, attach and detach delivery, the kit thread, opening and closing.
#include "sim_kit.h"

#include <algorithm>
#include <set>

namespace sim_test {
namespace {

using Bus = SimKit;

// Every row runs a full cycle: reset the bus, plug one module, open with the row's table, wait,
// count the attaches, close. Since each row has just one module, the count can only be 1 when the
// table names it and 0 when it does not.
TEST_F(Bus, OffersOnlyModulesTheMatchTableNames) {
    KitMatchEntry exact = DefaultEntry();
    KitMatchEntry otherProduct = exact;
    // Flipping the lowest bit gives an ID that differs from the default whatever the default is.
    otherProduct.productId ^= 1;
    KitMatchEntry otherVendor = exact;
    otherVendor.vendorId ^= 1;
    KitMatchEntry sameClass = exact;  // the module's own class fields
    sameClass.deviceClass = 0xFF;
    sameClass.interfaceClass = 0xFF;
    KitMatchEntry otherClass = exact;
    otherClass.deviceClass = 0x03;
    KitMatchEntry otherProtocol = exact;
    otherProtocol.interfaceProtocol = 0x01;
    struct Case {
        const char* name;
        std::vector<KitMatchEntry> table;
        bool offered;
    } cases[] = {
        {"exact IDs, class fields any", {exact}, true},
        {"product differs", {otherProduct}, false},
        {"vendor differs", {otherVendor}, false},
        {"class fields equal the module's", {sameClass}, true},
        {"device class differs", {otherClass}, false},
        {"interface protocol differs", {otherProtocol}, false},
        {"second entry matches", {otherVendor, exact}, true},
        {"empty table", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qsim_reset();
        recorder_.Clear();
        Plug(7);
        ASSERT_EQ(Open(c.table), KIT_STATUS_SUCCESS);
        // Handlers run on the kit's own thread, so without this wait a row that expects 0 attaches
        // could pass merely because the offer had not happened yet.
        ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
        EXPECT_EQ(recorder_.Attaches().size(), c.offered ? 1u : 0u);
        Close();
    }
}

TEST_F(Bus, OffersModulesPluggedBeforeAndAfterInitOnTheKitThread) {
    Plug(1);
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
    // The attach list is read right after this call with no further wait, so the test relies on
    // the second attach being recorded by the time Plug returns.
    Plug(2);
    std::vector<HandlerCall> attaches = recorder_.Attaches();
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].id, 1);
    EXPECT_EQ(attaches[1].id, 2);
    EXPECT_NE(attaches[0].device, attaches[1].device);
    for (const HandlerCall& a : attaches)
        EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_EQ(qsim_init_count(), 1);
}

// The handler's answer decides who gets a detach: the module offered while take is 0 leaves
// silently, the one offered while take is 1 is reported.
TEST_F(Bus, DetachesOnlyTakenModulesWhenUnplugged) {
    recorder_.take = 0;
    int32_t declined = Plug(1);
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    // The first module must have been offered before take changes below, or it could be taken as
    // well and give a second detach.
    ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
    recorder_.take = 1;
    int32_t taken = Plug(2);
    EXPECT_EQ(qsim_unplug(declined), 0);
    EXPECT_EQ(qsim_unplug(taken), 0);
    // A handle that is already unplugged yields 1, and the single detach expected below shows that
    // the repeated call reports nothing.
    EXPECT_EQ(qsim_unplug(taken), 1);
    ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
    std::vector<HandlerCall> detaches = recorder_.Detaches();
    ASSERT_EQ(detaches.size(), 1u);
    EXPECT_EQ(detaches[0].device, Device(2));
    EXPECT_NE(detaches[0].thread, std::this_thread::get_id());
}

TEST_F(Bus, RunsNoHandlerAfterUninit) {
    int32_t taken = Plug(1);
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
    Close();
    // Counted after Close, so calls made while closing do not matter; only a handler that runs
    // later would change the number.
    size_t before = recorder_.Calls().size();
    EXPECT_EQ(qsim_unplug(taken), 0);
    Plug(2);
    EXPECT_EQ(qsim_wait_idle(kWaitMs), 0);
    EXPECT_EQ(recorder_.Calls().size(), before);
    EXPECT_EQ(qsim_init_count(), 0);
}

TEST_F(Bus, OffersThePluggedModulesAgainAfterReopening) {
    Plug(1);
    Plug(2);
    for (int round = 0; round < 3; ++round) {
        // Modules stay plugged across Close, and the recorder would keep earlier rounds too:
        // without clearing, the attach count would go 2, 4, 6.
        recorder_.Clear();
        ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
        ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
        std::vector<HandlerCall> attaches = recorder_.Attaches();
        ASSERT_EQ(attaches.size(), 2u);
        EXPECT_EQ(attaches[0].id, 1);
        EXPECT_EQ(attaches[1].id, 2);
        Close();
    }
}

TEST_F(Bus, RefusesASecondOpenAndHonoursAnInjectedInitFailure) {
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    void* second = nullptr;
    KitMatchEntry e = DefaultEntry();
    // A separate handle variable keeps this refused call from touching the one the fixture needs
    // for Close.
    EXPECT_EQ(WDU_Init(&second, &e, 1, &events_, "", 1), QSIM_STATUS_ERROR);
    Close();
    // The injected code comes back from the next open unchanged, and that failed open leaves the
    // init count at 0.
    qsim_fail_init(0x1234);
    EXPECT_EQ(Open(), 0x1234u);
    EXPECT_EQ(qsim_init_count(), 0);
    EXPECT_EQ(Open(), KIT_STATUS_SUCCESS) << "the injected failure fires once";
    EXPECT_EQ(WDU_Init(nullptr, &e, 1, &events_, "", 1), QSIM_STATUS_ERROR);
}

// The handler keeps running until the kit is closing; WDU_Uninit must wait for it.
std::atomic<int> g_inHandler{0};
// Set just before the handler returns, so a true value after Close shows that the close waited.
// Both flags are atomic because the kit thread writes them while the test thread reads them.
std::atomic<bool> g_handlerDone{false};

// Returns only after the init count has dropped to 0. WDU_Uninit therefore has to lower the count
// before it waits for the handler; in the other order the two would wait for each other forever.
int32_t KIT_CALL SlowAttach(void*, void*, void*) {
    g_inHandler = 1;
    while (qsim_init_count() != 0)
        std::this_thread::yield();
    g_handlerDone = true;
    return 1;
}

TEST_F(Bus, UninitWaitsForARunningHandler) {
    g_inHandler = 0;
    g_handlerDone = false;
    events_.attach = SlowAttach;
    Plug(1);
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    // qsim_wait_idle cannot serve here, because the handler does not finish until Close. Spinning
    // on the flag makes sure that the handler is inside before the close begins.
    while (g_inHandler == 0)
        std::this_thread::yield();
    EXPECT_EQ(qsim_wait_idle(0), 1) << "a handler is running";
    Close();
    EXPECT_TRUE(g_handlerDone.load());
    EXPECT_EQ(qsim_wait_idle(0), 0);
}

TEST_F(Bus, StaleHandlesFailAndAreNeverReused) {
    std::set<void*> seen;
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        // The module reports ID 3 in every round, so old attach records go first and the lookup by
        // ID can only find this round's handle.
        recorder_.Clear();
        int32_t h = Plug(3);
        void* device = Device(3);
        EXPECT_TRUE(seen.insert(device).second) << "handle reused";
        EXPECT_EQ(Exchange(device, {0x10}, 2).status, KIT_STATUS_SUCCESS);
        EXPECT_EQ(qsim_unplug(h), 0);
        EXPECT_EQ(Write(device, {0x10}), QSIM_STATUS_DETACHED);
        EXPECT_EQ(Read(device, 2).status, QSIM_STATUS_DETACHED);
        EXPECT_EQ(WDU_ResetPipe(device, kIn), QSIM_STATUS_DETACHED);
    }
    // A null handle gives the general error, unlike a handle that was once valid, which gives the
    // detached status.
    EXPECT_EQ(Write(nullptr, {0x10}), QSIM_STATUS_ERROR);
}

TEST_F(Bus, ListsPluggedModulesAndHoldsAtMost64) {
    std::vector<int32_t> plugged;
    for (int i = 0; i < 64; ++i) {
        QsimModuleConfig c = Config(uint32_t(i));
        plugged.push_back(qsim_plug(&c));
    }
    // qsim_plug returns 0 for a refusal, so no zero among the results means that all 64 were
    // accepted.
    EXPECT_EQ(std::count(plugged.begin(), plugged.end(), 0), 0);
    QsimModuleConfig c = Config(64);
    EXPECT_EQ(qsim_plug(&c), 0);
    EXPECT_EQ(qsim_unplug(plugged[10]), 0);
    plugged.erase(plugged.begin() + 10);
    // Room for 70 is more than the bus can hold, so a list that is too long would show in the
    // returned count instead of being cut off.
    std::vector<int32_t> listed(70, 0);
    ASSERT_EQ(qsim_modules(listed.data(), int32_t(listed.size())), 63);
    listed.resize(63);
    EXPECT_EQ(listed, plugged);
    // Each handle tells the ID its module answers, so a program finds a module by its ID.
    EXPECT_EQ(qsim_reported_id(plugged[0]), 0);
    // IDs were given by loop index, and the erase moved later handles down by one: position 10 now
    // holds ID 11 and position 62 holds ID 63.
    EXPECT_EQ(qsim_reported_id(plugged[10]), 11);
    EXPECT_EQ(qsim_reported_id(plugged[62]), 63);
    EXPECT_EQ(qsim_reported_id(0), -1);
    EXPECT_EQ(qsim_modules(nullptr, 0), 63);
    qsim_reset();
    EXPECT_EQ(qsim_modules(nullptr, 0), 0);
    // The bus was just emptied, so this refusal can only come from the bad source and not from the
    // limit of 64.
    c.signal[0].source = 99;
    EXPECT_EQ(qsim_plug(&c), 0) << "an invalid configuration is refused";
}

// An attach handler during which the module is unplugged: it takes the module anyway,
// so the module's detach must still follow.
std::atomic<int32_t> g_leaving{0};

// Runs on the kit thread and unplugs the very module being offered, so qsim_unplug must return
// while an attach handler is still active. The ID is recorded as -1 because the module is never
// asked for it.
int32_t KIT_CALL LeavingAttach(void* device, void*, void* user) {
    qsim_unplug(g_leaving);
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->calls.push_back({true, device, -1, std::this_thread::get_id()});
    return 1;
}

TEST_F(Bus, DetachesAModuleThatLeavesWhileItsAttachRuns) {
    events_.attach = LeavingAttach;
    QsimModuleConfig c = Config(1);
    // The handle has to be stored before Open, since the handler may read it as soon as the bus is
    // open.
    g_leaving = qsim_plug(&c);
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
    std::vector<HandlerCall> attaches = recorder_.Attaches();
    std::vector<HandlerCall> detaches = recorder_.Detaches();
    ASSERT_EQ(attaches.size(), 1u);
    ASSERT_EQ(detaches.size(), 1u);
    EXPECT_EQ(detaches[0].device, attaches[0].device);
}

}  // namespace
}  // namespace sim_test
