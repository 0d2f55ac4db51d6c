// The C++ wrapper over the simulated kit: one library at a time, waiting for modules, typed
// settings, errors as exceptions and as error codes, aligned frames, blocking reads, the
// frame callback, and losses that reach the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quelbrin.hpp"
#include "sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using quelbrin::errc;
using quelbrin::Frame;
using quelbrin_test::SimTest;
using quelbrin_test::WAIT_MS;

// Holds one library and one acquisition as members, so the helpers, the tests and the teardown all
// work on the same pair. A typical test starts with OpenWith and start(), lets the simulated
// module produce samples with Produce, reads them through acq_ and compares them with
// ExpectCounter. The samples count up from 0, so the expected value of a frame follows from its
// index alone.
class WrapperTest : public SimTest {
protected:
    // The fixture's teardown closes the library through the C API; a wrapper library
    // still open there would be closed twice.
    void TearDown() override {
        // Assigning an empty Acquisition ends the one held while its library is still open. The
        // acquisition goes first, then the library, then the fixture below.
        acq_ = quelbrin::Acquisition();
        lib_.reset();
        SimTest::TearDown();
    }

    quelbrin::Library& Open() {
        // The new library is constructed before the old value of lib_ is released. A test that
        // opens again must therefore reset lib_ first, or the constructor throws already_open.
        lib_ = std::make_unique<quelbrin::Library>();
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(qsim_wait_idle(WAIT_MS), 0);
        return *lib_;
    }

    // Module `id` on the manual clock, with counters on both channels.
    quelbrin::Module OpenWith(uint32_t id, int32_t* handle) {
        Open();
        *handle = Plug(id);
        // This overload throws when the module does not appear within the second, so a test never
        // goes on with a module that is not there.
        return lib_->wait_for_module(static_cast<int16_t>(id), 1s);
    }

    // Produces `total` samples per channel in steps, each fetched by the worker before the
    // next, so that the module's FIFO never overruns.
    static void Produce(int32_t handle, uint32_t total, uint32_t step, bool both = true) {
        QsimModuleState state;
        // The last step is cut to what remains: a total of 1700 in steps of 1000 advances by 1000
        // and then by 700.
        for (uint32_t done = 0; done < total;) {
            const uint32_t n = std::min(step, total - done);
            // A fatal failure leaves only this helper, not the test that called it.
            ASSERT_EQ(qsim_advance(handle, n), 0);
            done += n;
            // Without `both` only channel 0's count is looked at, which a channel-0-only
            // acquisition needs.
            ASSERT_TRUE(quelbrin_test::WaitFor([&] {
                return qsim_state(handle, &state) == 0 && state.delivered[0] >= done &&
                       (!both || state.delivered[1] >= done);
            }));
        }
    }

    // Checks the first n frames, so `frames` may be longer but must not be shorter than n. `first`
    // is the count at which the read began: after 500 frames already taken, frame 0 is expected to
    // hold 500.
    static void ExpectCounter(const std::vector<Frame>& frames, size_t n, uint32_t first = 0) {
        for (size_t i = 0; i < n; ++i) {
            // The counter has 16 bits: from first 0, frame 65535 holds 65535 and frame 65536 holds
            // 0 again.
            const int32_t want = static_cast<int32_t>((first + i) % 65536);
            ASSERT_EQ(frames[i].ch0, want) << "frame " << i;
            ASSERT_EQ(frames[i].ch1, want) << "frame " << i;
        }
    }

    // Declared before acq_, so that member destruction, which runs in reverse, also ends the
    // acquisition before the library.
    std::unique_ptr<quelbrin::Library> lib_;
    quelbrin::Acquisition acq_;
};

