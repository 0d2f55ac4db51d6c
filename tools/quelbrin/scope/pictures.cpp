#include "pictures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "record.h"

namespace quelbrin_scope {

namespace {

using Clock = std::chrono::steady_clock;

// A third more than 30 a second, so that a page keeps 30 when a picture comes late.
constexpr auto FRAME_INTERVAL = std::chrono::milliseconds(25);
constexpr int FIGURES_EVERY = 8; // figures, spectra, status: 5 a second
constexpr std::size_t MAX_WINDOW = std::size_t{1} << 19;          // frames on screen at most
constexpr std::size_t SPECTRUM_SIZE = 16384;
constexpr std::size_t SPECTRUM_POINTS = 1024;
// The samples on screen go to the page for its measurements, every k-th when there are more.
constexpr std::size_t SAMPLES_MAX = 16384;

void PutU32(std::string& s, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

void PutF64(std::string& s, std::size_t at, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) {
        s[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
}

void PutU16s(std::string& s, std::size_t at, const std::vector<uint16_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        s[at + 2 * i] = static_cast<char>(values[i] & 0xFF);
        s[at + 2 * i + 1] = static_cast<char>(values[i] >> 8);
    }
}

void PutF32s(std::string& s, std::size_t at, const std::vector<float>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        std::memcpy(&bits, &values[i], 4);
        PutU32(s, at + 4 * i, bits);
    }
}

// What the trace and samples frames of one window share.
struct WindowHead {
    int id = 0;
    char flags = 0;         // triggered, present, running
    uint32_t triggerAt = 0; // the trigger point's place in the window; UINT32_MAX: none
    double rate = 0;
    double last = 0;        // the frame count at the window's last sample
};

// A trace or samples frame with its 32-byte header filled in and `body` bytes after it:
// kind, module, two channels, flags, then `count` (columns or samples), `step` (frames on
// screen or the stride), the trigger point, the rate and the last frame's count.
std::string WindowFrame(uint8_t kind, const WindowHead& head, uint32_t count, uint32_t step,
                        std::size_t body) {
    static_assert(TRACE_HEADER == 32 && SAMPLES_HEADER == 32, "the two share one header");
    std::string frame(TRACE_HEADER + body, '\0');
    frame[0] = static_cast<char>(kind);
    frame[1] = static_cast<char>(head.id);
    frame[2] = 2;
    frame[3] = head.flags;
    PutU32(frame, 4, count);
    PutU32(frame, 8, step);
    PutU32(frame, 12, head.triggerAt);
    PutF64(frame, 16, head.rate);
    PutF64(frame, 24, head.last);
    return frame;
}

} // namespace

Pictures::Pictures(std::vector<Feed*> feeds, const SharedView& view, double pageRate,
                   PageServer& pages)
    : view_(view), pageRate_(pageRate), pages_(pages) {
    modules_.resize(feeds.size());
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        modules_[i].feed = feeds[i];
        modules_[i].status.id = feeds[i]->Id();
    }
}

Pictures::~Pictures() { Stop(); }

void Pictures::Start() {
    quitting_ = false;
    thread_ = std::thread([this] { Run(); });
}

void Pictures::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(quitMutex_);
        quitting_ = true;
    }
    quitWake_.notify_all();
    thread_.join();
}

// The module's own rate for its time axis and figures: declared, its kit's or measured;
// until one is known, the page's.
double Pictures::RateOf(const Module& m) const {
    return m.status.rate > 0 ? m.status.rate : pageRate_;
}

