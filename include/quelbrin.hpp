// quelbrin.hpp - C++17 over the 15 exports of quelbrin.h, header-only.
//
//   quelbrin::Library lib;                                  // Quelbrin_Load ... Unload
//   quelbrin::Module m = lib.wait_for_module(0, std::chrono::seconds(1));
//   quelbrin::Acquisition acq = m.start();                  // stopped when it goes
//   std::vector<quelbrin::Frame> frames(10000);             //   out of scope
//   std::size_t n = acq.read_frames(frames.data(), frames.size(), std::chrono::seconds(2));
//
// Every call throws quelbrin::Error on failure; each has a form that takes a
// std::error_code& last and throws nothing. The wrapper adds no export: everything goes
// through the 15 functions of quelbrin.h, so it works over the 32-bit DLL's stdcall
// exports as over every other build.
//
// Loss. A ring of the library that overflows, or a module that overruns, loses samples.
// The library reports both only while the module acquires (state 2), and a ring at its
// capacity tells it afterwards. The acquisition looks at the module's flags while it
// reads, and once more just before it stops the module, and keeps every loss it saw
// (Acquisition::loss). A read reports a loss on the channels it reads the first time it
// sees it: it throws DataLost (its count() says how many frames or samples the buffer
// holds), or sets errc::data_lost in the error_code form. Reading then goes on.
//
// Blocking reads do not spin: while too little has arrived they look at the library's
// ring counts (Quelbrin_Length, no exchange with the module) once per poll interval
// (1 ms unless set) and sleep in between; the module's status is asked at most once per
// status interval (20 ms unless set).
#ifndef QUELBRIN_HPP
#define QUELBRIN_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "quelbrin.h"

namespace quelbrin {

// The C header's limits: device IDs 0 to 15, samples the library holds per channel, the
// largest count of a start.
constexpr int MODULE_COUNT = QUELBRIN_MAX_MODULES;
constexpr std::int32_t RING_CAPACITY = QUELBRIN_RING_CAPACITY;
constexpr std::int32_t MAX_COUNT = QUELBRIN_MAX_COUNT;

// Result codes of the library, and the wrapper's own conditions (values no result has).
enum class errc : int {
    id = QUELBRIN_ERR_ID,
    not_loaded = QUELBRIN_ERR_NOT_LOADED,
    no_device = QUELBRIN_ERR_NO_DEVICE,
    param = QUELBRIN_ERR_PARAM,
    transfer = QUELBRIN_ERR_TRANSFER,
    thread = QUELBRIN_ERR_THREAD,
    already_open = 1001,  // a quelbrin::Library is alive already in this process
    load_failed = 1002,   // Quelbrin_Load answered a nonzero status
    busy = 1003,          // the module has an acquisition already, or the callback reads
    data_lost = 1004,     // samples were lost on a channel being read
    callback_failed = 1005,  // the callback threw; its exception ends the callback thread
};

namespace detail {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "quelbrin"; }
    std::string message(int code) const override {
        switch (static_cast<errc>(code)) {
        case errc::already_open:
            return "the library is open already in this process (one quelbrin::Library at a time)";
        case errc::load_failed: return "the library could not be opened";
        case errc::busy: return "the module or acquisition is in use";
        case errc::data_lost: return "samples were lost";
        case errc::callback_failed: return "the frame callback threw";
        default: break;
        }
        if (code < 0 || code > 0xFFFF) {
            return "unknown result code";
        }
        return quelbrin_result_text(static_cast<unsigned>(code));
    }
};

}  // namespace detail

inline const std::error_category& category() noexcept {
    static const detail::Category instance;
    return instance;
}

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace quelbrin

namespace std {
template <>
struct is_error_code_enum<quelbrin::errc> : true_type {};
}  // namespace std