TEST_F(WrapperTest, OneLibraryAtATimeAndTheLoadStatus) {
    Open();
    std::error_code ec;
    // The error-code constructor does not throw; it leaves an object that is not open. The
    // throwing one is tried next and must give the same code.
    quelbrin::Library second(ec);
    EXPECT_EQ(ec, errc::already_open);
    EXPECT_FALSE(second.is_open());
    try {
        quelbrin::Library third;
        FAIL() << "a second library opened";
    } catch (const quelbrin::Error& e) {
        EXPECT_EQ(e.code(), errc::already_open);
        EXPECT_NE(std::string(e.what()).find("one quelbrin::Library at a time"), std::string::npos);
    }
    // With no module plugged, an open library answers NO_DEVICE and a closed one NOT_LOADED. This
    // result shows that neither refused opening touched the library that was already open.
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NO_DEVICE) << "the first library was closed";
    lib_.reset();
    EXPECT_EQ(Quelbrin_Chk(0), QUELBRIN_ERR_NOT_LOADED);

    // The forced code must come back in the message in hexadecimal. It fails one opening only,
    // since the Open at the end of the test has to succeed.
    qsim_fail_init(0x20000001u);
    try {
        quelbrin::Library failing;
        FAIL() << "Quelbrin_Load failed, the library opened";
    } catch (const quelbrin::Error& e) {
        EXPECT_EQ(e.code(), errc::load_failed);
        EXPECT_NE(std::string(e.what()).find("0x20000001"), std::string::npos) << e.what();
    }
    Open();  // the failure left nothing behind
}

TEST_F(WrapperTest, ListsModulesAndWaitsForOne) {
    quelbrin::Library& lib = Open();
    EXPECT_TRUE(lib.modules().empty());
    Plug(7);
    Plug(3);
    // Plugged as 7 and then 3, but listed by ID, so the order of arrival does not show.
    EXPECT_EQ(lib.modules(), (std::vector<int16_t>{3, 7}));
    // A time-out of zero still finds a module that is already present, and of 3 and 7 the lower ID
    // is taken.
    EXPECT_EQ(lib.wait_for_any_module(0s).id(), 3);

    // Taken before the call, so that the span covers the whole wait. Only a lower bound is
    // checked; an upper one would fail on a busy machine.
    const auto before = std::chrono::steady_clock::now();
    try {
        lib.wait_for_module(5, 60ms);
        FAIL() << "module 5 is not there";
    } catch (const quelbrin::Error& e) {
        EXPECT_EQ(e.code(), errc::no_device);
        EXPECT_EQ(e.result(), QUELBRIN_ERR_NO_DEVICE);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - before, 60ms);

    // Plugs the module some 50 ms later, so that the wait below normally begins without it and has
    // to notice its arrival.
    std::thread later([] {
        std::this_thread::sleep_for(50ms);
        QsimModuleConfig config = quelbrin_test::ModuleConfig(5);
        qsim_plug(&config);
    });
    EXPECT_EQ(lib.wait_for_module(5, 10s).id(), 5);
    later.join();

    std::error_code ec;
    // 16 is refused as an ID, with errc::id, and not treated as a missing module, which would give
    // no_device as ID 5 did above.
    lib.wait_for_module(16, 0s, ec);
    EXPECT_EQ(ec, errc::id);
}

TEST_F(WrapperTest, TypedSettingsReachTheModule) {
    int32_t handle = 0;
    // OpenWith takes only an ID, so this test opens and plugs by hand to pass its own
    // configuration. The loopback is what lets read_dio below return the 0xA5 that write_dio sent.
    QsimModuleConfig config = quelbrin_test::ModuleConfig(2);
    config.dioLoopback = 1;
    Open();
    handle = Plug(config);
    const quelbrin::Module m = lib_->wait_for_module(2, 1s);

    m.select_clock({quelbrin::ClockType::type3, 5, 2});
    m.set_threshold({40000, 3277});
    m.set_input_types({quelbrin::InputType::type1, quelbrin::InputType::type0});
    m.write_dio(0xA5);
    QsimModuleState state;
    // The settings went in through the wrapper but are checked in the simulated module's own
    // state, so a value that the wrapper merely remembered would not pass. Clock type3 arrives
    // there as code 0x08.
    ASSERT_EQ(qsim_state(handle, &state), 0);
    EXPECT_EQ(state.clockCode, 0x08);
    EXPECT_EQ(state.clockValue, 5);
    EXPECT_EQ(state.clockParam, 2);
    EXPECT_EQ(state.level, 40000);
    EXPECT_EQ(state.band, 3277);
    EXPECT_EQ(m.input_types(),
              (quelbrin::InputTypes{quelbrin::InputType::type1, quelbrin::InputType::type0}));
    EXPECT_EQ(m.read_dio(), 0xA5);
    m.trigger();
    // No acquisition was started, so the trigger leaves the state idle.
    EXPECT_EQ(m.status().state, quelbrin::State::idle);
    EXPECT_EQ(quelbrin::clock_value_max(quelbrin::ClockType::type5), 24);
}