// The picture of one module's window; with `figures`, also its figures, spectra and the
// samples of the window (into `samples`).
std::string Pictures::TraceFrame(Module& m, const View& v, bool figures, bool& send,
                                 std::string& samples) {
    Feed& feed = *m.feed;
    send = true;
    const double rate = RateOf(m);
    const auto window = static_cast<std::size_t>(std::clamp<double>(
        std::llround(v.timePerDiv * DIVISIONS * rate), 2.0,
        static_cast<double>(MAX_WINDOW)));
    const auto holdoff =
        static_cast<std::size_t>(std::llround(v.holdoff * rate));
    // Room before the window for a trigger point, and for the spectrum; with a hold-off,
    // back to the last trigger too (a hold-off and a tenth of a second of pictures), so
    // that the next firing follows from it.
    const auto tenth = static_cast<std::size_t>(rate / 10);
    const std::size_t margin = holdoff > 0 ? std::min(window + holdoff + tenth, MAX_WINDOW)
                                           : std::min(window, MAX_WINDOW / 2);
    const std::size_t want =
        std::max(window + margin, figures ? SPECTRUM_SIZE : std::size_t{0});
    const uint64_t end = feed.Latest(want, ch_[0], ch_[1]);
    const std::size_t n = ch_[0].size();
    const uint64_t first = end - n; // the frame count of ch_[.][0]
    std::size_t start = n > window ? n - window : 0;
    bool triggered = false;
    uint32_t triggerAt = UINT32_MAX;
    if (m.lastTrigger && *m.lastTrigger >= end) {
        m.lastTrigger.reset(); // the module started again
    }
    if (v.mode != TriggerMode::Off && n >= window) {
        const auto pre = static_cast<std::size_t>(std::llround(v.position * window));
        const TriggerRange points = TriggerPoints(n, window, pre);
        std::size_t earliest = 0;
        if (m.lastTrigger && *m.lastTrigger + holdoff > first) {
            earliest = static_cast<std::size_t>(*m.lastTrigger + holdoff - first);
        }
        const auto edge = FindLastEdgeHeldOff(ch_[v.channel].data(), points.from, points.to,
                                              static_cast<uint16_t>(v.level), v.edge,
                                              holdoff, earliest);
        if (edge) {
            start = *edge - pre;
            triggered = true;
            triggerAt = static_cast<uint32_t>(pre);
            m.lastTrigger = first + *edge;
        } else if (v.mode == TriggerMode::Normal ||
                   (holdoff > 0 &&
                    FindLastEdge(ch_[v.channel].data(), points.from, points.to,
                                 static_cast<uint16_t>(v.level), v.edge))) {
            // The page keeps its last triggered picture: no edge came, or the edges
            // that came fall within the hold-off.
            send = false;
        }
    }
    const std::size_t shown = std::min(window, n - start);
    if (figures) {
        if (v.window != m.averaged) {
            m.averaged = v.window;
            m.average[0].Reset();
            m.average[1].Reset();
        }
        m.figures = Json::array();
        pair_.Compute(ch_[0].data(), ch_[1].data(), n, rate, SPECTRUM_SIZE, v.window, fresh_[0],
                      fresh_[1]);
        for (int c = 0; c < 2; ++c) {
            const Figures f = ComputeFigures(ch_[c].data() + start, shown);
            const Spectrum& s = m.average[c].Add(fresh_[c], v.average);
            m.figures.push_back({{"min", f.min},
                                 {"max", f.max},
                                 {"mean", f.mean},
                                 {"rms", f.rms},
                                 {"frequency", s.dominantHz}});
            spectra_[c] = s;
        }
    }
    const FeedStatus& st = m.status;
    const char flags = static_cast<char>((triggered ? 1 : 0) | (st.present ? 2 : 0) |
                                         (st.running ? 4 : 0));
    // The frame count at the window's last sample, for a page that shows time.
    const double last = static_cast<double>(end - (n - (start + shown)));
    Envelope e[2] = {ComputeEnvelope(ch_[0].data() + start, shown, v.columns),
                     ComputeEnvelope(ch_[1].data() + start, shown, v.columns)};
    const std::size_t columns = e[0].min.size();
    const WindowHead head{feed.Id(), flags, triggerAt, rate, last};
    std::string frame = WindowFrame(FRAME_TRACE, head, static_cast<uint32_t>(columns),
                                    static_cast<uint32_t>(shown), columns * 8);
    for (int c = 0; c < 2; ++c) {
        PutU16s(frame, TRACE_HEADER + c * columns * 4, e[c].min);
        PutU16s(frame, TRACE_HEADER + c * columns * 4 + columns * 2, e[c].max);
    }
    samples.clear();
    if (figures && send && (pages_.Measured() & (1u << feed.Id())) != 0) {
        const std::size_t stride = (shown + SAMPLES_MAX - 1) / SAMPLES_MAX;
        const std::size_t count = stride == 0 ? 0 : (shown + stride - 1) / stride;
        samples = WindowFrame(FRAME_SAMPLES, head, static_cast<uint32_t>(count),
                              static_cast<uint32_t>(stride), count * 4);
        std::vector<uint16_t> picked(count);
        for (int c = 0; c < 2; ++c) {
            for (std::size_t k = 0; k < count; ++k) {
                picked[k] = ch_[c][start + k * stride];
            }
            PutU16s(samples, SAMPLES_HEADER + c * count * 2, picked);
        }
    }
    return frame;
}