namespace quelbrin {

// A failed call: the result code (or the wrapper's condition) and what it means, with
// the function that answered it.
class Error : public std::system_error {
public:
    Error(std::error_code code, const std::string& function)
        : std::system_error(code, function), function_(function) {}
    // The library's result code; 0 for the wrapper's own conditions.
    std::uint16_t result() const noexcept {
        const int v = code().value();
        return (code().category() == category() && v > 0 && v < 1000)
                   ? static_cast<std::uint16_t>(v) : 0;
    }
    const std::string& function() const noexcept { return function_; }

private:
    std::string function_;
};

// Which channels lost samples.
struct Loss {
    bool channel0 = false;
    bool channel1 = false;
    bool any() const noexcept { return channel0 || channel1; }
    bool operator[](int channel) const noexcept { return channel == 0 ? channel0 : channel1; }
    friend bool operator==(Loss a, Loss b) noexcept {
        return a.channel0 == b.channel0 && a.channel1 == b.channel1;
    }
    friend bool operator!=(Loss a, Loss b) noexcept { return !(a == b); }
};

// A read found samples lost on a channel it reads. The buffer holds count() valid frames
// (or samples); the next read goes on after them.
class DataLost : public Error {
public:
    DataLost(const std::string& function, Loss lost, std::size_t count)
        : Error(make_error_code(errc::data_lost),
                function + ": channel" + (lost.channel0 && lost.channel1 ? "s 0 and 1"
                                          : lost.channel0 ? " 0" : " 1")),
          lost_(lost), count_(count) {}
    Loss channels() const noexcept { return lost_; }
    std::size_t count() const noexcept { return count_; }

private:
    Loss lost_;
    std::size_t count_;
};

// One sample of each channel, taken at the same tick. Values 0 to 65535.
struct Frame {
    std::int32_t ch0;
    std::int32_t ch1;
};
static_assert(sizeof(Frame) == 8, "frames are two packed 32-bit samples");

enum class State : std::uint8_t { idle = 0, waiting = 1, acquiring = 2 };

struct Status {
    State state = State::idle;
    Loss overrun;  // reported only while acquiring
};

struct Waiting {
    std::int32_t samples0 = 0;  // waiting in the library's rings
    std::int32_t samples1 = 0;
    std::int32_t fill0 = 0;     // the module's own buffers, 0 to 100 %, as last seen
    std::int32_t fill1 = 0;
};

// Clock types 0 to 5; each takes values of its own range (clock_value_max).
enum class ClockType : std::uint8_t { type0 = 0, type1, type2, type3, type4, type5 };

constexpr std::uint8_t clock_value_min(ClockType t) noexcept {
    return t == ClockType::type0 ? 7 : 0;
}
constexpr std::uint8_t clock_value_max(ClockType t) noexcept {
    switch (t) {
    case ClockType::type0: return 199;
    case ClockType::type1: return 19;
    case ClockType::type2: return 15;
    case ClockType::type3: return 11;
    case ClockType::type4: return 0;
    case ClockType::type5: return 24;
    }
    return 0;
}

struct Clock {
    ClockType type = ClockType::type0;
    std::uint8_t value = 7;
    std::uint8_t param = 0;  // 0 to 8
};

struct Threshold {
    std::int32_t level = 32768;  // 1 to 65534
    std::int32_t band = 0;       // 0 to 3277
};

enum class InputType : std::uint8_t { type0 = 0, type1 = 1 };

struct InputTypes {
    InputType first = InputType::type0;
    InputType second = InputType::type0;
    friend bool operator==(InputTypes a, InputTypes b) noexcept {
        return a.first == b.first && a.second == b.second;
    }
};

enum class Channels : std::uint8_t { both = 0, channel0_only = 1 };

// The start option byte passed to the module unchanged.
enum class StartOption : std::uint8_t { option0 = 0, option1, option2, option3 };

// The start command's count: none (the module runs until stopped), or a count in its
// first (1 to 1048576) or second (0 to 1048576) field.
class Count {
public:
    static constexpr Count none() noexcept { return Count(0, 0, 0); }
    static constexpr Count first(std::int32_t n) noexcept { return Count(n, 0, 1); }
    static constexpr Count second(std::int32_t n) noexcept { return Count(0, n, 0); }
    constexpr std::int32_t count1() const noexcept { return count1_; }
    constexpr std::int32_t count2() const noexcept { return count2_; }
    constexpr std::uint8_t select() const noexcept { return select_; }

private:
    constexpr Count(std::int32_t c1, std::int32_t c2, std::uint8_t sel) noexcept
        : count1_(c1), count2_(c2), select_(sel) {}
    std::int32_t count1_, count2_;
    std::uint8_t select_;
};

struct StartOptions {
    Channels channels = Channels::both;
    Count count = Count::none();
    StartOption option = StartOption::option0;
};

// One point of a sensor's table: the linear value and the physical value it stands for.
struct CalibrationPoint {
    double from = 0;
    double to = 0;
};

// Whether `size` bytes at `text` are well-formed UTF-8: no overlong form, no UTF-16
// surrogate, nothing past U+10FFFF.
inline bool is_utf8(const char* text, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        if (size - i <= more) {
            return false;
        }
        for (std::size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        const std::uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (point < least[more] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

// table(gain x count + offset), or gain x count + offset with no points: linear between
// points (`from` strictly increasing), the end points' `to` beyond them.
inline double calibrated_value(double count, double gain, double offset,
                               const CalibrationPoint* table, std::size_t points) noexcept {
    const double linear = gain * count + offset;
    if (points == 0) {
        return linear;
    }
    if (linear <= table[0].from) {
        return table[0].to;
    }
    if (linear >= table[points - 1].from) {
        return table[points - 1].to;
    }
    const CalibrationPoint* next = std::upper_bound(
        table, table + points, linear,
        [](double v, const CalibrationPoint& p) { return v < p.from; });
    const CalibrationPoint& a = *(next - 1);
    const CalibrationPoint& b = *next;
    return a.to + (b.to - a.to) * (linear - a.from) / (b.from - a.from);
}

// How one channel's counts become a physical value, with the rules of the quelbrin tool's
// calibrations (the captures it writes carry the same fields):
// value = table(gain x count + offset), or gain x count + offset without a table. A table
// holds 2 to 64 points, `from` strictly increasing, linear between them; below its first
// point and above its last the value is that point's `to` (it is not extrapolated). The
// unit (1 to 32 bytes) and the name (none, or 1 to 64 bytes) are UTF-8 without control
// characters and without , " [ ] (a CSV header names them). The constructor throws
// std::invalid_argument saying what is wrong.
class Calibration {
public:
    static constexpr std::size_t unit_max = 32;
    static constexpr std::size_t name_max = 64;
    static constexpr std::size_t table_min = 2;
    static constexpr std::size_t table_max = 64;

    Calibration(double gain, double offset, std::string unit,
                std::vector<CalibrationPoint> table = {}, std::string name = {})
        : gain_(gain), offset_(offset), unit_(std::move(unit)), table_(std::move(table)),
          name_(std::move(name)) {
        if (!std::isfinite(gain_) || gain_ == 0) {
            throw std::invalid_argument("calibration: the gain must be finite and not 0");
        }
        if (!std::isfinite(offset_)) {
            throw std::invalid_argument("calibration: the offset must be finite");
        }
        check_text(unit_, unit_max, "the unit");
        if (!name_.empty()) {
            check_text(name_, name_max, "the name");
        }
        if (!table_.empty() && (table_.size() < table_min || table_.size() > table_max)) {
            throw std::invalid_argument("calibration: a table holds 2 to 64 points");
        }
        for (std::size_t i = 0; i < table_.size(); ++i) {
            if (!std::isfinite(table_[i].from) || !std::isfinite(table_[i].to)) {
                throw std::invalid_argument("calibration: point " + std::to_string(i + 1) +
                                            " of the table is not finite");
            }
            if (i > 0 && !(table_[i].from > table_[i - 1].from)) {
                throw std::invalid_argument("calibration: point " + std::to_string(i + 1) +
                                            " of the table is out of order");
            }
        }
    }

    double gain() const noexcept { return gain_; }
    double offset() const noexcept { return offset_; }
    const std::string& unit() const noexcept { return unit_; }
    const std::vector<CalibrationPoint>& table() const noexcept { return table_; }
    const std::string& name() const noexcept { return name_; }  // empty: none

    // The value of one count (0 to 65535) in the unit.
    double value(double count) const noexcept {
        return calibrated_value(count, gain_, offset_, table_.data(), table_.size());
    }

    // The values of channel `channel` (0 or 1) of `n` frames into `out`.
    void values(const Frame* frames, std::size_t n, int channel, double* out) const noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = value(channel == 0 ? frames[i].ch0 : frames[i].ch1);
        }
    }

private:
    static void check_text(const std::string& text, std::size_t most, const char* what) {
        if (text.empty() || text.size() > most) {
            throw std::invalid_argument(std::string("calibration: ") + what + " must be 1 to " +
                                        std::to_string(most) + " bytes");
        }
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F || c == ',' || c == '"' || c == '[' || c == ']') {
                throw std::invalid_argument(std::string("calibration: ") + what +
                                            " holds a control character or one of , \" [ ]");
            }
        }
        if (!is_utf8(text.data(), text.size())) {
            throw std::invalid_argument(std::string("calibration: ") + what + " is not UTF-8");
        }
    }

