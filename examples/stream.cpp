// Streams one second of both channels of the first module through a callback and prints
// what it saw: frames, each channel's minimum, maximum and mean, and any loss.
//
//   stream [seconds]      (default 1)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quelbrin.hpp"

namespace {

struct Statistics {
    std::size_t frames = 0;
    // The extremes start at opposite ends of the 16-bit range, so the first frame replaces both: a
    // first sample of 32768 leaves low and high at 32768.
    std::int32_t low[2] = {65535, 65535};
    std::int32_t high[2] = {0, 0};
    double sum[2] = {0, 0};
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    // Written as a negated range so that NaN is refused too; text that atof cannot parse gives 0
    // and ends here as well.
    if (!(seconds > 0 && seconds <= 3600)) {
        std::fprintf(stderr, "usage: %s [seconds, above 0 and at most 3600]\n", argv[0]);
        return 2;
    }
    try {
        quelbrin::Library lib;
        const quelbrin::Module module = lib.wait_for_any_module(std::chrono::seconds(2));
        std::printf("module %d\n", module.id());

        // The callback holds references to the lock, the statistics and the loss flags, so they
        // are declared before the acquisition and outlive it, also when an exception unwinds this
        // block.
        std::mutex lock;
        Statistics stats;
        quelbrin::Loss lost;
        quelbrin::Acquisition acquisition = module.start();
        acquisition.on_frames(10000, [&](const quelbrin::FrameBlock& block, quelbrin::Loss l) {
            std::lock_guard<std::mutex> hold(lock);
            // Once set, a channel's flag stays set, so a later batch without loss cannot hide an
            // earlier one.
            lost.channel0 = lost.channel0 || l.channel0;
            lost.channel1 = lost.channel1 || l.channel1;
            for (const quelbrin::Frame& f : block) {
                const std::int32_t v[2] = {f.ch0, f.ch1};
                for (int ch = 0; ch < 2; ++ch) {
                    stats.low[ch] = std::min(stats.low[ch], v[ch]);
                    stats.high[ch] = std::max(stats.high[ch], v[ch]);
                    stats.sum[ch] += v[ch];
                }
            }
            stats.frames += block.size;
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        acquisition.stop();  // joins the callback thread, then stops the module

        std::lock_guard<std::mutex> hold(lock);
        std::printf("%zu frames in %g s\n", stats.frames, seconds);
        // With no frames nothing is printed: the mean would divide by zero and the extremes would
        // still be their starting values.
        for (int ch = 0; ch < 2 && stats.frames > 0; ++ch) {
            std::printf("channel %d: min %d, max %d, mean %.1f\n", ch, stats.low[ch],
                        stats.high[ch], stats.sum[ch] / double(stats.frames));
        }
        const quelbrin::Loss all = acquisition.loss();
        if (lost.any() || all.any()) {
            std::printf("lost samples on channel(s):%s%s\n", all.channel0 ? " 0" : "",
                        all.channel1 ? " 1" : "");
            return 1;
        }
        // Success needs both at least one frame and no reported loss.
        return stats.frames > 0 ? 0 : 1;
    } catch (const quelbrin::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