std::string Pictures::SpectrumFrame(const Module& m) const {
    std::vector<float> points[2];
    for (int c = 0; c < 2; ++c) {
        points[c] = MaxReduce(spectra_[c].db, SPECTRUM_POINTS);
    }
    const std::size_t count = points[0].size();
    const double factor =
        count == 0 ? 1.0 : static_cast<double>(spectra_[0].db.size()) / count;
    std::string frame(SPECTRUM_HEADER + count * 8, '\0');
    frame[0] = static_cast<char>(FRAME_SPECTRUM);
    frame[1] = static_cast<char>(m.feed->Id());
    frame[2] = 2;
    PutU32(frame, 4, static_cast<uint32_t>(count));
    PutF64(frame, 8, spectra_[0].binHz * factor);
    PutF64(frame, 16, RateOf(m));
    for (int c = 0; c < 2; ++c) {
        PutF32s(frame, SPECTRUM_HEADER + c * count * 4, points[c]);
    }
    return frame;
}

Json Pictures::StatusJson(const View& v) const {
    Json modules = Json::array();
    for (const Module& module : modules_) {
        const FeedStatus& s = module.status;
        Json m{{"id", s.id},
               {"present", s.present},
               {"running", s.running},
               {"state", s.state},
               {"overrun", {(s.overrun & 1) != 0, (s.overrun & 2) != 0}},
               {"fill", {s.fill[0], s.fill[1]}},
               {"waiting", {s.waiting[0], s.waiting[1]}},
               {"frames", s.frames},
               {"measuredRate", s.measuredRate},
               {"rate", s.rate > 0 ? Json(s.rate) : Json(nullptr)},
               {"rateSource", s.rate > 0 ? Json(s.rateSource) : Json(nullptr)},
               {"figures", module.figures},
               {"error", s.lastError}};
        if (!s.host.empty()) {
            m["host"] = s.host;
            m["hostModule"] = s.hostModule;
            m["readOnly"] = s.readOnly;
        }
        m["dioIn"] = s.dioIn ? Json(*s.dioIn) : Json(nullptr);
        m["dioOut"] = s.dioOut ? Json(*s.dioOut) : Json(nullptr);
        m["recording"] = s.recording ? RecordingJson(*s.recording) : Json(nullptr);
        m["calibration"] = CalibrationJson(s.calibration);
        modules.push_back(m);
    }
    // The view too, so that every page shows the settings one of them changed.
    return Json{{"type", "status"}, {"rate", pageRate_}, {"view", ViewJson(v)},
                {"modules", modules}};
}

void Pictures::Tick(int tick) {
    const View v = view_.Get();
    const bool figures = tick % FIGURES_EVERY == 0;
    auto frames = std::make_shared<PageFrames>();
    for (std::size_t i = 0; i < modules_.size(); ++i) {
        Module& m = modules_[i];
        if (figures) {
            m.status = m.feed->Status();
        }
        // Each module's spectrum on a tick of its own, so that the transforms of many
        // modules do not delay one picture together.
        const bool spectrum = (tick + i) % FIGURES_EVERY == 0;
        bool send = true;
        std::string samples;
        std::string frame = TraceFrame(m, v, spectrum, send, samples);
        if (send) {
            frames->push_back({std::move(frame)});
        }
        if (!samples.empty()) {
            frames->push_back({std::move(samples), m.feed->Id()});
        }
        if (spectrum) {
            frames->push_back({SpectrumFrame(m)});
        }
    }
    std::shared_ptr<const Json> status;
    if (figures) {
        status = std::make_shared<const Json>(StatusJson(v));
    }
    pages_.Send(std::move(frames), std::move(status));
}

// No exception ends the display thread: what failed goes to the log, and the thread goes
// on with the next picture.
void Pictures::Run() {
    int tick = 0;
    auto next = Clock::now();
    while (!quitting_) {
        next += FRAME_INTERVAL;
        try {
            Tick(tick);
        } catch (const std::exception& e) {
            Log(std::string("the pictures failed: ") + e.what());
            next = Clock::now() + FRAME_INTERVAL;
        }
        ++tick;
        std::unique_lock<std::mutex> lock(quitMutex_);
        quitWake_.wait_until(lock, next, [this] { return quitting_.load(); });
        if (Clock::now() > next + FRAME_INTERVAL) {
            next = Clock::now(); // behind: skip pictures instead of bunching them
        }
    }
}

} // namespace quelbrin_scope