    double gain_;
    double offset_;
    std::string unit_;
    std::vector<CalibrationPoint> table_;
    std::string name_;
};

// How reads wait. The defaults wake a blocked read within about 1 ms of its data.
struct ReadTiming {
    std::chrono::microseconds poll{1000};    // between looks at the ring counts
    std::chrono::microseconds status{20000};  // between status queries while reading
    // An idle module with empty rings and nothing arriving for this long has ended.
    std::chrono::microseconds settle{100000};
};

namespace detail {

inline std::atomic<bool> library_open{false};
inline std::array<std::atomic<bool>, MODULE_COUNT> acquiring{};

inline void set(std::error_code* ec, std::error_code value) {
    if (ec != nullptr) *ec = value;
}

// Throws for a nonzero result when there is no error_code to set; true on success.
inline bool check(std::uint16_t result, const char* function, std::error_code* ec) {
    if (result == QUELBRIN_ERR_NONE) {
        set(ec, {});
        return true;
    }
    const std::error_code code(result, category());
    if (ec == nullptr) throw Error(code, function);
    *ec = code;
    return false;
}

inline bool fail(errc e, const char* function, std::error_code* ec) {
    if (ec == nullptr) throw Error(make_error_code(e), function);
    *ec = make_error_code(e);
    return false;
}

using Clocks = std::chrono::steady_clock;

}  // namespace detail

class Acquisition;

// One module, addressed by its device ID. Cheap to copy; every call is one export.
class Module {
public:
    explicit Module(std::int16_t id) noexcept : id_(id) {}
    std::int16_t id() const noexcept { return id_; }

    bool present() const noexcept { return Quelbrin_Chk(id_) == QUELBRIN_ERR_NONE; }

    void select_clock(const Clock& c) const { select_clock(c, nullptr); }
    void select_clock(const Clock& c, std::error_code& ec) const noexcept { select_clock(c, &ec); }
    void set_threshold(const Threshold& t) const { set_threshold(t, nullptr); }
    void set_threshold(const Threshold& t, std::error_code& ec) const noexcept {
        set_threshold(t, &ec);
    }
    void set_input_types(InputTypes t) const { set_input_types(t, nullptr); }
    void set_input_types(InputTypes t, std::error_code& ec) const noexcept {
        set_input_types(t, &ec);
    }
    InputTypes input_types() const { return input_types(nullptr); }
    InputTypes input_types(std::error_code& ec) const noexcept { return input_types(&ec); }
    std::uint8_t read_dio() const { return read_dio(nullptr); }
    std::uint8_t read_dio(std::error_code& ec) const noexcept { return read_dio(&ec); }
    void write_dio(std::uint8_t value) const { write_dio(value, nullptr); }
    void write_dio(std::uint8_t value, std::error_code& ec) const noexcept {
        write_dio(value, &ec);
    }
    void trigger() const { trigger(nullptr); }
    void trigger(std::error_code& ec) const noexcept { trigger(&ec); }
    Status status() const { return status(nullptr); }
    Status status(std::error_code& ec) const noexcept { return status(&ec); }
    Waiting waiting() const { return waiting(nullptr); }
    Waiting waiting(std::error_code& ec) const noexcept { return waiting(&ec); }

    // Starts an acquisition; it stops when the returned object goes out of scope. Only one
    // acquisition of a module at a time (errc::busy otherwise).
    inline Acquisition start(const StartOptions& options = {}) const;
    inline Acquisition start(const StartOptions& options, std::error_code& ec) const noexcept;

private:
    void select_clock(const Clock& c, std::error_code* ec) const {
        detail::check(Quelbrin_Clock_Select(id_, static_cast<std::uint8_t>(c.type), c.value,
                                            c.param),
                      "Quelbrin_Clock_Select", ec);
    }
    void set_threshold(const Threshold& t, std::error_code* ec) const {
        detail::check(Quelbrin_ThLevel_Set(id_, t.level, t.band), "Quelbrin_ThLevel_Set", ec);
    }
    void set_input_types(InputTypes t, std::error_code* ec) const {
        detail::check(Quelbrin_InputType(id_, static_cast<std::uint8_t>(t.first),
                                         static_cast<std::uint8_t>(t.second)),
                      "Quelbrin_InputType", ec);
    }
    InputTypes input_types(std::error_code* ec) const {
        std::uint8_t a = 0, b = 0;
        if (!detail::check(Quelbrin_CheckInputType(id_, &a, &b), "Quelbrin_CheckInputType",
                           ec)) {
            return {};
        }
        return {static_cast<InputType>(a), static_cast<InputType>(b)};
    }
    std::uint8_t read_dio(std::error_code* ec) const {
        std::uint8_t v = 0;
        detail::check(Quelbrin_Dio_Read(id_, &v), "Quelbrin_Dio_Read", ec);
        return v;
    }
    void write_dio(std::uint8_t value, std::error_code* ec) const {
        detail::check(Quelbrin_Dio_Write(id_, value), "Quelbrin_Dio_Write", ec);
    }
    void trigger(std::error_code* ec) const {
        detail::check(Quelbrin_Trigger(id_), "Quelbrin_Trigger", ec);
    }
    Status status(std::error_code* ec) const {
        std::uint8_t state = 0, overrun = 0;
        if (!detail::check(Quelbrin_Status_Get(id_, &state, &overrun), "Quelbrin_Status_Get",
                           ec)) {
            return {};
        }
        Status s;
        s.state = static_cast<State>(state);
        if (s.state == State::acquiring) {
            s.overrun.channel0 = (overrun & 1) != 0;
            s.overrun.channel1 = (overrun & 2) != 0;
        }
        return s;
    }
    Waiting waiting(std::error_code* ec) const {
        Waiting w;
        detail::check(Quelbrin_Length(id_, &w.samples0, &w.samples1, &w.fill0, &w.fill1),
                      "Quelbrin_Length", ec);
        return w;
    }
    inline Acquisition start(const StartOptions& options, std::error_code* ec) const;

