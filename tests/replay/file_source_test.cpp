// The file source of the simulated kit through its control API, stepped by the manual
// clock: a capture plays sample for sample, once (then the acquisition ends as a reached
// count ends it) or in a loop, through the same FIFO, overrun and trigger model as the
// generated sources; its rate becomes the module's unless one is given; a file that does not
// fit is refused with its name and nothing is plugged.
#include "capture_files.h"
#include "sim_kit.h"

#include <cstring>
#include <filesystem>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#endif

namespace replay_test {
namespace {

using sim_test::AdcStart;
using sim_test::Config;
using sim_test::Exchange;
using sim_test::QueryStatus;
using sim_test::ReadSamples;
using FileSource = sim_test::SimKit;

constexpr uint32_t kFifo = QSIM_FIFO_SAMPLES;

QsimSignal FileSignal(const std::string& path, int32_t channel = 0, int32_t loop = 0) {
    QsimSignal s{};
    s.source = QSIM_SOURCE_FILE;
    // A long path is cut to fit the array; s starts zeroed and its last path byte is not copied
    // to, so the text stays terminated.
    std::strncpy(s.path, path.c_str(), sizeof s.path - 1);
    s.channel = channel;
    s.loop = loop;
    return s;
}

// A manual-clock module whose channel c plays channel c of the capture at `path`.
QsimModuleConfig Replay(const std::string& path, int channels = 2, int32_t loop = 0) {
    // Both module channels are set even for a mono capture: with channels at 1 they play its
    // channel 0 together. Config(0) leaves the sample rate at 0, the manual clock, so time passes
    // only through qsim_advance.
    QsimModuleConfig c = Config(0);
    for (int ch = 0; ch < 2; ++ch)
        c.signal[ch] = FileSignal(path, channels == 2 ? ch : 0, loop);
    return c;
}

std::string Wav(const Channels& samples, const WavLayout& layout = {}) {
    const std::string path = FixturePath("capture.wav");
    WriteBytes(path, WavBytes(samples, layout));
    return path;
}

std::string Raw(const Channels& samples, double rate = 100000) {
    const std::string path = FixturePath("capture.raw");
    WriteBytes(path, RawBytes(samples));
    // The kit finds the side file by adding .json to the samples' path. Its data field carries the
    // bare file name, since a name with a folder in it is refused.
    WriteBytes(path + ".json", RawSide(int(samples.size()), rate, samples[0].size(),
                                       std::filesystem::path(path).filename().string()));
    return path;
}

// Expects the configuration to be refused and returns the reason. A failed expectation does not
// stop the caller, which then searches whatever text is in the buffer, empty at first.
std::string Message(const QsimModuleConfig& c) {
    char error[512] = "";
    EXPECT_EQ(qsim_check_config(&c, error, sizeof error), 1);
    return error;
}

// make is a plain function pointer, so the lambdas given for it below must capture nothing; they
// also fill in the default arguments of Wav and Raw, which a pointer cannot carry.
struct FormatCase {
    const char* name;
    std::string (*make)(const Channels&);
};

class EveryFormat : public FileSource, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EveryFormat, PlaysSampleForSampleOnceThenEndsAsAReachedCount) {
    // The 5000 frames are played in two steps, 3000 and then the 2000 left, so the reads also
    // cross from one step to the next without losing or repeating a sample.
    const Channels pattern = Pattern(5000);
    const std::string path = GetParam().make(pattern);
    int32_t h = 0;
    void* dev = OpenOne(Replay(path), &h);
    ASSERT_EQ(Exchange(dev, AdcStart(0, 0, 0, 0), 1).status, KIT_STATUS_SUCCESS);

    ASSERT_EQ(qsim_advance(h, 3000), 0);
    // Bit 0x01 stands for a running acquisition and 0x02 for a fired trigger: a start without a
    // trigger shows both at once, one that waits shows 0x01 alone.
    EXPECT_EQ(QueryStatus(dev).flags, 0x03);
    std::vector<uint16_t> got[2];
    for (int c = 0; c < 2; ++c)
        got[c] = ReadSamples(dev, uint8_t(c), 3000);

    ASSERT_EQ(qsim_advance(h, 5000), 0);  // 2000 are left in the capture
    sim_test::Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x00) << "played out: idle, as after a reached count";
    EXPECT_EQ(s.count[0], 2000u);
    EXPECT_EQ(s.count[1], 2000u);
    for (int c = 0; c < 2; ++c) {
        std::vector<uint16_t> rest = ReadSamples(dev, uint8_t(c), 3000);
        got[c].insert(got[c].end(), rest.begin(), rest.end());
        EXPECT_EQ(got[c], pattern[size_t(c)]) << "channel " << c;
    }
    QsimModuleState st;
    ASSERT_EQ(qsim_state(h, &st), 0);
    // 5000, not the 8000 periods that have passed: the count stops with the capture.
    EXPECT_EQ(st.produced[0], 5000u);
    EXPECT_EQ(st.produced[1], 5000u);
    ASSERT_EQ(qsim_advance(h, 100), 0);
    EXPECT_EQ(QueryStatus(dev).count[0], 0u) << "nothing after the end";

