// The live view's pictures: a display thread of their own, forty times a second,
// makes each module's picture from its latest frames (the window on screen as min/max
// columns, triggered or free-running, and every eighth time its figures, spectrum and, for
// the pages that measure it, the samples on screen) and, five times a second, the status of
// every module. It hands them, ready to send, to the page server, which frames each once
// for every page; nothing here ever waits for a page or holds a module's drain back.
#ifndef QUELBRIN_SCOPE_PICTURES_H
#define QUELBRIN_SCOPE_PICTURES_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "feed.h"
#include "page_server.h"
#include "view.h"

namespace quelbrin_scope {

// Binary frame kinds, the first byte of each frame.
constexpr uint8_t FRAME_TRACE = 1;
constexpr uint8_t FRAME_SPECTRUM = 2;
// The samples of the window on screen (every k-th of a long one), five times a second.
constexpr uint8_t FRAME_SAMPLES = 3;
constexpr std::size_t TRACE_HEADER = 32;
constexpr std::size_t SPECTRUM_HEADER = 24;
constexpr std::size_t SAMPLES_HEADER = 32;

class Pictures {
public:
    // `pageRate`: the time base of a module whose own rate is not known yet.
    Pictures(std::vector<Feed*> feeds, const SharedView& view, double pageRate,
             PageServer& pages);
    ~Pictures();
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    void Start();
    void Stop();

private:
    // What the display thread keeps of one module between pictures.
    struct Module {
        Feed* feed = nullptr;
        FeedStatus status;
        Json figures = Json::array();
        // The frame count of the last trigger point, for the hold-off.
        std::optional<uint64_t> lastTrigger;
        SpectrumAverage average[2];
        Window averaged = Window::Hann; // the window of the spectra in `average`
    };

    void Run();
    void Tick(int tick);
    double RateOf(const Module& m) const;
    std::string TraceFrame(Module& m, const View& v, bool figures, bool& send,
                           std::string& samples);
    std::string SpectrumFrame(const Module& m) const;
    Json StatusJson(const View& v) const;

    std::vector<Module> modules_;
    const SharedView& view_;
    const double pageRate_;
    PageServer& pages_;

    // The display thread's own buffers, kept between pictures.
    std::vector<uint16_t> ch_[2];
    SpectrumPair pair_;
    Spectrum fresh_[2];   // the spectra just computed
    Spectrum spectra_[2]; // as averaged, for the spectrum frame

    std::thread thread_;
    std::atomic<bool> quitting_{false};
    std::mutex quitMutex_;
    std::condition_variable quitWake_;
};

} // namespace quelbrin_scope

#endif