    std::int16_t id_;
};

// A view of the frames handed to a callback.
struct FrameBlock {
    const Frame* data = nullptr;
    std::size_t size = 0;
    const Frame* begin() const noexcept { return data; }
    const Frame* end() const noexcept { return data + size; }
    const Frame& operator[](std::size_t i) const noexcept { return data[i]; }
};

// Called on the acquisition's callback thread with each batch of frames and the channels
// found to have lost samples since the previous call.
using FrameCallback = std::function<void(const FrameBlock& frames, Loss lost)>;

namespace detail {

// What one started acquisition keeps. It stays where it is while the Acquisition that
// owns it moves, so that the callback thread can work on it.
class Stream {
public:
    static constexpr std::size_t STAGE = 131072;  // samples per channel, ring to frames
    static constexpr std::size_t CHUNK = 131072;    // per channel and read: 64 KiB of both

    Stream(std::int16_t id, Channels channels) : id_(id), channels_(channels) {
        // Room for a few reads' worth, so that the samples one channel brings ahead of the
        // other move to the front seldom instead of after every read.
        stage_[0].resize(4 * STAGE);
        stage_[1].resize(4 * STAGE);
    }

    std::int16_t id() const noexcept { return id_; }
    Channels channels() const noexcept { return channels_; }
    ReadTiming timing;
    std::atomic<bool> ended{false};
    std::atomic<bool> reading{false};  // a read or the callback thread is at work
    std::atomic<bool> calling{false};  // the callback thread runs
    bool stopped = false;

    Loss seen() const {
        std::lock_guard<std::mutex> hold(lossLock_);
        return seen_;
    }

    // Looks at the module's state and flags (overrun only while it acquires).
    bool look(std::error_code* ec) {
        std::uint8_t st = 0, overrun = 0;
        if (!check(Quelbrin_Status_Get(id_, &st, &overrun), "Quelbrin_Status_Get", ec)) {
            return false;
        }
        lastStatus_ = Clocks::now();
        looked_ = true;
        if (st == 2) note({(overrun & 1) != 0, (overrun & 2) != 0});
        if (st == 0) {
            if (!idleSeen_) {
                idleSeen_ = true;
                idleSince_ = lastStatus_;
            }
        } else {
            idleSeen_ = false;
        }
        return true;
    }

    std::size_t read(std::uint8_t ch, std::int32_t* out, std::size_t n,
                     std::chrono::microseconds timeout, const char* fn, std::error_code* ec) {
        // Samples staged for frames come first, so that none is skipped.
        std::size_t got = std::min(n, staged_[ch]);
        if (got > 0) {
            std::memcpy(out, stage_[ch].data() + head_[ch], got * sizeof(std::int32_t));
            unstage(ch, got);
        }
        const bool want[2] = {ch == 0, ch == 1};
        const auto deadline = Clocks::now() + timeout;
        for (;;) {
            Waiting w;
            if (!length(w, ec)) return got;
            while (got < n) {
                std::int32_t room = static_cast<std::int32_t>(
                    std::min<std::size_t>(n - got, std::size_t(RING_CAPACITY)));
                if (!check(Quelbrin_Data_Get(id_, ch, out + got, &room), "Quelbrin_Data_Get",
                           ec)) {
                    return got;
                }
                if (room <= 0) break;
                got += static_cast<std::size_t>(room);
                lastMoved_ = Clocks::now();
            }
            bool failed = false;
            if (finish(got < n, w, want, deadline, &failed, ec)) {
                return failed ? got : report(got, want, fn, ec);
            }
            std::this_thread::sleep_for(std::min(pause(), remaining(deadline)));
        }
    }

    std::size_t frames(Frame* out, std::size_t n, std::chrono::microseconds timeout,
                       const char* fn, std::error_code* ec) {
        static const bool want[2] = {true, true};
        std::size_t got = emit(out, n);
        const auto deadline = Clocks::now() + timeout;
        for (;;) {
            Waiting w;
            if (!length(w, ec)) return got;
            while (got < n) {
                bool moved = false;
                // In chunks that stay in the core's cache from the ring to the frames, and
                // no more than the frames still wanted need: what a channel brings beyond
                // them would have to be moved to the stage's front after every read.
                const std::size_t want = std::min(n - got, CHUNK);
                for (std::uint8_t ch = 0; ch < 2; ++ch) {
                    if (staged_[ch] >= want) continue;
                    if (head_[ch] > 0 && head_[ch] + want > stage_[ch].size()) compact(ch);
                    std::int32_t room = static_cast<std::int32_t>(std::min(
                        {want - staged_[ch], stage_[ch].size() - head_[ch] - staged_[ch],
                         std::size_t(RING_CAPACITY)}));
                    if (room == 0) continue;
                    std::int32_t* tail = stage_[ch].data() + head_[ch] + staged_[ch];
                    if (!check(Quelbrin_Data_Get(id_, ch, tail, &room), "Quelbrin_Data_Get", ec)) {
                        return got;
                    }
                    staged_[ch] += static_cast<std::size_t>(room);
                    if (room > 0) lastMoved_ = Clocks::now();
                    moved = moved || room > 0;
                }
                const std::size_t e = emit(out + got, n - got);
                got += e;
                if (e == 0 && !moved) break;
            }
            bool failed = false;
            if (finish(got < n, w, want, deadline, &failed, ec)) {
                return failed ? got : report(got, want, fn, ec);
            }
            std::this_thread::sleep_for(std::min(pause(), remaining(deadline)));
        }
    }