TEST_F(WrapperTest, ErrorsNameTheCallAndTheResult) {
    int32_t handle = 0;
    const quelbrin::Module m = OpenWith(0, &handle);
    try {
        m.select_clock({quelbrin::ClockType::type0, 6, 0});
        FAIL() << "value 6 is below clock type 0's range";
    } catch (const quelbrin::Error& e) {
        EXPECT_EQ(e.result(), QUELBRIN_ERR_PARAM);
        EXPECT_EQ(e.code(), errc::param);
        EXPECT_EQ(e.function(), "Quelbrin_Clock_Select");
        // Only a part of the message is compared, so the text around it may change without
        // breaking the test.
        EXPECT_NE(std::string(e.what()).find("parameter out of range"), std::string::npos);
    }
    // The calls differ in method and arguments; std::function lets them share one table, each
    // reporting through the error code it is given.
    struct Case {
        const char* what;
        std::function<void(std::error_code&)> call;
        errc want;
    };
    // A Module can be made for an ID with nothing behind it (9) and for one out of range (16). The
    // error comes only with the first call made through it.
    const quelbrin::Module absent(9), outside(16);
    // Some rows sit just past a limit. Band 3278 is one above the 3277 that
    // TypedSettingsReachTheModule sets with success, and the count 1048577 is 2^20 + 1.
    const std::vector<Case> cases = {
        {"threshold level 0", [&](std::error_code& ec) { m.set_threshold({0, 0}, ec); }, errc::param},
        {"band 3278", [&](std::error_code& ec) { m.set_threshold({1, 3278}, ec); }, errc::param},
        {"input type 2",
         [&](std::error_code& ec) {
             m.set_input_types({static_cast<quelbrin::InputType>(2), quelbrin::InputType::type0}, ec);
         },
         errc::param},
        {"count 0 in the first field",
         [&](std::error_code& ec) { m.start({quelbrin::Channels::both, quelbrin::Count::first(0)}, ec); },
         errc::param},
        {"count 1048577 in the second field",
         [&](std::error_code& ec) {
             m.start({quelbrin::Channels::both, quelbrin::Count::second(1048577)}, ec);
         },
         errc::param},
        {"no module 9", [&](std::error_code& ec) { absent.read_dio(ec); }, errc::no_device},
        {"ID 16, start", [&](std::error_code& ec) { outside.start({}, ec); }, errc::id},
        {"ID 16, status", [&](std::error_code& ec) { outside.status(ec); }, errc::id},
    };
    for (const Case& c : cases) {
        // Starts from a code that no row expects, so a call that forgets to write its error code
        // fails the comparison.
        std::error_code ec = make_error_code(errc::busy);
        c.call(ec);
        EXPECT_EQ(ec, c.want) << c.what << ": " << ec.message();
    }
    QsimModuleState state;
    ASSERT_EQ(qsim_state(handle, &state), 0);
    // Bit 0 of the status byte is set while the module acquires. Two rows above tried to start
    // this very module with a bad count.
    EXPECT_EQ(state.statusByte & 1, 0) << "a refused start reached the module";
    // The Module outlives its library here; its calls then report not_loaded.
    lib_.reset();
    std::error_code ec;
    m.trigger(ec);
    EXPECT_EQ(ec, errc::not_loaded);
}

TEST_F(WrapperTest, FramesAreAlignedAndComplete) {
    int32_t handle = 0;
    // The Module returned by OpenWith is a temporary and is gone after this statement, while the
    // acquisition goes on in acq_.
    acq_ = OpenWith(0, &handle).start();
    constexpr uint32_t total = 150000;  // several worker blocks, two wraps of the counter
    // Runs beside the reads, so that samples arrive while others are taken out. The steps are six
    // of 23456 and a last one of 9264.
    std::thread producer([&] { Produce(handle, total, 23456); });
    std::vector<Frame> frames(total);
    size_t got = 0;
    while (got < total) {  // reads of uneven sizes
        // If each read is filled, the sizes run 7000, 14000, 10000 and so on. The minimum keeps
        // the last read inside the buffer.
        const size_t want = std::min<size_t>(total - got, 7000 + got % 9000);
        const size_t n = acq_.read_frames(frames.data() + got, want, 10s);
        // A read that brings nothing in 10 s ends the test instead of looping on.
        ASSERT_GT(n, 0u);
        got += n;
    }
    producer.join();
    ExpectCounter(frames, total);
    EXPECT_FALSE(acq_.loss().any());
}

