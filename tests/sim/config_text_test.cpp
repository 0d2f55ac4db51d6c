// The configuration text of qsim_configure (and QUELBRIN_SIM): what valid texts plug, and
// that an invalid one plugs nothing and names its bad token.
#include "sim_kit.h"

#include <string>

namespace sim_test {
namespace {

using ConfigText = SimKit;

// What a tool sees of one module: its ID, digital input, rate and first samples.
struct Seen {
    int id;
    int dio;
    // The rate the text asked for, read before the test switches the module to the manual clock; 0
    // stands for that clock.
    double rate;
    uint16_t ch0, ch1;
    // Exact comparison of the rates is intended: the text's number should arrive unrounded, and
    // values such as 2500.5 have an exact binary form.
    bool operator==(const Seen& o) const {
        return id == o.id && dio == o.dio && rate == o.rate && ch0 == o.ch0 && ch1 == o.ch1;
    }
};

// Lets GoogleTest print both sides in readable form when a comparison of two modules fails.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{id " << s.id << ", dio " << s.dio << ", rate " << s.rate << ", ch0 " << s.ch0
              << ", ch1 " << s.ch1 << "}";
}

// Each text is checked from the outside: configure, list the handles, open, then ask each offered
// module for its ID, input and first samples. Handles and attaches are paired by position, which
// relies on both following the order of the text.
TEST_F(ConfigText, PlugsTheModulesAValidTextDescribes) {
    const double r = QSIM_DEFAULT_RATE;
    struct Case {
        const char* text;
        // Samples are clamped to 16 bits, so constant:70000 reads 65535 and constant:-3 reads 0. A
        // square wave starts at its high level: square::100:200 gives 200 + 100 = 300.
        std::vector<Seen> modules;  // ch0/ch1: the first sample; the default sine gives 32768
    } cases[] = {
        {"", {}},
        {"none", {}},
        {"  # only a comment\n\n", {}},
        {"id=3", {{3, 0, r, 32768, 0}}},
        {"rate=200000", {{0, 0, 200000, 32768, 0}}},
        {"ch1=constant:5", {{0, 0, r, 32768, 5}}},
        {"ch0=counter", {{0, 0, r, 0, 0}}},
        {"id=0,rate=100000,ch0=sine:1000:20000,ch1=counter,dio=0x5a;id=3,ch0=constant:1234",
         {{0, 0x5A, r, 32768, 0}, {3, 0, r, 1234, 0}}},
        {"# bench\nid=1 , dio=7  # trailing comment\n\n id=2 ;",
         {{1, 7, r, 32768, 0}, {2, 0, r, 32768, 0}}},
        {"rate=manual;;rate=0,ch1=constant:70000",
         {{0, 0, 0, 32768, 0}, {1, 0, 0, 32768, 65535}}},
        {"id=9,rate=2500.5,ch0=noise:0:500,ch1=square::100:200", {{9, 0, 2500.5, 500, 300}}},
        {"id=0x0F,ch0=constant:-3,ch1=sine:0:0:77", {{15, 0, r, 0, 77}}},
        {"id=4,failid=0,loopback=0,vendor=0x1D50,product=0x6A71", {{4, 0, r, 32768, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qsim_reset();
        recorder_.Clear();
        // Filled beforehand so that the empty string expected on success proves the call wrote to
        // the buffer.
        char error[128] = "untouched";
        ASSERT_EQ(qsim_configure(c.text, error, sizeof error), 0) << error;
        EXPECT_STREQ(error, "");
        std::vector<int32_t> handles(70);
        // The call returns how many modules there are, and the list is cut to that number; an
        // empty text leaves no handles and skips the inner loop.
        handles.resize(size_t(qsim_modules(handles.data(), int32_t(handles.size()))));
        ASSERT_EQ(handles.size(), c.modules.size());
        ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
        ASSERT_EQ(qsim_wait_idle(kWaitMs), 0);
        std::vector<HandlerCall> attaches = recorder_.Attaches();
        ASSERT_EQ(attaches.size(), handles.size());
        for (size_t i = 0; i < handles.size(); ++i) {
            void* dev = attaches[i].device;
            QsimModuleState st;
            ASSERT_EQ(qsim_state(handles[i], &st), 0);
            // The sample rate has to be taken from the state here, because the next call
            // overwrites it.
            Seen seen{attaches[i].id, Exchange(dev, {0x10}, 2).bytes.at(1), st.sampleRate, 0, 0};
            // Rate 0 must be set before the start command. On a running clock more samples could
            // arrive by themselves; now exactly one exists after the advance.
            ASSERT_EQ(qsim_set_rate(handles[i], 0.0), 0);
            Exchange(dev, AdcStart(0, 0, 0, 0), 1);
            ASSERT_EQ(qsim_advance(handles[i], 1), 0);
            seen.ch0 = ReadSamples(dev, 0, 1).at(0);
            seen.ch1 = ReadSamples(dev, 1, 1).at(0);
            EXPECT_EQ(seen, c.modules[i]);
        }
        Close();
    }
}

// A text is accepted or refused as a whole: in "id=1;dio=0x100" the first module is valid, yet
// nothing may be plugged.
TEST_F(ConfigText, PlugsNothingForAnInvalidTextAndNamesTheBadToken) {
    std::string many;
    // One module more than the 64 a bus can hold.
    for (int i = 0; i < 65; ++i)
        many += "id=1;";
    struct Case {
        std::string text;
        // Part of the message that must appear. A module without an id key gets its place, counted
        // from 0, as its ID, so the second one in "id=3;rate=fast" is named id=1. Where the ID
        // itself is at fault, the place is counted from 1 instead.
        const char* named;
    } cases[] = {
        {"idd=1", "'idd'"},
        {"id=256", "'256'"},
        {"id=x", "'x'"},
        {"id=010x", "'010x'"},
        {"id", "'id'"},
        {"id=1,id=2", "'id'"},
        {"rate=-5", "'-5'"},
        {"rate=fast", "'fast'"},
        {"rate=1e9", "'1e9'"},
        {"ch0=triangle", "'triangle'"},
        {"ch0=sine:abc", "'abc'"},
        {"ch0=sine:1:2:3:4", "'sine:1:2:3:4'"},
        {"ch1=counter:5", "'counter:5'"},
        {"ch0=noise:1:2:-1", "'-1'"},
        {"ch0=file:no-such-capture.wav", "cannot read 'no-such-capture.wav'"},
        {"id=1;dio=0x100", "'0x100'"},
        {"id=1\nloopback=2", "'2'"},
        {"failid=yes", "'yes'"},
        {"vendor=0x10000", "'0x10000'"},
        {"id=1;none", "'none'"},
        {many, "64"},
        // The module is named by the ID it reports, or by its place when that is at fault.
        {"id=7,rat=5", "module id=7: unknown key 'rat'"},
        {"id=3;rate=fast", "module id=1: bad value 'fast'"},
        {"id=2;ch1=sine:x,id=0x0c", "module id=12: 'ch1': bad parameter 'x'"},
        {"id=1;id=300,dio=1", "module 2 of the text: bad value '300' for 'id'"},
        {"id=1;id=4,id=5", "module 2 of the text: key 'id' given twice"},
        {std::string((1u << 20) + 1, ';'), "at most 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char error[160] = "";
        EXPECT_EQ(qsim_configure(c.text.c_str(), error, sizeof error), 1);
        EXPECT_NE(std::string(error).find(c.named), std::string::npos) << error;
        // There is no reset between rows, so a module left behind by one bad text would also fail
        // the rows after it.
        EXPECT_EQ(qsim_modules(nullptr, 0), 0);
    }
    // A null text is refused as well, here with no buffer to take a message.
    EXPECT_EQ(qsim_configure(nullptr, nullptr, 0), 1);
    // Holds three characters and the terminator.
    char tiny[4] = "xxx";
    EXPECT_EQ(qsim_configure("bogus=1", tiny, sizeof tiny), 1);
    EXPECT_EQ(std::string(tiny).size(), 3u) << "the message is cut to fit";
}

}  // namespace
}  // namespace sim_test