    // Puts frames taken but not delivered back in front of the stage, in order.
    void restage(const Frame* f, std::size_t k) {
        if (k == 0) return;
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<std::int32_t>& st = stage_[ch];
            if (st.size() < staged_[ch] + k) st.resize(staged_[ch] + k);
            std::memmove(st.data() + k, st.data() + head_[ch], staged_[ch] * sizeof(std::int32_t));
            head_[ch] = 0;
            for (std::size_t i = 0; i < k; ++i) st[i] = ch == 0 ? f[i].ch0 : f[i].ch1;
            staged_[ch] += k;
        }
    }

    // The losses the last read reported.
    Loss lastReported() const {
        std::lock_guard<std::mutex> hold(lossLock_);
        return lastReported_;
    }

    // The callback thread.
    std::thread thread;
    std::mutex threadLock;
    bool quit = false;
    std::exception_ptr callbackError;
    std::error_code threadError;

    void run_callback(std::size_t every, const FrameCallback& callback) {
        std::vector<Frame> batch(every);
        std::size_t have = 0;
        Loss pending;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(threadLock);
                if (quit) break;
            }
            std::error_code ec;
            have += frames(batch.data() + have, every - have, timing.poll * 10, "on_frames", &ec);
            if (ec == errc::data_lost) {
                const Loss l = lastReported();
                pending.channel0 = pending.channel0 || l.channel0;
                pending.channel1 = pending.channel1 || l.channel1;
            } else if (ec) {
                std::lock_guard<std::mutex> hold(threadLock);
                threadError = ec;
                break;
            }
            const bool last = ended.load();
            if (have == every || (last && (have > 0 || pending.any()))) {
                try {
                    callback(FrameBlock{batch.data(), have}, pending);
                } catch (...) {
                    std::lock_guard<std::mutex> hold(threadLock);
                    callbackError = std::current_exception();
                    break;
                }
                have = 0;
                pending = {};
            }
            if (last) break;
        }
        // A batch not yet handed over stays for the next reader.
        restage(batch.data(), have);
        if (pending.any()) {
            std::lock_guard<std::mutex> hold(lossLock_);
            reported_.channel0 = reported_.channel0 && !pending.channel0;
            reported_.channel1 = reported_.channel1 && !pending.channel1;
        }
        reading = false;
        calling = false;
    }

private:
    static std::chrono::microseconds remaining(Clocks::time_point deadline) {
        const auto left = deadline - Clocks::now();
        if (left <= left.zero()) return std::chrono::microseconds(0);
        return std::chrono::ceil<std::chrono::microseconds>(left);
    }

    // The pause between looks: while samples keep coming, a tenth of the poll, since the
    // rings hold only a few milliseconds of a fast module; the whole poll once they stop.
    std::chrono::microseconds pause() const {
        const bool flowing = Clocks::now() - lastMoved_ < std::chrono::milliseconds(10);
        return flowing ? timing.poll / 10 : timing.poll;
    }

    void note(Loss l) {
        std::lock_guard<std::mutex> hold(lossLock_);
        seen_.channel0 = seen_.channel0 || l.channel0;
        seen_.channel1 = seen_.channel1 || l.channel1;
    }

    bool length(Waiting& w, std::error_code* ec) {
        if (!check(Quelbrin_Length(id_, &w.samples0, &w.samples1, &w.fill0, &w.fill1),
                   "Quelbrin_Length", ec)) {
            return false;
        }
        // A ring at its capacity refuses the next block: a loss, even once the module no
        // longer reports its flags.
        note({w.samples0 >= RING_CAPACITY, w.samples1 >= RING_CAPACITY});
        return true;
    }

    // Whether a read ends now: it has all it asked for, its time is up, nothing more can
    // come, a loss waits to be told, or the status query failed (*failed).
    bool finish(bool missing, const Waiting& w, const bool want[2], Clocks::time_point deadline,
                bool* failed, std::error_code* ec) {
        const auto now = Clocks::now();
        const bool due = !stopped && (!looked_ || now - lastStatus_ >= timing.status);
        const bool empty = (!want[0] || (w.samples0 == 0 && w.fill0 == 0)) &&
                           (!want[1] || (w.samples1 == 0 && w.fill1 == 0));
        if (stopped) {
            // Nothing arrives after the stop: the rings hold all there is.
            if (empty) ended = true;
            return true;
        }
        if (missing || due) {
            if (due && !look(ec)) {
                *failed = true;
                return true;
            }
        }
        if (!empty) idleSince_ = now;
        if (idleSeen_ && empty && now - idleSince_ >= timing.settle) {
            ended = true;
            return true;
        }
        return !missing || now >= deadline || pending(want);
    }

    bool pending(const bool want[2]) const {
        std::lock_guard<std::mutex> hold(lossLock_);
        return (want[0] && seen_.channel0 && !reported_.channel0) ||
               (want[1] && seen_.channel1 && !reported_.channel1);
    }

    std::size_t report(std::size_t got, const bool want[2], const char* fn, std::error_code* ec) {
        Loss fresh;
        {
            std::lock_guard<std::mutex> hold(lossLock_);
            fresh = {want[0] && seen_.channel0 && !reported_.channel0,
                     want[1] && seen_.channel1 && !reported_.channel1};
            reported_.channel0 = reported_.channel0 || fresh.channel0;
            reported_.channel1 = reported_.channel1 || fresh.channel1;
            lastReported_ = fresh;
        }
        if (!fresh.any()) {
            set(ec, {});
            return got;
        }
        if (ec == nullptr) throw DataLost(fn, fresh, got);
        *ec = make_error_code(errc::data_lost);
        return got;
    }

    // Frames of the staged samples into out: as many as both channels have.
    std::size_t emit(Frame* out, std::size_t n) {
        const std::size_t k = std::min({n, staged_[0], staged_[1]});
        const std::int32_t* a = stage_[0].data() + head_[0];
        const std::int32_t* b = stage_[1].data() + head_[1];
        std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
        static_assert(sizeof(Frame) == 8, "a frame is two int32 side by side");
        for (; i + 4 <= k; i += 4) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi32(x, y));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2), _mm_unpackhi_epi32(x, y));
        }