    // The next start plays the capture from its first sample again.
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    ASSERT_EQ(qsim_advance(h, 4), 0);
    EXPECT_EQ(ReadSamples(dev, 1, 4), std::vector<uint16_t>(pattern[1].begin(),
                                                            pattern[1].begin() + 4));
}

// Passes the side file's own path as the source, so the kit has to find the samples through the
// data field.
std::string RawThroughItsSideFile(const Channels& samples) {
    return Raw(samples) + ".json";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryFormat,
    ::testing::Values(FormatCase{"Wav", [](const Channels& s) { return Wav(s); }},
                      FormatCase{"Raw", [](const Channels& s) { return Raw(s); }},
                      FormatCase{"RawNamedBySideFile", RawThroughItsSideFile}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST_F(FileSource, LoopsWithoutASeamAndNeverEnds) {
    const Channels pattern = Pattern(1000, 1);
    int32_t h = 0;
    void* dev = OpenOne(Replay(Wav(pattern), 1, 1), &h);
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    // 2500 periods cross the seam twice: samples 1000 and 2000 are frame 0 again, and the last
    // one, 2499, is frame 499.
    ASSERT_EQ(qsim_advance(h, 2500), 0);
    EXPECT_EQ(QueryStatus(dev).flags, 0x03);
    for (int c = 0; c < 2; ++c) {
        std::vector<uint16_t> got = ReadSamples(dev, uint8_t(c), 2500);
        ASSERT_EQ(got.size(), 2500u);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], pattern[0][i % 1000]) << "channel " << c << ", sample " << i;
    }
}

TEST_F(FileSource, EachChannelPlaysTheCaptureChannelItNames) {
    const Channels pattern = Pattern(300);
    const std::string path = Wav(pattern);
    QsimModuleConfig c = Config(0);
    // Channel 0 must give the pseudo-random walk and channel 1 the ramp; in the plain order a
    // source that ignored the channel field and went by position would pass as well.
    c.signal[0] = FileSignal(path, 1);  // swapped
    c.signal[1] = FileSignal(path, 0);
    int32_t h = 0;
    void* dev = OpenOne(c, &h);
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    ASSERT_EQ(qsim_advance(h, 300), 0);
    EXPECT_EQ(ReadSamples(dev, 0, 300), pattern[1]);
    EXPECT_EQ(ReadSamples(dev, 1, 300), pattern[0]);
}

TEST_F(FileSource, AFullFifoDropsAndFlagsAsWithGeneratedSources) {
    // A loop length that divided the FIFO size would put frame 0 right after a full FIFO, where a
    // source that wrongly restarted gives the same values.
    const Channels pattern = Pattern(4099);  // no divisor of the FIFO size
    int32_t h = 0;
    void* dev = OpenOne(Replay(Wav(pattern), 2, 1), &h);
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    // Nothing is read during these periods, so the FIFO fills with the first kFifo samples and
    // turns away the 100 newest.
    ASSERT_EQ(qsim_advance(h, kFifo + 100), 0);
    sim_test::Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x03 | 0x04 | 0x08);
    EXPECT_EQ(s.count[0], kFifo);
    std::vector<uint16_t> got = ReadSamples(dev, 0, kFifo);
    ASSERT_EQ(got.size(), size_t(kFifo));
    EXPECT_EQ(got[kFifo - 1], pattern[0][(kFifo - 1) % 4099]);
    // The dropped samples were played all the same: the next one comes after the gap.
    ASSERT_EQ(qsim_advance(h, 1), 0);
    EXPECT_EQ(ReadSamples(dev, 0, 1), std::vector<uint16_t>{pattern[0][(kFifo + 100) % 4099]});
}

TEST_F(FileSource, RunsOnWhileTheModuleWaitsForItsTrigger) {
    // Channel 0 low for 100 samples, then high: the level trigger fires on the recording.
    Channels step = Pattern(400);
    // The high samples carry their own frame number, so 60100 read first shows that storage began
    // exactly at frame 100.
    for (size_t i = 0; i < 400; ++i)
        step[0][i] = i < 100 ? 1000 : uint16_t(60000 + i);
    const std::string path = Wav(step);
    int32_t h = 0;
    void* dev = OpenOne(Replay(path), &h);

    Exchange(dev, AdcStart(0, 0, 2, 0), 1);  // level trigger, at the default 32768
    ASSERT_EQ(qsim_advance(h, 150), 0);
    EXPECT_EQ(ReadSamples(dev, 0, 2), (std::vector<uint16_t>{60100, 60101}));
    EXPECT_EQ(ReadSamples(dev, 1, 1), std::vector<uint16_t>{step[1][100]});

    // The new start takes the capture back to frame 0 and empties the FIFO, which still held 49
    // samples of channel 1 from the 50 stored after the level trigger.
    Exchange(dev, AdcStart(0, 0, 1, 0), 1);  // software trigger
    ASSERT_EQ(qsim_advance(h, 300), 0);
    EXPECT_EQ(QueryStatus(dev).flags, 0x01);
    // The software trigger comes after 300 periods, so the first sample kept is frame 300; a
    // capture held still during the wait would give frame 0.
    Exchange(dev, {0xA0}, 1);
    ASSERT_EQ(qsim_advance(h, 2), 0);
    EXPECT_EQ(ReadSamples(dev, 1, 2), (std::vector<uint16_t>{step[1][300], step[1][301]}));

    // Played once, a capture that ends before the trigger ends the acquisition empty.
    Exchange(dev, AdcStart(0, 0, 1, 0), 1);
    ASSERT_EQ(qsim_advance(h, 400), 0);
    sim_test::Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x00);
    EXPECT_EQ(s.count[0], 0u);
}