// Channel 1 read on its own first, so that channel 0 stays ahead through one read longer
// than the stage holds: what it brought ahead moves to the stage's front as the read goes
// on, and no sample is lost or paired wrongly.
TEST_F(WrapperTest, AReadLongerThanTheStageKeepsItsPairs) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start();
    constexpr uint32_t ahead = 1000;
    // 602,065 frames, so the read does not end on a multiple of 131,072.
    constexpr uint32_t total = 4 * 131072 + 77777;
    Produce(handle, ahead, ahead);
    std::vector<int32_t> first(ahead);
    // Takes samples 0 to 999 of channel 1 only. The next frame therefore starts at 0 on channel 0
    // and at 1000 on channel 1.
    ASSERT_EQ(acq_.read(1, first.data(), ahead, 10s), ahead);
    std::thread producer([&] { Produce(handle, total, 31111); });
    std::vector<Frame> frames(total);
    const size_t n = acq_.read_frames(frames.data(), total, 30s);
    producer.join();
    ASSERT_EQ(n, total);
    // ExpectCounter wants equal channels, so the pairs are checked here: frame 0 is 0 with 1000,
    // and frame 64536 is 64536 with 0, as channel 1 wraps 1000 frames earlier.
    for (size_t i = 0; i < total; ++i) {
        ASSERT_EQ(frames[i].ch0, static_cast<int32_t>(i % 65536)) << "frame " << i;
        ASSERT_EQ(frames[i].ch1, static_cast<int32_t>((i + ahead) % 65536)) << "frame " << i;
    }
    EXPECT_FALSE(acq_.loss().any());
}

TEST_F(WrapperTest, ReadsReturnWhatArrivedAtTheirTimeOut) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start();
    Produce(handle, 500, 500);
    std::vector<Frame> frames(1000);
    const auto before = std::chrono::steady_clock::now();
    // Asks for more than the 500 frames that exist, so the read must wait out its 80 ms and then
    // hand over what it has.
    EXPECT_EQ(acq_.read_frames(frames.data(), 1000, 80ms), 500u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 80ms);
    ExpectCounter(frames, 500);
    EXPECT_EQ(acq_.read_frames(frames.data(), 1000, -1s), 0u) << "a negative time-out waits not";
    Produce(handle, 500, 500);
    EXPECT_EQ(acq_.read_frames(frames.data(), 500, 10s), 500u);
    // The counter runs on across reads, so the second 500 frames begin at 500.
    ExpectCounter(frames, 500, 500);

    // One channel at a time; the other keeps its samples.
    Produce(handle, 300, 300);
    std::vector<int32_t> samples(300);
    // 1000 frames are gone by now, so both channels continue at 1000. Channel 1 is read first, and
    // channel 0 must still hold its own 1000 to 1299.
    EXPECT_EQ(acq_.read(1, samples.data(), 300, 10s), 300u);
    EXPECT_EQ(samples[0], 1000);
    EXPECT_EQ(acq_.read(0, samples.data(), 300, 10s), 300u);
    EXPECT_EQ(samples[299], 1299);
    // Reads that timed out do not end an acquisition that was started without a count.
    EXPECT_FALSE(acq_.ended());
}

TEST_F(WrapperTest, AFiniteAcquisitionEndsItsReads) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start({quelbrin::Channels::both, quelbrin::Count::first(5000)});
    ASSERT_EQ(qsim_advance(handle, 5000), 0);  // the module ends by itself after its count
    // Twice the count, so that surplus frames would show in `got` instead of being cut off by the
    // buffer.
    std::vector<Frame> frames(10000);
    const auto before = std::chrono::steady_clock::now();
    size_t got = 0;
    while (!acq_.ended() && got < 10000) {
        got += acq_.read_frames(frames.data() + got, 10000 - got, 20s);
    }
    EXPECT_EQ(got, 5000u);
    // The reads may take 20 s, so finishing within 15 s shows that the end of the acquisition woke
    // the reader, not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << "the read waited its whole time";
    ExpectCounter(frames, 5000);
    acq_.stop();
    EXPECT_TRUE(acq_.stopped());
    EXPECT_EQ(acq_.read_frames(frames.data(), 10, 10s), 0u);  // nothing more after a stop
}