#endif
        for (; i < k; ++i) {
            out[i].ch0 = a[i];
            out[i].ch1 = b[i];
        }
        if (k > 0) {
            unstage(0, k);
            unstage(1, k);
        }
        return k;
    }

    void unstage(std::uint8_t ch, std::size_t k) {
        staged_[ch] -= k;
        head_[ch] = staged_[ch] == 0 ? 0 : head_[ch] + k;
    }

    // Moves what a channel has staged to the front of its stage.
    void compact(std::uint8_t ch) {
        std::int32_t* p = stage_[ch].data();
        std::memmove(p, p + head_[ch], staged_[ch] * sizeof(std::int32_t));
        head_[ch] = 0;
    }

    std::int16_t id_;
    Channels channels_;
    mutable std::mutex lossLock_;
    Loss seen_;          // every loss seen
    Loss reported_;      // those told to a reader
    Loss lastReported_;  // those the last read told
    Clocks::time_point lastStatus_{};
    Clocks::time_point idleSince_{};
    Clocks::time_point lastMoved_{};  // when a read last took samples from a ring
    bool looked_ = false;
    bool idleSeen_ = false;
    std::vector<std::int32_t> stage_[2];
    std::size_t head_[2] = {0, 0};    // where a channel's staged samples begin
    std::size_t staged_[2] = {0, 0};
};

template <class Rep, class Period>
std::chrono::microseconds clamp_timeout(std::chrono::duration<Rep, Period> d) {
    if (d <= d.zero()) return std::chrono::microseconds(0);
    // Beyond a year means "as long as it takes": clamped, never wrapped.
    const std::chrono::hours year(24 * 366);
    if (d >= year) return std::chrono::duration_cast<std::chrono::microseconds>(year);
    return std::chrono::ceil<std::chrono::microseconds>(d);
}

// Runs f for an error_code form: what the standard library may throw becomes a code too,
// so that these forms never throw.
template <class F>
auto guarded(std::error_code& ec, F&& f) noexcept -> decltype(f()) {
    try {
        ec.clear();
        return f();
    } catch (const std::system_error& e) {
        ec = e.code();
    } catch (...) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    return decltype(f())();
}

}  // namespace detail