TEST_F(FileSource, AModuleCountShorterThanTheCaptureEndsFirst) {
    const Channels pattern = Pattern(1000);
    int32_t h = 0;
    void* dev = OpenOne(Replay(Raw(pattern)), &h);
    // This start ends after 100 samples a channel. 500 periods go past that count but not to the
    // capture's end at 1000, so only the count can have ended the acquisition.
    Exchange(dev, AdcStart(100, 0, 0, 1), 1);
    ASSERT_EQ(qsim_advance(h, 500), 0);
    sim_test::Status s = QueryStatus(dev);
    EXPECT_EQ(s.flags, 0x00);
    EXPECT_EQ(s.count[0], 100u);
}

TEST_F(FileSource, ASignalSetDuringAnAcquisitionStartsAtTheCapturesFirstSample) {
    const Channels pattern = Pattern(100, 1);
    const std::string path = Wav(pattern);
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);  // counters
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    ASSERT_EQ(qsim_advance(h, 50), 0);
    QsimSignal file = FileSignal(path);
    // The FIFO keeps its 50 counter samples across the change. The file begins with frame 0 at
    // sample 50, not with frame 50 as if it had run since the start.
    ASSERT_EQ(qsim_set_signal(h, 0, &file), 0);
    ASSERT_EQ(qsim_advance(h, 3), 0);
    std::vector<uint16_t> got = ReadSamples(dev, 0, 53);
    ASSERT_EQ(got.size(), 53u);
    EXPECT_EQ(got[49], 49);
    EXPECT_EQ(got[50], pattern[0][0]);
    EXPECT_EQ(got[52], pattern[0][2]);
}

TEST_F(FileSource, TheCapturesRateIsTheModulesUnlessOneIsGiven) {
    // The two captures differ in rate, so a module that plays both has no single rate to take
    // over. Asking for the file's rate is then refused; an explicit rate settles it.
    const std::string at44 = Wav(Pattern(10), WavLayout().Rate(44100));
    const std::string at2500 = Raw(Pattern(10, 1), 2500.5);
    QsimModuleConfig fromFile = Replay(at44);
    fromFile.sampleRate = QSIM_RATE_OF_FILE;
    QsimModuleConfig given = Replay(at44);
    given.sampleRate = 1000;
    QsimModuleConfig manual = Replay(at44);
    QsimModuleConfig mixed = Replay(at44);
    mixed.signal[1] = FileSignal(at2500);
    mixed.sampleRate = QSIM_RATE_OF_FILE;

    // A case goes through the control API when config is set and through qsim_configure otherwise.
    // In the text form the file's rate is the default, so leaving out rate= gives 44100 or 2500.5,
    // while the API has to ask with QSIM_RATE_OF_FILE.
    struct Case {
        std::string text;           // for qsim_configure, or empty for `config`
        const QsimModuleConfig* config;
        double rate;                // -1: refused
    } cases[] = {
        {"", &fromFile, 44100},
        {"", &given, 1000},
        {"", &manual, 0},
        {"", &mixed, -1},
        {"ch0=file:" + at44, nullptr, 44100},
        {"ch1=counter,ch0=file:" + at2500, nullptr, 2500.5},
        {"rate=manual,ch0=file:" + at44, nullptr, 0},
        {"rate=20000,ch0=file:" + at44, nullptr, 20000},
        {"ch0=file:" + at44 + ",ch1=file:" + at2500, nullptr, -1},
        {"rate=8000,ch0=file:" + at44 + ",ch1=file:" + at2500, nullptr, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.empty() ? "control API, rate " + std::to_string(c.config->sampleRate)
                                    : c.text);
        qsim_reset();
        char error[512] = "";
        // The check plugs nothing, so the API cases plug afterwards; qsim_configure plugs by
        // itself.
        int32_t ok = c.config ? qsim_check_config(c.config, error, sizeof error)
                              : qsim_configure(c.text.c_str(), error, sizeof error);
        if (c.rate < 0) {
            EXPECT_EQ(ok, 1);
            EXPECT_NE(std::string(error).find("different rates"), std::string::npos) << error;
            EXPECT_EQ(qsim_modules(nullptr, 0), 0);
            if (c.config) {
                EXPECT_EQ(qsim_plug(c.config), 0);
            }
            continue;
        }
        ASSERT_EQ(ok, 0) << error;
        if (c.config) {
            ASSERT_NE(qsim_plug(c.config), 0);
        }
        int32_t h = 0;
        ASSERT_EQ(qsim_modules(&h, 1), 1);
        QsimModuleState st;
        ASSERT_EQ(qsim_state(h, &st), 0);
        // Compared exactly: 2500.5 has an exact double, and RawSide writes it in full with its ten
        // digits.
        EXPECT_EQ(st.sampleRate, c.rate);
    }

    QsimModuleConfig noFile = Config(0);
    noFile.sampleRate = QSIM_RATE_OF_FILE;
    EXPECT_NE(Message(noFile).find("no channel plays a file"), std::string::npos);
}