TEST_F(WrapperTest, CallbackDeliversEveryNFramesInOrderOnItsOwnThread) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start({quelbrin::Channels::both, quelbrin::Count::first(25500)});
    std::vector<Frame> seen;
    std::vector<size_t> sizes;
    // Atomic because the callback's thread writes it. `seen` and `sizes` are plain, as they are
    // read only after stop() has joined that thread.
    std::atomic<bool> elsewhere{true};
    const auto caller = std::this_thread::get_id();
    acq_.on_frames(1000, [&](const quelbrin::FrameBlock& block, quelbrin::Loss lost) {
        // Stays true only if no call ran on the test's thread. It would also be true without any
        // call, which the count of batches below rules out.
        elsewhere = elsewhere && std::this_thread::get_id() != caller;
        EXPECT_FALSE(lost.any());
        seen.insert(seen.end(), block.begin(), block.end());
        sizes.push_back(block.size);
    });
    std::vector<Frame> buffer(10);
    std::error_code ec;
    acq_.read_frames(buffer.data(), 10, 0s, ec);
    EXPECT_EQ(ec, errc::busy) << "a read beside the callback";
    Produce(handle, 25500, 4000);
    // Stop only after the end: a batch that is not yet full is handed over once the module has
    // ended, not before.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return acq_.ended(); }));
    acq_.stop();  // joins the callback thread
    // 25500 frames in batches of 1000 make 25 full ones and one of 500.
    ASSERT_EQ(sizes.size(), 26u);
    EXPECT_EQ(sizes.front(), 1000u);
    EXPECT_EQ(sizes.back(), 500u);  // the last, shorter batch once the module has ended
    ASSERT_EQ(seen.size(), 25500u);
    ExpectCounter(seen, 25500);
    EXPECT_TRUE(elsewhere);
}

TEST_F(WrapperTest, StoppingTheCallbackKeepsWhatItHadNotHandedOver) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start();
    std::atomic<size_t> delivered{0};
    acq_.on_frames(1000, [&](const quelbrin::FrameBlock& block, quelbrin::Loss) {
        delivered += block.size;
    });
    Produce(handle, 1700, 1700);
    // Of the 1700 frames only one full batch can be delivered; the other 700 stay short of a
    // second.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return delivered.load() == 1000; }));
    acq_.stop_callback();
    std::vector<Frame> frames(1000);
    EXPECT_EQ(acq_.read_frames(frames.data(), 1000, 50ms), 700u);
    // The 700 frames left continue at 1000, right after the delivered batch, so none was dropped
    // or handed over twice.
    ExpectCounter(frames, 700, 1000);
}

TEST_F(WrapperTest, WhatTheCallbackThrowsComesBackFromStop) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start();
    acq_.on_frames(10, [](const quelbrin::FrameBlock&, quelbrin::Loss) {
        throw std::runtime_error("from the callback");
    });
    // Exactly one batch, so the callback runs and throws. The exception ends the callback thread,
    // is kept, and is thrown again by stop() on the caller's thread.
    Produce(handle, 10, 10);
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return !acq_.callback_running(); }));
    EXPECT_THROW(acq_.stop(), std::runtime_error);
    EXPECT_TRUE(acq_.stopped()) << "the module is stopped all the same";
    QsimModuleState state;
    ASSERT_EQ(qsim_state(handle, &state), 0);
    EXPECT_EQ(state.statusByte & 1, 0);
}

// Status bytes of an acquiring module with overrun flags, and the channels they name.
struct Overrun {
    // In the values used below, 0x08 goes with channel 0 and 0x04 with channel 1; 0x0F carries
    // both.
    int32_t status;
    bool ch0, ch1;
};