// A started acquisition of one module. Reads and the callback take its samples; the
// destructor (or stop) ends the callback thread, then the acquisition. Use it from one
// thread at a time.
class Acquisition {
public:
    Acquisition() = default;
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;
    Acquisition(Acquisition&& other) noexcept
        : s_(std::move(other.s_)), held_(std::exchange(other.held_, false)) {}
    Acquisition& operator=(Acquisition&& other) noexcept {
        if (this != &other) {
            end();
            s_ = std::move(other.s_);
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~Acquisition() { end(); }

    explicit operator bool() const noexcept { return s_ != nullptr; }
    Module module() const noexcept { return Module(s_ ? s_->id() : std::int16_t(-1)); }
    Channels channels() const noexcept { return s_ ? s_->channels() : Channels::both; }
    // Changes how reads wait; not while the callback thread runs.
    void set_timing(const ReadTiming& timing) noexcept {
        if (s_ && !s_->thread.joinable()) s_->timing = timing;
    }
    // Every loss seen so far, told to a reader or not.
    Loss loss() const { return s_ ? s_->seen() : Loss{}; }
    // No read will return anything more: the module is idle and nothing has arrived for
    // the settle time, or stop() ran and the rings are empty.
    bool ended() const noexcept { return s_ && s_->ended.load(); }
    bool stopped() const noexcept { return !s_ || s_->stopped; }
    // The callback thread runs: it ends by itself once the acquisition ended or failed.
    bool callback_running() const noexcept { return s_ && s_->calling.load(); }

    // Takes up to n samples of one channel into out, waiting up to timeout for all of
    // them; returns how many it took (fewer on time-out or once the acquisition ended).
    template <class Rep, class Period>
    std::size_t read(int channel, std::int32_t* out, std::size_t n,
                     std::chrono::duration<Rep, Period> timeout) {
        return read_samples(channel, out, n, detail::clamp_timeout(timeout), nullptr);
    }
    template <class Rep, class Period>
    std::size_t read(int channel, std::int32_t* out, std::size_t n,
                     std::chrono::duration<Rep, Period> timeout, std::error_code& ec) noexcept {
        return detail::guarded(ec, [&] {
            return read_samples(channel, out, n, detail::clamp_timeout(timeout), &ec);
        });
    }

    // Takes up to n aligned frames of both channels (frame i holds sample i of each).
    template <class Rep, class Period>
    std::size_t read_frames(Frame* out, std::size_t n, std::chrono::duration<Rep, Period> timeout) {
        return frames(out, n, detail::clamp_timeout(timeout), nullptr);
    }
    template <class Rep, class Period>
    std::size_t read_frames(Frame* out, std::size_t n, std::chrono::duration<Rep, Period> timeout,
                            std::error_code& ec) noexcept {
        return detail::guarded(ec, [&] {
            return frames(out, n, detail::clamp_timeout(timeout), &ec);
        });
    }

    // Calls callback with every `every` frames (1 to 131072) on a thread of its own, until
    // the acquisition stops (frames not yet handed over stay readable) or ends (the last,
    // shorter batch is handed over). While it runs, reads answer errc::busy.
    void on_frames(std::size_t every, FrameCallback callback) {
        start_callback(every, std::move(callback), nullptr);
    }
    void on_frames(std::size_t every, FrameCallback callback, std::error_code& ec) noexcept {
        detail::guarded(ec, [&] { start_callback(every, std::move(callback), &ec); });
    }
    // Ends the callback thread and joins it. Rethrows what the callback threw (the error
    // code form: errc::callback_failed), or reports the error that ended it.
    void stop_callback() { end_callback(nullptr); }
    void stop_callback(std::error_code& ec) noexcept {
        detail::guarded(ec, [&] { end_callback(&ec); });
    }

    // Ends the callback thread, looks at the module's flags once more, then stops the
    // module (Quelbrin_Adc_Stop). What the rings hold can still be read, without waiting.
    // A failed stop (errc::transfer) changes nothing and may be repeated.
    void stop() { halt(nullptr); }
    void stop(std::error_code& ec) noexcept {
        detail::guarded(ec, [&] { halt(&ec); });
    }

private:
    friend class Module;

    bool usable(const char* fn, std::error_code* ec) const {
        return s_ ? true : detail::fail(errc::not_loaded, fn, ec);
    }

    struct Busy {
        explicit Busy(detail::Stream& s) : s_(s), held(!s.reading.exchange(true)) {}
        ~Busy() {
            if (held) s_.reading = false;
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        detail::Stream& s_;
        bool held;
    };

    std::size_t read_samples(int channel, std::int32_t* out, std::size_t n,
                             std::chrono::microseconds timeout, std::error_code* ec) {
        static const char* const fn = "quelbrin::Acquisition::read";
        if (!usable(fn, ec)) return 0;
        if ((channel != 0 && channel != 1) || (out == nullptr && n > 0) ||
            (channel == 1 && s_->channels() == Channels::channel0_only)) {
            detail::fail(errc::param, fn, ec);
            return 0;
        }
        Busy busy(*s_);
        if (!busy.held) {
            detail::fail(errc::busy, fn, ec);
            return 0;
        }
        return s_->read(static_cast<std::uint8_t>(channel), out, n, timeout, fn, ec);
    }

    std::size_t frames(Frame* out, std::size_t n, std::chrono::microseconds timeout,
                       std::error_code* ec) {
        static const char* const fn = "quelbrin::Acquisition::read_frames";
        if (!usable(fn, ec)) return 0;
        if (s_->channels() == Channels::channel0_only || (out == nullptr && n > 0)) {
            detail::fail(errc::param, fn, ec);
            return 0;
        }
        Busy busy(*s_);
        if (!busy.held) {
            detail::fail(errc::busy, fn, ec);
            return 0;
        }
        return s_->frames(out, n, timeout, fn, ec);
    }

    void start_callback(std::size_t every, FrameCallback callback, std::error_code* ec) {
        static const char* const fn = "quelbrin::Acquisition::on_frames";
        if (!usable(fn, ec)) return;
        if (every == 0 || every > detail::Stream::STAGE || !callback ||
            s_->channels() == Channels::channel0_only || s_->stopped) {
            detail::fail(errc::param, fn, ec);
            return;
        }
        if (s_->thread.joinable() || s_->reading.exchange(true)) {
            detail::fail(errc::busy, fn, ec);
            return;
        }
        s_->quit = false;
        s_->calling = true;
        s_->callbackError = nullptr;
        s_->threadError.clear();
        detail::Stream* s = s_.get();
        try {
            s_->thread = std::thread([s, every, cb = std::move(callback)] {
                s->run_callback(every, cb);
            });
        } catch (...) {
            s_->reading = false;
            s_->calling = false;
            throw;
        }
        detail::set(ec, {});
    }

    void end_callback(std::error_code* ec) {
        if (!s_ || !s_->thread.joinable()) {
            detail::set(ec, {});
            return;
        }
        {
            std::lock_guard<std::mutex> hold(s_->threadLock);
            s_->quit = true;
        }
        s_->thread.join();
        const std::exception_ptr thrown = s_->callbackError;
        const std::error_code failed = s_->threadError;
        s_->callbackError = nullptr;
        s_->threadError.clear();
        if (thrown) {
            if (ec == nullptr) std::rethrow_exception(thrown);
            *ec = make_error_code(errc::callback_failed);
            return;
        }
        if (failed) {
            if (ec == nullptr) throw Error(failed, "quelbrin::Acquisition::on_frames");
            *ec = failed;
            return;
        }
        detail::set(ec, {});
    }

    void halt(std::error_code* ec) {
        if (!s_ || s_->stopped) {
            detail::set(ec, {});
            return;
        }
        // The callback's failure is told after the module has been stopped.
        std::exception_ptr thrown;
        std::error_code callbackEc;
        try {
            end_callback(nullptr);
        } catch (const Error& e) {
            callbackEc = e.code();
        } catch (...) {
            thrown = std::current_exception();
        }
        // The module tells of overruns only while it acquires: a last look before it stops.
        std::error_code lookEc;
        s_->look(&lookEc);
        if (!detail::check(Quelbrin_Adc_Stop(s_->id()), "Quelbrin_Adc_Stop", ec)) return;
        s_->stopped = true;
        release_module();
        if (thrown) {
            if (ec == nullptr) std::rethrow_exception(thrown);
            *ec = make_error_code(errc::callback_failed);
            return;
        }
        if (callbackEc) {
            if (ec == nullptr) throw Error(callbackEc, "quelbrin::Acquisition::on_frames");
            *ec = callbackEc;
        }
    }

    void release_module() noexcept {
        if (s_ && held_) {
            detail::acquiring[static_cast<std::size_t>(s_->id())] = false;
            held_ = false;
        }
    }

    void end() noexcept {
        if (!s_) return;
        std::error_code ignored;
        stop(ignored);
        if (!s_->stopped) {
            // The stop failed: the worker is joined at the library's closing.
            end_callback(&ignored);
        }
        release_module();
        s_.reset();
    }

    std::unique_ptr<detail::Stream> s_;
    bool held_ = false;  // this acquisition holds its module's one place
};
inline Acquisition Module::start(const StartOptions& options) const {
    return start(options, nullptr);
}

inline Acquisition Module::start(const StartOptions& options, std::error_code& ec) const noexcept {
    return detail::guarded(ec, [&] { return start(options, &ec); });
}

inline Acquisition Module::start(const StartOptions& options, std::error_code* ec) const {
    static const char* const fn = "Quelbrin_Adc_Start";
    if (id_ < 0 || id_ >= MODULE_COUNT) {
        // No module slot to claim: the library's own answer (2 when closed, else 1).
        detail::check(Quelbrin_Chk(0) == QUELBRIN_ERR_NOT_LOADED ? QUELBRIN_ERR_NOT_LOADED
                                                                   : QUELBRIN_ERR_ID,
                      fn, ec);
        return Acquisition();
    }
    auto stream = std::make_unique<detail::Stream>(id_, options.channels);
    std::atomic<bool>& place = detail::acquiring[static_cast<std::size_t>(id_)];
    if (place.exchange(true)) {
        detail::fail(errc::busy, fn, ec);
        return Acquisition();
    }
    const std::uint16_t rc =
        Quelbrin_Adc_Start(id_, options.count.count1(), options.count.count2(),
                           static_cast<std::uint8_t>(options.option), options.count.select(),
                           static_cast<std::uint8_t>(options.channels));
    if (rc == QUELBRIN_ERR_THREAD) {
        // The module was told to start though no worker runs: it is told to stop again.
        Quelbrin_Adc_Stop(id_);
    }
    if (rc != QUELBRIN_ERR_NONE) {
        place = false;
        detail::check(rc, fn, ec);
        return Acquisition();
    }
    Acquisition a;
    a.s_ = std::move(stream);
    a.held_ = true;
    detail::set(ec, {});
    return a;
}

// The library, open for this object's lifetime (Quelbrin_Load ... Quelbrin_Unload). One
// at a time per process: a second, while one lives, is refused with errc::already_open.
class Library {
public:
    Library() { open(nullptr); }
    explicit Library(std::error_code& ec) noexcept { open(&ec); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (open_) {
            Quelbrin_Unload();
            detail::library_open = false;
        }
    }
    bool is_open() const noexcept { return open_; }
    // Quelbrin_Load's status: 0 once open; QUELBRIN_STATUS_NO_MEMORY or the kit's own.
    std::uint32_t load_status() const noexcept { return status_; }

    // The IDs of the modules present now, in ascending order.
    std::vector<std::int16_t> modules() const {
        std::vector<std::int16_t> ids;
        for (std::int16_t id = 0; id < MODULE_COUNT; ++id) {
            if (Quelbrin_Chk(id) == QUELBRIN_ERR_NONE) ids.push_back(id);
        }
        return ids;
    }

    // A module by ID, without asking whether it is present.
    Module module(std::int16_t id) const noexcept { return Module(id); }

    // Waits up to timeout for the module (the kit reports modules on its own thread, a
    // moment after the opening, and as they are plugged); errc::no_device when it does
    // not appear, errc::id outside 0 to 15.
    template <class Rep, class Period>
    Module wait_for_module(std::int16_t id, std::chrono::duration<Rep, Period> timeout) const {
        return wait(id, timeout, nullptr);
    }
    template <class Rep, class Period>
    Module wait_for_module(std::int16_t id, std::chrono::duration<Rep, Period> timeout,
                           std::error_code& ec) const noexcept {
        return wait(id, timeout, &ec);
    }
    // The first module present (lowest ID) within timeout.
    template <class Rep, class Period>
    Module wait_for_any_module(std::chrono::duration<Rep, Period> timeout) const {
        return wait(-1, timeout, nullptr);
    }
    template <class Rep, class Period>
    Module wait_for_any_module(std::chrono::duration<Rep, Period> timeout,
                               std::error_code& ec) const noexcept {
        return wait(-1, timeout, &ec);
    }

private:
    void open(std::error_code* ec) {
        if (detail::library_open.exchange(true)) {
            detail::fail(errc::already_open, "quelbrin::Library", ec);
            return;
        }
        status_ = Quelbrin_Load();
        if (status_ != 0) {
            detail::library_open = false;
            char status[48];
            std::snprintf(status, sizeof status, "Quelbrin_Load (status 0x%08X)",
                          static_cast<unsigned>(status_));
            detail::fail(errc::load_failed, status, ec);
            return;
        }
        open_ = true;
        detail::set(ec, {});
    }

    template <class Rep, class Period>
    Module wait(std::int16_t id, std::chrono::duration<Rep, Period> timeout,
                std::error_code* ec) const {
        const char* fn = "quelbrin::Library::wait_for_module";
        if (id >= MODULE_COUNT || id < -1) {
            detail::fail(errc::id, fn, ec);
            return Module(id);
        }
        const auto deadline = detail::Clocks::now() + detail::clamp_timeout(timeout);
        for (;;) {
            for (std::int16_t c = id < 0 ? 0 : id; c < (id < 0 ? MODULE_COUNT : id + 1); ++c) {
                const std::uint16_t rc = Quelbrin_Chk(c);
                if (rc == QUELBRIN_ERR_NONE) {
                    detail::set(ec, {});
                    return Module(c);
                }
                if (rc != QUELBRIN_ERR_NO_DEVICE) {
                    detail::check(rc, "Quelbrin_Chk", ec);
                    return Module(c);
                }
            }
            if (detail::Clocks::now() >= deadline) {
                detail::fail(errc::no_device, fn, ec);
                return Module(id);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool open_ = false;
    std::uint32_t status_ = 0;
};

}  // namespace quelbrin

#endif  // QUELBRIN_HPP