TEST_F(FileSource, ClockSelectionsChangeTheRateAndTheExternalClockIsTheCaptures) {
    QsimModuleConfig c = Replay(Wav(Pattern(10), WavLayout().Rate(44100)));
    c.sampleRate = QSIM_RATE_OF_FILE;
    int32_t h = 0;
    void* dev = OpenOne(c, &h);
    QsimModuleState st;
    // A rate unlike the capture's shows two things: the command overrides the file's rate, and the
    // external clock later brings 44100 back from the capture instead of keeping the last rate.
    Exchange(dev, {0x70, 0x08, 6, 0}, 1);  // 48000 of the audio rates
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.sampleRate, 48000);
    Exchange(dev, {0x70, 0x10, 0, 0}, 1);  // external clock
    ASSERT_EQ(qsim_state(h, &st), 0);
    EXPECT_EQ(st.sampleRate, 44100);
}

TEST_F(FileSource, TheTextNamesPathChannelAndMode) {
    const Channels stereo = Pattern(50);
    const std::string path = Wav(stereo);
    // Mono and stereo captures share the ramp in channel 0, so stereo[0][49] is also the mono
    // capture's last sample.
    const std::string mono = Wav(Pattern(50, 1));
#ifdef _WIN32
    // A drive letter's colon stays in the path.
    const std::string colon = std::filesystem::absolute(path).string();
#else
    // A folder name with a colon does here what the drive letter does on Windows: the text after
    // it is no channel and no mode, so it has to stay in the path.
    std::filesystem::create_directories("replay_files/drive:x");
    const std::string colon = "replay_files/drive:x/capture.wav";
    std::filesystem::copy_file(path, colon, std::filesystem::copy_options::overwrite_existing);
#endif
    // Every capture here has 50 frames. Played once, it ends the acquisition at frame 49, which
    // stops a counter on the other channel at 49 too. In a loop, period 59 plays frame 59 - 50 = 9
    // and the counter reaches 59. Without a channel in the text, ch1 takes channel 1 of a stereo
    // capture and channel 0 of a mono one.
    struct Case {
        std::string text;
        std::vector<uint16_t> ch0, ch1;  // the first samples, 60 periods in
        bool playing;                    // still acquiring after 60 periods
    } cases[] = {
        {"ch0=file:" + path + ",ch1=file:" + path, {stereo[0][49]}, {stereo[1][49]}, false},
        {"ch0=file:" + path + ":1:loop", {stereo[1][9]}, {59}, true},
        {"ch0=file:" + path + ":loop", {stereo[0][9]}, {59}, true},
        {"ch0=counter,ch1=file:" + mono + ":once", {49}, {stereo[0][49]}, false},
        {"ch0=counter,ch1=file:" + colon + ":0", {49}, {stereo[0][49]}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The fixture is set up once for the whole test, so each pass resets the kit and the
        // recorder itself and closes at the end.
        qsim_reset();
        recorder_.Clear();
        char error[512] = "";
        // rate=manual keeps the file's rate from becoming the module's, so that qsim_advance moves
        // the time.
        ASSERT_EQ(qsim_configure(("rate=manual," + c.text).c_str(), error, sizeof error), 0)
            << error;
        int32_t h = 0;
        ASSERT_EQ(qsim_modules(&h, 1), 1);
        ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
        ASSERT_EQ(qsim_wait_idle(sim_test::kWaitMs), 0);
        void* dev = Device(0);
        Exchange(dev, AdcStart(0, 0, 0, 0), 1);
        ASSERT_EQ(qsim_advance(h, 60), 0);
        EXPECT_EQ(QueryStatus(dev).flags == 0x03, c.playing);
        // The newest sample of each channel.
        std::vector<uint16_t> got[2];
        for (int ch = 0; ch < 2; ++ch) {
            got[ch] = ReadSamples(dev, uint8_t(ch), 60);
            ASSERT_FALSE(got[ch].empty());
            got[ch] = {got[ch].back()};
        }
        EXPECT_EQ(got[0], c.ch0);
        EXPECT_EQ(got[1], c.ch1);
        Close();
    }
}

TEST_F(FileSource, AcceptsWhatWavWritersAddAroundTheSamples) {
    const Channels pattern = Pattern(20);
    std::string list("LIST", 4);
    // The size says 3 and a pad byte follows, so a reader that skips only 3 bytes looks for the
    // data chunk one byte early. The literal is split because the hex escape would run on into
    // abc, and its length is given because it holds zeros.
    list += std::string("\x03\x00\x00\x00" "abc\x00", 8);  // odd size, padded
    // With a data size of 0xFFFFFFFF the samples are taken up to the end of the file.
    struct Case {
        const char* name;
        WavLayout layout;
    } cases[] = {
        {"length unknown (written to a pipe)", WavLayout().DataSize(0xFFFFFFFFu)},
        {"a LIST chunk of odd size before the data", WavLayout().Before(list)},
        {"extensible PCM", WavLayout().Extensible(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qsim_reset();
        recorder_.Clear();
        int32_t h = 0;
        void* dev = OpenOne(Replay(Wav(pattern, c.layout)), &h);
        Exchange(dev, AdcStart(0, 0, 0, 0), 1);
        // 30 periods run past the 20 frames; the read gives 20, so bytes taken in from around the
        // samples would show as extra values.
        ASSERT_EQ(qsim_advance(h, 30), 0);
        EXPECT_EQ(ReadSamples(dev, 0, 30), pattern[0]);
        EXPECT_EQ(ReadSamples(dev, 1, 30), pattern[1]);
        Close();
    }

    // A raw capture cut short before its side file was completed plays what it holds.
    const std::string raw = FixturePath("cut.raw");
    WriteBytes(raw, RawBytes(pattern));
    // The null count leaves the file's size as the only measure, 80 bytes for 20 frames. The data
    // field keeps the name capture.raw, which is not this file: given the samples' path, the kit
    // plays that path.
    WriteBytes(raw + ".json", RawSide(2, 100000, std::nullopt));
    qsim_reset();
    recorder_.Clear();
    int32_t h = 0;
    void* dev = OpenOne(Replay(raw), &h);
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    ASSERT_EQ(qsim_advance(h, 30), 0);
    EXPECT_EQ(ReadSamples(dev, 1, 30), pattern[1]);
}

// Each faulty capture is refused by every door with a message naming its file, and
// nothing is plugged or changed.
TEST_F(FileSource, RefusesAFileThatDoesNotFitAndNamesIt) {
    const Channels two = Pattern(10);
    const Channels three = {two[0], two[1], two[0]};
    // Ten frames of two 16-bit channels make 40 bytes of samples after 44 bytes of headers.
    // Cutting the WAV at byte 30 ends inside the fmt chunk, cutting 6 bytes off leaves 34, and a
    // side file that announces 11 or 9 frames is one off either way.
    const std::string wav = WavBytes(two);
    // The 8-bit and float cases change only header fields; the samples behind them stay 16-bit.
    // One byte added to the WAV of unknown length makes 41, ten frames and a quarter.
    struct Case {
        const char* name;
        std::string bytes;              // the capture (none when empty and no side)
        std::optional<std::string> side; // raw: the side file
        const char* extension;
        const char* says;
        int32_t channel = 0;
    } cases[] = {
        {"missing", "", std::nullopt, "wav", "cannot read"},
        {"cut in the header", wav.substr(0, 30), std::nullopt, "wav", "cut short"},
        {"cut in the samples", wav.substr(0, wav.size() - 6), std::nullopt, "wav",
         "cut short: its header announces 40 bytes of samples, the file holds 34"},
        {"8-bit", WavBytes(two, WavLayout().Bits(8)), std::nullopt, "wav", "8-bit"},
        {"float", WavBytes(two, WavLayout().Tag(3).Bits(32)), std::nullopt, "wav",
         "not PCM (format tag 3)"},
        {"extensible float", WavBytes(two, WavLayout().Extensible(3).Bits(32)),
         std::nullopt, "wav", "not PCM (format tag 3)"},
        {"three channels", WavBytes(three), std::nullopt, "wav", "3 channels"},
        {"rate 0", WavBytes(two, WavLayout().Rate(0)), std::nullopt, "wav", "rate of 0"},
        {"frame size", WavBytes(two, WavLayout().BlockAlign(6)), std::nullopt, "wav",
         "6 bytes a frame"},
        {"no data", WavBytes(two, WavLayout().NoData()),
         std::nullopt, "wav", "no data chunk"},
        {"data first", WavBytes(two, WavLayout().DataFirst()),
         std::nullopt, "wav", "before its fmt chunk"},
        {"half a frame", WavBytes(two, WavLayout().DataSize(0xFFFFFFFFu)) + "x",
         std::nullopt, "wav", "ends inside a frame"},
        {"no samples", WavBytes({{}, {}}), std::nullopt, "wav", "holds no samples"},
        {"big-endian RIFX", "RIFX" + wav.substr(4), std::nullopt, "wav", "RIFX"},
        {"RIFF but not WAVE", std::string("RIFF\x04\x00\x00\x00" "AVI ", 12), std::nullopt, "wav",
         "not a WAVE"},
        {"text named .wav", "just some text", std::nullopt, "wav", "does not start with RIFF"},
        {"no channel 1", WavBytes({two[0]}), std::nullopt, "wav", "has no channel 1", 1},
        {"raw without side file", RawBytes(two), std::nullopt, "raw", "no side file"},
        {"side file not JSON", RawBytes(two), std::string("channels=2"), "raw",
         "not a JSON object"},
        {"big-endian raw", RawBytes(two),
         std::string("{\"encoding\":\"u16be\",\"channels\":2,\"rate\":1000}"), "raw", "u16le"},
        {"raw without rate", RawBytes(two), std::string("{\"channels\":2}"), "raw",
         "no \"rate\""},
        {"raw of three channels", RawBytes(three), RawSide(3, 1000, 10), "raw", "3 channels"},
        {"raw shorter than its side file", RawBytes(two), RawSide(2, 1000, 11), "raw",
         "cut short"},
        {"raw longer than its side file", RawBytes(two), RawSide(2, 1000, 9), "raw",
         "longer than"},
        {"raw in half a frame", RawBytes(two) + "xy", RawSide(2, 1000, std::nullopt), "raw",
         "ends inside a frame"},
    };
    int32_t h = 0;
    void* dev = OpenOne(Config(0), &h);  // a module that keeps its counters throughout
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FixturePath(std::string("bad.") + c.extension);
        // Only the missing capture has neither bytes nor side file, so nothing is written for it,
        // and FixturePath has already removed a file left by an earlier run.
        if (!c.bytes.empty() || c.side)
            WriteBytes(path, c.bytes);
        if (c.side)
            WriteBytes(path + ".json", *c.side);
        const std::string name = std::filesystem::path(path).filename().string();
        // The refused module has id 1, while module 0 stays plugged and is the one that
        // qsim_set_signal tries to change.
        QsimModuleConfig bad = Config(1);
        bad.signal[0] = FileSignal(path, c.channel);

        const std::string message = Message(bad);
        EXPECT_NE(message.find(name), std::string::npos) << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_EQ(qsim_plug(&bad), 0);
        EXPECT_EQ(qsim_set_signal(h, 0, &bad.signal[0]), 1);

        const std::string text =
            "id=1,ch0=file:" + path + (c.channel != 0 ? ":" + std::to_string(c.channel) : "");
        char error[512] = "";
        EXPECT_EQ(qsim_configure(text.c_str(), error, sizeof error), 1);
        EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
        EXPECT_NE(std::string(error).find("module id=1: 'ch0'"), std::string::npos) << error;
        EXPECT_EQ(qsim_modules(nullptr, 0), 1) << "only the first module";
    }
    // Module 0 was offered a faulty signal in every case above and still counts from 0, so a
    // refusal keeps the old signal whole.
    Exchange(dev, AdcStart(0, 0, 0, 0), 1);
    ASSERT_EQ(qsim_advance(h, 3), 0);
    EXPECT_EQ(ReadSamples(dev, 0, 3), (std::vector<uint16_t>{0, 1, 2})) << "signal unchanged";

    // Faults of the signal itself, before any file is read.
    QsimSignal loop2 = FileSignal(FixturePath("never-read.wav"), 0, 2);
    EXPECT_EQ(qsim_set_signal(h, 0, &loop2), 1);
    QsimModuleConfig looping = Config(1);
    looping.signal[0] = loop2;
    EXPECT_NE(Message(looping).find("loop must be 0"), std::string::npos);
    QsimSignal unterminated = FileSignal("x");
    // Fills the array to its last byte: the path has no end inside it and must be refused rather
    // than read on into the next fields.
    std::memset(unterminated.path, 'x', sizeof unterminated.path);
    EXPECT_EQ(qsim_set_signal(h, 0, &unterminated), 1);
    QsimModuleConfig noPath = Config(1);
    noPath.signal[1] = FileSignal("");
    EXPECT_NE(Message(noPath).find("needs the path"), std::string::npos);
}

// A side file is outside input: every field the kit reads is checked for its type and
// range, whichever file the source names.
TEST_F(FileSource, RefusesASideFileWhoseFieldsDoNotFit) {
    const Channels two = Pattern(10);
    // Four good fields without braces or data, for the cases whose fault lies in what is added
    // after them. A case that spoils one of these four writes out its own object.
    const std::string good = R"("format":"raw","encoding":"u16le","channels":2,"rate":1000)";
    // The raw string passes the escaped NUL on as six characters, and the NUL itself appears only
    // once the JSON is decoded; a C string would then end at ok.raw. The huge channel count is
    // 2^64 - 1 and has to come back digit for digit, which a double cannot hold. The padding alone
    // is 4 << 20 = 4194304 bytes, so the object around it takes the file over the limit.
    struct Case {
        const char* name;
        std::string side;
        const char* says;
    } cases[] = {
        {"a NUL inside the data's name", "{" + good + R"(,"data":"ok.raw\u0000junk"})",
         "\"data\" is not the name of a file beside it"},
        {"data in another folder", "{" + good + R"(,"data":"../capture.raw"})",
         "\"data\" is not the name of a file beside it"},
        {"data not a text", "{" + good + R"(,"data":7})", "\"data\" is not a text"},
        {"a plus sign (not JSON)", R"({"channels":+1,"rate":1000,"data":"x"})",
         "not a JSON object"},
        {"trailing garbage", "{" + good + R"(,"data":"x"} junk)", "not a JSON object"},
        {"an array", R"([1,2])", "not a JSON object"},
        {"a tiny rate", R"({"channels":2,"rate":1e-300,"data":"x"})", "rate of 1e-300"},
        {"a huge rate", R"({"channels":2,"rate":1e12,"data":"x"})", "rate of 1e+12"},
        {"a negative rate", R"({"channels":2,"rate":-5,"data":"x"})", "rate of -5"},
        {"a rate as text", R"({"channels":2,"rate":"1000","data":"x"})",
         "\"rate\" is not a number"},
        {"an unknown rate", R"({"channels":2,"rate":null,"data":"x"})", "\"rate\" is null"},
        {"channels as a fraction", R"({"channels":1.5,"rate":1000,"data":"x"})",
         "\"channels\" is not a whole number"},
        {"channels as text", R"({"channels":"2","rate":1000,"data":"x"})",
         "\"channels\" is not a whole number"},
        {"no channels", R"({"channels":0,"rate":1000,"data":"x"})", "0 channels"},
        {"negative channels", R"({"channels":-1,"rate":1000,"data":"x"})", "-1 channels"},
        {"a huge channel count", R"({"channels":18446744073709551615,"rate":1000,"data":"x"})",
         "18446744073709551615 channels"},
        {"a negative count", "{" + good + R"(,"data":"x","samples_per_channel":-1})",
         "\"samples_per_channel\" is not a count"},
        {"interleaved as text", "{" + good + R"(,"data":"x","interleaved":"yes"})",
         "\"interleaved\" is not true or false"},
        {"a CSV capture", R"({"format":"csv","channels":2,"rate":1000,"data":"x.csv"})",
         "a CSV capture"},
        {"larger than a side file may be",
         "{" + good + R"(,"data":"x","pad":")" + std::string(4u << 20, ' ') + "\"}",
         "at most 4194304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FixturePath("capture.raw");
        WriteBytes(path, RawBytes(two));
        // Both doors: the samples' path (side file beside it) and the side file itself.
        for (const std::string& side : {path + ".json", FixturePath("named.json")}) {
            WriteBytes(side, c.side);
            QsimModuleConfig bad = Config(1);
            // In the first pass the source names the samples and in the second the side file; the
            // message has to name the side file both times.
            bad.signal[0] = FileSignal(side == path + ".json" ? path : side);
            const std::string message = Message(bad);
            EXPECT_NE(message.find(std::filesystem::path(side).filename().string()),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
            EXPECT_EQ(qsim_plug(&bad), 0);
        }
    }
    EXPECT_EQ(qsim_modules(nullptr, 0), 0);
}

// Only regular files are read: a folder is not an empty capture, and a FIFO without a
// writer or a device is refused at once instead of blocking or feeding the kit without
// end (a hang here fails by CTest's time-out).
TEST_F(FileSource, RefusesWhatIsNotARegularFile) {
    const std::string folder = FixturePath("folder.wav");
    // Both folders stay empty, so the remove calls in FixturePath can clear them when the test
    // runs again with the same names.
    std::filesystem::create_directories(folder);
    const std::string raw = FixturePath("capture.raw");
    WriteBytes(raw, RawBytes(Pattern(10)));
    std::filesystem::create_directories(raw + ".json");  // its side file a folder
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {folder, "it is a folder, not a regular file"},
        {raw, "it is a folder, not a regular file"},
#ifdef _WIN32
        {"NUL", "it is a device, not a regular file"},
#else
        {"/dev/zero", "it is a device, not a regular file"},
        {FixturePath("fifo.wav"), "it is a FIFO, not a regular file"},
#endif
    };
#ifndef _WIN32
    // Index 3 is the FIFO's case, and an entry added ahead of it would shift it. FixturePath has
    // removed an older FIFO of that name, on which mkfifo would fail.
    ASSERT_EQ(::mkfifo(cases[3].path.c_str(), 0600), 0);
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QsimModuleConfig bad = Config(1);
        bad.signal[1] = FileSignal(c.path);
        const std::string message = Message(bad);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        char error[512] = "";
        EXPECT_EQ(qsim_configure(("ch1=file:" + c.path).c_str(), error, sizeof error), 1);
        EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
    }
    EXPECT_EQ(qsim_modules(nullptr, 0), 0);
}

// What the tool writes beside a capture grows with its metadata: fields the kit does not
// read, nested ones included, are ignored; a side file naming a WAV capture plays it.
TEST_F(FileSource, ReadsTheFieldsItNeedsAndIgnoresTheRest) {
    const Channels pattern = Pattern(40);
    const std::string raw = FixturePath("capture.raw");
    WriteBytes(raw, RawBytes(pattern));
    const std::string rawName = std::filesystem::path(raw).filename().string();
    // The 50 nested arrays test depth, and the objects inside hold keys such as name and channel
    // that must not be taken for fields of the capture. The text ends in a comma, ready for the
    // fields that follow it.
    const std::string metadata =
        R"("schema":"quelbrin-capture/1","tool":{"name":"quelbrin","version":"1.1.0"},)"
        R"("settings":{"clock":null,"input_types":[0,0]},"losses":[{"kind":"overrun",)"
        R"("channel":0,"frame":12}],"overrun":[false,false],"rate_source":"measured",)"
        R"("deep":)" + std::string(50, '[') + std::string(50, ']') + "," +
        R"("measured_rate":1000.4,"start":{"utc":"2026-12-23T22:00:00.000001Z"},)";
    WriteBytes(raw + ".json", "{" + metadata + R"("format":"raw","encoding":"u16le",)" +
                                  R"("interleaved":true,"channels":2,"rate":1000.4,)" +
                                  R"("data":")" + rawName + R"(","samples_per_channel":40})");
    const std::string wav = FixturePath("capture.wav");
    WriteBytes(wav, WavBytes(pattern, WavLayout().Rate(48000)));
    const std::string wavSide = wav + ".json";
    WriteBytes(wavSide, "{" + metadata + R"("format":"wav","channels":2,"rate":48000,)" +
                            R"("data":")" + std::filesystem::path(wav).filename().string() +
                            R"(","samples_per_channel":40})");
    // The raw capture comes by its samples' path and by its side file, the WAV by its side file
    // only. 1000.4 has no exact double, yet the kit and this table get the same one from the same
    // digits.
    struct Case {
        std::string path;
        double rate;
    } cases[] = {{raw, 1000.4}, {raw + ".json", 1000.4}, {wavSide, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        qsim_reset();
        recorder_.Clear();
        QsimModuleConfig config = Replay(c.path);
        config.sampleRate = QSIM_RATE_OF_FILE;
        char error[512] = "";
        ASSERT_EQ(qsim_check_config(&config, error, sizeof error), 0) << error;
        int32_t h = 0;
        void* dev = OpenOne(config, &h);
        QsimModuleState st;
        ASSERT_EQ(qsim_state(h, &st), 0);
        EXPECT_EQ(st.sampleRate, c.rate);
        // Until here the module ran at the capture's rate; 0 puts it on the manual clock, so that
        // qsim_advance decides how many samples there are.
        ASSERT_EQ(qsim_set_rate(h, 0.0), 0);
        Exchange(dev, AdcStart(0, 0, 0, 0), 1);
        ASSERT_EQ(qsim_advance(h, 40), 0);
        EXPECT_EQ(ReadSamples(dev, 0, 40), pattern[0]);
        EXPECT_EQ(ReadSamples(dev, 1, 40), pattern[1]);
        Close();
    }
}