TEST_F(WrapperTest, ModuleOverrunReachesTheReaderOnce) {
    for (const Overrun o : {Overrun{0x0B, true, false}, Overrun{0x07, false, true},
                            Overrun{0x0F, true, true}}) {
        SCOPED_TRACE(o.status);
        int32_t handle = 0;
        acq_ = OpenWith(0, &handle).start();
        Produce(handle, 100, 100);
        // Forced after the 100 samples have arrived, so that one read has both data and a loss to
        // report.
        ASSERT_EQ(qsim_force_status(handle, o.status), 0);
        std::vector<Frame> frames(100);
        try {
            acq_.read_frames(frames.data(), 100, 10s);
            FAIL() << "the overrun was not reported";
        } catch (const quelbrin::DataLost& lost) {
            EXPECT_EQ(lost.channels(), (quelbrin::Loss{o.ch0, o.ch1}));
            EXPECT_EQ(lost.count(), 100u) << "what arrived comes with the report";
        }
        ExpectCounter(frames, 100);
        Produce(handle, 10, 10);
        EXPECT_EQ(acq_.read_frames(frames.data(), 10, 10s), 10u) << "told once, then reading goes on";
        EXPECT_EQ(acq_.loss(), (quelbrin::Loss{o.ch0, o.ch1})) << "and kept";
        ASSERT_EQ(qsim_force_status(handle, -1), 0);
        // The next round opens a library again, which is refused while one is open. Each round
        // therefore takes everything down itself, in the order of TearDown.
        acq_ = quelbrin::Acquisition();
        lib_.reset();
        qsim_reset();
    }
}

TEST_F(WrapperTest, AnOverrunSeenJustBeforeTheStopIsKeptForTheReader) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start();
    Produce(handle, 50, 50);
    ASSERT_EQ(qsim_force_status(handle, 0x0B), 0);  // channel 0, while acquiring
    // No read comes between the forced overrun and this stop, so the loss must be recorded without
    // a reader's help.
    acq_.stop();
    ASSERT_EQ(qsim_force_status(handle, -1), 0);
    EXPECT_EQ(acq_.loss(), (quelbrin::Loss{true, false}));
    std::vector<int32_t> samples(50);
    // The throwing overload serves here as a check: it would throw if channel 0's loss were
    // charged to channel 1.
    EXPECT_EQ(acq_.read(1, samples.data(), 50, 0s), 50u) << "channel 1 lost nothing";
    std::error_code ec;
    // The error-code overload gives both at once, the 50 samples as its result and the loss in
    // `ec`.
    EXPECT_EQ(acq_.read(0, samples.data(), 50, 0s, ec), 50u);
    EXPECT_EQ(ec, errc::data_lost);
}

TEST_F(WrapperTest, AFullRingIsALossAfterTheModuleStopped) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start({quelbrin::Channels::channel0_only});
    // Nobody reads: channel 0's ring of 2,097,152 samples fills and drops what follows.
    Produce(handle, quelbrin::RING_CAPACITY + 1000, 1000000, false);
    acq_.stop();
    std::vector<int32_t> samples(10);
    try {
        acq_.read(0, samples.data(), 10, 0s);
        FAIL() << "the ring's loss was not reported";
    } catch (const quelbrin::DataLost& lost) {
        EXPECT_EQ(lost.channels(), (quelbrin::Loss{true, false}));
        EXPECT_EQ(lost.count(), 10u);
    }
    // The ring keeps its oldest samples and drops the newest, so the first ten are still 0 to 9.
    // The loss is reported with this first read, although the gap lies at the far end of the ring.
    EXPECT_EQ(samples[9], 9);
}

TEST_F(WrapperTest, StartRefusesWhatWouldBreakAnAcquisition) {
    int32_t handle = 0;
    const quelbrin::Module m = OpenWith(0, &handle);
    acq_ = m.start({quelbrin::Channels::channel0_only});
    std::error_code ec;
    // Refused with an empty acquisition, which tests as false; the first one in acq_ goes on
    // undisturbed.
    quelbrin::Acquisition second = m.start({}, ec);
    EXPECT_EQ(ec, errc::busy) << "a second acquisition of one module";
    EXPECT_FALSE(second);
    std::vector<Frame> frames(1);
    // A frame needs both channels, so read_frames is refused as a whole here, and so is a read of
    // channel 1 below.
    acq_.read_frames(frames.data(), 1, 0s, ec);
    EXPECT_EQ(ec, errc::param) << "frames of a channel-0-only acquisition";
    int32_t sample = 0;
    acq_.read(1, &sample, 1, 0s, ec);
    EXPECT_EQ(ec, errc::param);
    acq_ = quelbrin::Acquisition();
    EXPECT_TRUE(m.start()) << "the module is free again";
}

