// Opening and closing the kit, matching, arrivals and departures, the attach handler's
// verdict, and the threads the handlers run on, over the emulated bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "kit_fixture.h"

namespace qusb_test {
namespace {

// Emulated modules are plugged, the kit is opened through the fixture, and each test then waits on
// the recorder, because the handlers run on the kit's own thread. What the handlers saw comes from
// the recorder; what reached a module (commands, claims, releases) comes from the bus's record. A
// module plugged before Open tests arrival at init, one plugged after it tests hot-plugging. The
// verdict and the `during` hook steer the attach handler, and the hook has to be set before Open.
// IDs are sorted before comparing, since the order in which two modules arrive is not relied on.
std::vector<uint8_t> Ids(const std::vector<Arrival>& arrivals) {
    std::vector<uint8_t> ids;
    for (const Arrival& a : arrivals) {
        ids.push_back(a.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(KitTest, ModulesPresentAtInitArriveOnTheKitsThreadWithTheirHandleUsable) {
    const int a = bus_->Plug(ModuleConfig{3});
    const int b = bus_->Plug(ModuleConfig{7});
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    // The handlers run concurrently with the test, so both arrivals must be recorded before the
    // copy is taken; the loop and arrivals[1] below rely on two entries.
    ASSERT_TRUE(recorder_->WaitArrivals(2));
    const std::vector<Arrival> arrivals = recorder_->Arrivals();
    for (const Arrival& arrival : arrivals) {
        EXPECT_EQ(arrival.idStatus, KIT_STATUS_SUCCESS);  // the ID query inside the handler
        EXPECT_NE(arrival.thread, std::this_thread::get_id());
        EXPECT_EQ(arrival.thread, arrivals[0].thread);     // one event thread
        EXPECT_EQ(arrival.description.vendorId, 0x1D50);
        EXPECT_EQ(arrival.description.productId, 0x6A71);
        EXPECT_EQ(arrival.description.interfaceClass, 0xFF);
        EXPECT_EQ(arrival.description.busNumber, 1);
    }
    EXPECT_NE(arrivals[0].device, arrivals[1].device);
    EXPECT_EQ(Ids(arrivals), (std::vector<uint8_t>{3, 7}));
    for (int module : {a, b}) {
        const ModuleRecord record = bus_->Record(module);
        EXPECT_EQ(record.claims, 1) << "interface 0 is claimed before the handler runs";
        // Stops the test here when no command arrived, since the next line indexes the first one.
        // That first command is the ID query made inside the attach handler.
        ASSERT_FALSE(record.commands.empty());
        EXPECT_EQ(record.commands[0], std::vector<uint8_t>{0xF0});
    }
    Close();
    // The releases are read only after Close, because modules that were taken stay claimed for as
    // long as the kit is open.
    for (int module : {a, b}) {
        EXPECT_EQ(bus_->Record(module).releases, 1) << "released when the kit closes";
    }
}

TEST_F(KitTest, HotPlugArrivalThenDepartureCallsDetachWithTheSameHandle) {
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    const int module = bus_->Plug(ModuleConfig{5});
    ASSERT_TRUE(recorder_->WaitArrivals(1));
    const Arrival arrival = recorder_->Arrivals()[0];
    EXPECT_EQ(arrival.id, 5);

    bus_->Unplug(module);
    ASSERT_TRUE(recorder_->WaitDepartures(1));
    // The device pointer is the only link between the two handler calls, so detach has to get
    // exactly the pointer attach got. Both also run on the same thread.
    EXPECT_EQ(recorder_->Departures()[0], arrival.device);
    EXPECT_EQ(recorder_->DetachThreads()[0], arrival.thread);
    // The handle stays safe to use, and answers at once that the module has gone.
    std::vector<uint8_t> answer;
    EXPECT_EQ(Exchange(arrival.device, {0x10}, 2, &answer), QUSB_STATUS_DETACHED);
    EXPECT_EQ(WDU_ResetPipe(arrival.device, 0x81), QUSB_STATUS_DETACHED);

    // The same module back again is a new arrival with a handle of its own.
    const int again = bus_->Plug(ModuleConfig{5});
    // The recorder counts from the start of the test, so 2 means the first arrival plus the
    // return, and index 1 is the return.
    ASSERT_TRUE(recorder_->WaitArrivals(2));
    EXPECT_NE(recorder_->Arrivals()[1].device, arrival.device);
    EXPECT_EQ(Exchange(recorder_->Arrivals()[1].device, {0x10}, 2, &answer), KIT_STATUS_SUCCESS);
    EXPECT_EQ(bus_->Record(again).claims, 1);
}

// One row of the match test. The entry's values are, in order: vendor, product, device class,
// device subclass, interface class, interface subclass, interface protocol. A 0 in a class,
// subclass or protocol place matches any value.
struct MatchCase {
    const char* name;
    KitMatchEntry entry;
    ModuleConfig module;
    bool offered;
};

TEST_F(KitTest, MatchTableDecidesWhichModulesAreOffered) {
    ModuleConfig plain;  // 1D50:6A71, device class FF/00, interface FF/00/00
    ModuleConfig other = plain;
    other.interfaceSubClass = 0x42;
    other.interfaceProtocol = 0x07;
    // Every row changes one aspect against a module that otherwise fits. In the last row, for
    // example, subclass 0x42 equals the module's but protocol 0x08 meets 0x07, so one differing
    // field is enough to keep the module from being offered.
    const MatchCase cases[] = {
        {"IDs, classes any", {0x1D50, 0x6A71, 0, 0, 0, 0, 0}, plain, true},
        {"vendor differs", {0x1D51, 0x6A71, 0, 0, 0, 0, 0}, plain, false},
        {"product differs", {0x1D50, 0x6A72, 0, 0, 0, 0, 0}, plain, false},
        {"device class equal", {0x1D50, 0x6A71, 0xFF, 0, 0, 0, 0}, plain, true},
        {"device class differs", {0x1D50, 0x6A71, 0x02, 0, 0, 0, 0}, plain, false},
        {"device subclass differs", {0x1D50, 0x6A71, 0, 0x01, 0, 0, 0}, plain, false},
        {"interface class equal", {0x1D50, 0x6A71, 0, 0, 0xFF, 0, 0}, plain, true},
        {"interface class differs", {0x1D50, 0x6A71, 0, 0, 0x03, 0, 0}, plain, false},
        {"interface subclass and protocol equal", {0x1D50, 0x6A71, 0, 0, 0, 0x42, 0x07}, other,
         true},
        {"interface protocol differs", {0x1D50, 0x6A71, 0, 0, 0, 0x42, 0x08}, other, false},
    };
    // A marker module, matched by a second entry, is plugged after the kit opened: once it
    // is offered, the case's module, present before, has been decided.
    ModuleConfig marker;
    // No row's entry uses this product ID, so the marker can only be matched by the second entry
    // of the table.
    marker.productId = 0x6A7F;
    marker.id = 99;
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each row a bare bus and an empty recorder; otherwise arrivals of earlier rows
        // would count towards this row's total.
        Restart();
        ModuleConfig module = c.module;
        module.id = 1;
        const int m = bus_->Plug(module);
        ASSERT_EQ(Open({c.entry, KitMatchEntry{0x1D50, 0x6A7F, 0, 0, 0, 0, 0}}),
                  KIT_STATUS_SUCCESS);
        bus_->Plug(marker);
        // The marker arrives in every row, so the count is 2 with the row's module and 1 without
        // it.
        const size_t expected = c.offered ? 2 : 1;
        ASSERT_TRUE(recorder_->WaitArrivals(expected));
        // Closing first means no handler can still add an arrival while the exact count is
        // compared.
        Close();
        EXPECT_EQ(recorder_->Arrivals().size(), expected);
        // The arrival count does not say which module arrived; the claim count is tied to the
        // row's own module.
        EXPECT_EQ(bus_->Record(m).claims, c.offered ? 1 : 0) << "unmatched is never opened";
    }
}

TEST_F(KitTest, DeclinedModuleIsClosedAndNotOfferedAgainUntilItReturns) {
    // Set before Open, because a module already present may be offered as soon as the kit opens.
    recorder_->verdict = 0;
    const int module = bus_->Plug(ModuleConfig{4});
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_TRUE(recorder_->WaitArrivals(1));
    const Arrival arrival = recorder_->Arrivals()[0];
    ASSERT_EQ(arrival.idStatus, KIT_STATUS_SUCCESS) << "usable inside the handler";
    // Closed once the handler has returned: the handle now refuses.
    std::vector<uint8_t> answer;
    // The release follows the handler's return on the kit's side and no handler announces it, so
    // the test polls the bus, for at most 1000 x 5 ms = 5 s.
    for (int i = 0; i < 1000 && bus_->Record(module).releases == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(bus_->Record(module).releases, 1);
    EXPECT_EQ(Exchange(arrival.device, {0x10}, 2, &answer), QUSB_STATUS_DETACHED);

    // Leaving calls no detach handler: it was never taken. Coming back offers it again.
    recorder_->verdict = 1;
    bus_->Unplug(module);
    bus_->Plug(ModuleConfig{4});
    ASSERT_TRUE(recorder_->WaitArrivals(2));
    EXPECT_TRUE(recorder_->Departures().empty());
}

TEST_F(KitTest, DeclinedModuleIsOfferedOnceWhileItStays) {
    recorder_->verdict = 0;
    bus_->Plug(ModuleConfig{1});
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_TRUE(recorder_->WaitArrivals(1));
    // Periodic enumeration (when it is in force) sees it again many times meanwhile.
    EXPECT_FALSE(recorder_->WaitArrivals(2, 300));
}

TEST_F(KitTest, KernelDriverIsDetachedForTheClaimAndBoundAgainAfterwards) {
    ModuleConfig config{6};
    config.kernelDriver = true;
    const int module = bus_->Plug(config);
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_TRUE(recorder_->WaitArrivals(1));
    EXPECT_EQ(recorder_->Arrivals()[0].idStatus, KIT_STATUS_SUCCESS);
    // Looked at while the kit is still open, because the driver is bound again on closing; after
    // Close the same field has to read true.
    EXPECT_FALSE(bus_->Record(module).kernelDriverBound);
    EXPECT_EQ(bus_->Record(module).claims, 1);
    Close();
    EXPECT_TRUE(bus_->Record(module).kernelDriverBound);
}

TEST_F(KitTest, UninitWaitsForARunningHandlerAndEndsItsTransfers) {
    std::atomic<bool> inHandler{false};
    // Starts as success, so the check for the detached status below also fails if the handler did
    // not get as far as storing its result.
    std::atomic<KitStatus> stuck{KIT_STATUS_SUCCESS};
    const int module = bus_->Plug(ModuleConfig{2});
    recorder_->during = [&](const Arrival& a) {
        // A module that stops answering: this exchange would wait for its full time-out.
        bus_->Silence(module, 1);
        inHandler = true;
        std::vector<uint8_t> answer;
        stuck = Exchange(a.device, {0x50}, 8, &answer, 60000);
    };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    // Both conditions are needed: the ID query earlier in the same handler also has an IN transfer
    // in flight, and inHandler is set only after that query. The loop gives up after 2000 x 5 ms =
    // 10 s.
    for (int i = 0; i < 2000 && !(inHandler && bus_->PendingIn(module) == 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(bus_->PendingIn(module), 1);
    Close();  // returns with the handler finished, long before the minute is up
    EXPECT_EQ(recorder_->Running(), 0);
    // The exchange must end because of the close, which shows as detached; a time-out status would
    // mean that it had waited out its 60,000 ms.
    EXPECT_EQ(stuck.load(), QUSB_STATUS_DETACHED);
    EXPECT_EQ(bus_->Record(module).releases, 1);
}

// A close called from the handler cannot wait for that handler to finish, as it would wait for
// itself. The call therefore has to return first, with the release following after the handler,
// which is why the test polls for it.
TEST_F(KitTest, UninitFromInsideTheAttachHandlerClosesOnceTheHandlerReturns) {
    const int a = bus_->Plug(ModuleConfig{2});
    const int b = bus_->Plug(ModuleConfig{3});
    recorder_->during = [this](const Arrival&) { WDU_Uninit(driver_); };
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_TRUE(recorder_->WaitArrivals(1));
    // Sums both modules because either may be offered first. A total of 1 shows that the other was
    // not claimed and released as well.
    auto released = [&] { return bus_->Record(a).releases + bus_->Record(b).releases; };
    for (int i = 0; i < 2000 && released() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(released(), 1) << "the one module taken is closed with the kit";
    EXPECT_FALSE(recorder_->WaitArrivals(2, 200)) << "no handler after the kit was closed";
    driver_ = nullptr;  // closed already
}

TEST_F(KitTest, BadArgumentsAreRefused) {
    void* driver = nullptr;
    KitMatchEntry entry = DefaultEntry();
    // A copy of the valid table with only the attach handler removed, so the refusal can come from
    // nothing else.
    KitEventTable noAttach = events_;
    noAttach.attach = nullptr;
    EXPECT_EQ(WDU_Init(nullptr, &entry, 1, &events_, "", 1), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WDU_Init(&driver, &entry, 1, nullptr, "", 1), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WDU_Init(&driver, &entry, 1, &noAttach, "", 1), QUSB_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(WDU_Init(&driver, nullptr, 1, &events_, "", 1), QUSB_STATUS_INVALID_ARGUMENT);
    // One entry above the limit, the smallest table that has to be refused for its size.
    std::vector<KitMatchEntry> many(QUSB_MAX_MATCH_ENTRIES + 1, entry);
    EXPECT_EQ(WDU_Init(&driver, many.data(), uint32_t(many.size()), &events_, "", 1),
              QUSB_STATUS_INVALID_ARGUMENT);
    // None of the refused calls may have stored a driver in the output.
    EXPECT_EQ(driver, nullptr);
    int notAKitObject = 0;
    WDU_Uninit(nullptr);         // ignored
    WDU_Uninit(&notAKitObject);  // ignored, not followed
    EXPECT_EQ(notAKitObject, 0);

    // An empty table opens, and offers nothing.
    bus_->Plug(ModuleConfig{1});
    // A null table is accepted only together with a count of 0; the same null with a count of 1
    // was refused above.
    EXPECT_EQ(WDU_Init(&driver, nullptr, 0, &events_, "", 1), KIT_STATUS_SUCCESS);
    EXPECT_FALSE(recorder_->WaitArrivals(1, 200));
    WDU_Uninit(driver);
    WDU_Uninit(driver);  // a second close of the same driver is ignored
}

// The list is written out by hand, so a status added to the kit is checked here only once it is
// added to this array too.
TEST(KitStatusNames, EveryStatusHasADistinctName) {
    const uint32_t statuses[] = {
        KIT_STATUS_SUCCESS,          QUSB_STATUS_INVALID_ARGUMENT, QUSB_STATUS_IO,
        QUSB_STATUS_TIMEOUT,         QUSB_STATUS_STALL,            QUSB_STATUS_DETACHED,
        QUSB_STATUS_OVERFLOW,        QUSB_STATUS_NO_RESOURCE,      QUSB_STATUS_ACCESS,
        QUSB_STATUS_BUSY,            QUSB_STATUS_UNAVAILABLE};
    std::vector<std::string> names;
    for (uint32_t s : statuses) {
        names.emplace_back(qusb_status_name(s));
        EXPECT_NE(names.back(), "unknown status") << std::hex << s;
    }
    // std::unique removes only neighbouring duplicates, so the names are sorted first; it returns
    // the end iterator when no name occurs twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_STREQ(qusb_status_name(0x3000FFFFu), "unknown status");
}

}  // namespace
}  // namespace qusb_test