// Makes `path` a file of `bytes` that holds no data and takes no room on the disk; "" when
// it stands, else why not. On Windows the C runtime's resize (which std::filesystem goes
// through) first asks for that much free space, so the file is marked sparse and
// lengthened by the system call itself.
std::string MakeSparseFile(const std::string& path, uint64_t bytes) {
#ifdef _WIN32
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot make " + path + ": error " + std::to_string(GetLastError());
    DWORD returned = 0;
    // Where the file system has no sparse files, lengthening it below says so.
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(bytes);
    // SetEndOfFile cuts or extends at the file pointer, so the pointer is moved first, and &&
    // skips the call when that fails.
    const bool made = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // Read before CloseHandle, which may set an error of its own. It has meaning only when made is
    // false.
    const DWORD error = GetLastError();
    CloseHandle(file);
    return made ? "" : "the file system cannot hold a sparse file of " +
                           std::to_string(bytes) + " bytes: error " + std::to_string(error);
#else
    std::error_code error;
    // resize_file needs a file that exists. It reports through error instead of throwing, so that
    // the caller can skip the test.
    WriteBytes(path, "");
    std::filesystem::resize_file(path, bytes, error);
    return error ? "the file system cannot hold a sparse file of " + std::to_string(bytes) +
                       " bytes: " + error.message()
                 : "";
#endif
}