TEST_F(WrapperTest, NoWorkerMeansTheModuleIsToldToStopAgain) {
    int32_t handle = 0;
    const quelbrin::Module m = OpenWith(0, &handle);
    // Fails one thread start. The module has already been told to acquire by then, so the failing
    // start must undo that before it throws; the second start below finds a thread again.
    qsim_fail_thread_start(1);
    try {
        acq_ = m.start();
        FAIL() << "the start succeeded without a worker";
    } catch (const quelbrin::Error& e) {
        EXPECT_EQ(e.result(), QUELBRIN_ERR_THREAD);
    }
    QsimModuleState state;
    ASSERT_EQ(qsim_state(handle, &state), 0);
    EXPECT_EQ(state.statusByte & 1, 0) << "the module still acquires";
    EXPECT_TRUE(m.start()) << "and may start again";
}

TEST_F(WrapperTest, AnUnpluggedModuleEndsTheCallbackWithItsError) {
    int32_t handle = 0;
    acq_ = OpenWith(0, &handle).start();
    acq_.on_frames(100, [](const quelbrin::FrameBlock&, quelbrin::Loss) {});
    Unplug(handle);
    // The callback thread must end by itself when its module is gone; nothing has asked it to stop
    // yet.
    ASSERT_TRUE(quelbrin_test::WaitFor([&] { return !acq_.callback_running(); }));
    std::error_code ec;
    acq_.stop_callback(ec);
    // The exchange in flight as the module leaves fails; the next finds it gone.
    EXPECT_TRUE(ec == errc::no_device || ec == errc::transfer) << ec.message();
}

}  // namespace

namespace {

TEST(Calibration, ValueIsTheTableOfTheLinearValueHeldAtItsEnds) {
    // With an empty table the value is plainly gain times count plus offset, so count 0 gives -10.
    const quelbrin::Calibration volts(0.000305, -10, "V", {}, "pressure");
    EXPECT_DOUBLE_EQ(volts.value(0), -10);
    EXPECT_EQ(volts.name(), "pressure");
    // 0.5 x count through 0 -> 0, 10 -> 100, 20 -> 120.
    const quelbrin::Calibration sensor(0.5, 0, "degC", {{0, 0}, {10, 100}, {20, 120}});
    const Frame frames[] = {{-4, 0}, {10, 20}, {30, 40}, {60, 60}};
    double ch0[4];
    double ch1[4];
    // The counts -4, 10, 30 and 60 become -2, 5, 15 and 30 after the gain. Between the points the
    // table interpolates, 5 to 50 and 15 to 110; outside them it holds its end values, 0 and 120.
    sensor.values(frames, 4, 0, ch0);
    sensor.values(frames, 4, 1, ch1);
    EXPECT_EQ(std::vector<double>(ch0, ch0 + 4), (std::vector<double>{0, 50, 110, 120}));
    EXPECT_EQ(std::vector<double>(ch1, ch1 + 4), (std::vector<double>{0, 100, 120, 120}));
}

TEST(Calibration, RefusesWhatACaptureCannotHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row breaks one rule and keeps the others, so the message must name that rule. Points
    // are counted from 1, and a repeated input, as in the last row, is already out of order. The
    // byte 0xC3 opens a two-byte UTF-8 sequence that "(" cannot complete.
    const struct {
        double gain;
        double offset;
        std::string unit;
        std::vector<quelbrin::CalibrationPoint> table;
        std::string name;
        const char* message;
    } cases[] = {
        {0, 0, "V", {}, "", "gain must be finite and not 0"},
        {nan, 0, "V", {}, "", "gain must be finite"},
        {1, inf, "V", {}, "", "offset must be finite"},
        {1, 0, "", {}, "", "the unit must be 1 to 32 bytes"},
        {1, 0, std::string(33, 'u'), {}, "", "the unit must be 1 to 32 bytes"},
        {1, 0, "V", {}, "a,b", "the name holds"},
        {1, 0, "V", {}, "\xc3(", "the name is not UTF-8"},
        {1, 0, "V", {{0, 1}}, "", "a table holds 2 to 64 points"},
        {1, 0, "V", {{0, 1}, {2, nan}}, "", "point 2 of the table is not finite"},
        {1, 0, "V", {{0, 1}, {2, 2}, {2, 3}}, "", "point 3 of the table is out of order"},
    };
    for (const auto& c : cases) {
        try {
            quelbrin::Calibration(c.gain, c.offset, c.unit, c.table, c.name);
            // ADD_FAILURE does not return, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
