// Opening and closing the kit, matching, arrivals and departures, the attach handler's
// verdict, and the handler threads, over the emulated bus.
#include <gtest/gtest.h>

#include "kit_fixture.h"

namespace qusb_test {
namespace {

TEST_F(KitTest, ModulesPresentAtInitArriveOnTheKitsThread) {
    const int a = bus_->Plug(ModuleSpec{3});
    const int b = bus_->Plug(ModuleSpec{7});
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    ASSERT_TRUE(recorder_.WaitArrivals(2));
    std::vector<uint8_t> ids;
    for (const Arrival& arrival : recorder_.Arrivals()) {
        EXPECT_EQ(arrival.idStatus, KIT_STATUS_SUCCESS);
        EXPECT_NE(arrival.thread, std::this_thread::get_id());
        EXPECT_EQ(arrival.description.vendorId, 0x1D50);
        EXPECT_EQ(arrival.description.productId, 0x6A71);
        ids.push_back(arrival.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint8_t>{3, 7}));
    EXPECT_EQ(bus_->Record(a).claims, 1);
    EXPECT_EQ(bus_->Record(b).claims, 1);
}

}  // namespace
}  // namespace qusb_test