// A capture larger than the address space is refused with a message, before any of it is
// read; the allocation that fails does not escape the kit. Only a 32-bit process can show
// it without holding gigabytes.
TEST_F(FileSource, RefusesACaptureTooLargeToHold) {
    if (sizeof(void*) > 4)
        GTEST_SKIP() << "a 64-bit process would hold the capture";
    const std::string raw = FixturePath("huge.raw");
    // 6 << 30 is 6442450944 bytes, more than a 32-bit size can count; cut down to 32 bits it would
    // pass as 2147483648. At 4 bytes a frame it is 1610612736 frames.
    const std::string why = MakeSparseFile(raw, uint64_t(6) << 30);  // 1.5 G frames
    if (!why.empty()) {
        std::filesystem::remove(raw);
        GTEST_SKIP() << why;
    }
    // The null frame count rules out a mismatch with the side file, leaving the size as the reason
    // to refuse.
    WriteBytes(raw + ".json", RawSide(2, 1000, std::nullopt));
    QsimModuleConfig big = Config(1);
    big.signal[0] = FileSignal(raw);
    const std::string message = Message(big);
    std::filesystem::remove(raw);
    EXPECT_NE(message.find("huge.raw' is too large to hold in memory"), std::string::npos)
        << message;
    EXPECT_EQ(qsim_plug(&big), 0);
}

}  // namespace
}  // namespace replay_test
