/*
 * Turns what is known about one module's capture into the JSON text stored with each of its files.
 * CaptureMetadataJson drives the work: it adds keys to one ordered object, whose output order is
 * the order of assignment, and the helpers each build one nested object from the plan, the remote
 * origin, a loss or the trigger event. Values that are not known are mostly written as null, so
 * that a reader finds the same keys in each capture. The remaining functions prepare a file name
 * for that text, check text for UTF-8 and write a finished text to disk.
 */
#include "metadata.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "errors.h"
#include "json_text.h"
#include "quelbrin.h"
#include "quelbrin.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quelbrin_tool {

namespace {

// Both arms of a conditional must have one type, hence the Json(nullptr) for a setting the plan
// leaves unset: the key stays and reads null.
Json Settings(const ModulePlan& plan) {
    const auto& s = plan.settings;
    Json json;
    json["clock"] = s.clock ? Json{{"type", s.clock->type},
                                   {"value", s.clock->value},
                                   {"param", s.clock->param}}
                            : Json(nullptr);
    json["threshold"] = s.threshold
                            ? Json{{"level", s.threshold->level}, {"band", s.threshold->band}}
                            : Json(nullptr);
    json["input_types"] = s.inputTypes ? Json::array({s.inputTypes->type1, s.inputTypes->type2})
                                       : Json(nullptr);
    json["option"] = plan.option;
    json["trigger"] = plan.trigger;
    json["count_sel"] = plan.countSel;
    json["count1"] = plan.count1;
    json["count2"] = plan.count2;
    // 1 stands for exactly one channel; any other count gives 0.
    json["channel_mode"] = plan.channels == 1 ? 1 : 0;
    return json;
}

Json MomentJson(const Moment& m) {
    return Json{{"utc", UtcText(m.utc)}, {"monotonic", JsonNumber(m.monotonic)}};
}

// Nanosecond counts are stored directly and not through JsonNumber, whose ten significant digits
// would round a present-day UTC count of 19 digits to whole seconds. Without a clock comparison
// "clock" is null, while "pairs" is an array even when it is empty.
Json RemoteJson(const RemoteOrigin& r) {
    Json clock = nullptr;
    if (r.clock) {
        Json exchanges = Json::array();
        for (const auto& x : r.clock->exchanges) {
            exchanges.push_back({{"sent_ns", x.sentNs},
                                 {"received_ns", x.receivedNs},
                                 {"host_utc_ns", x.remoteNs},
                                 {"host_monotonic_ns", x.remoteMonotonicNs}});
        }
        clock = Json{{"offset_ns", r.clock->offsetNs},
                     {"uncertainty_ns", r.clock->uncertaintyNs},
                     {"consistent", r.clock->consistent},
                     {"exchanges", std::move(exchanges)}};
    }
    Json pairs = Json::array();
    for (const auto& p : r.pairs) {
        pairs.push_back({{"frame", p.frame},
                         {"host_frame", p.hostFrame},
                         {"host_utc_ns", p.utcNs},
                         {"host_monotonic_ns", p.monotonicNs}});
    }
    return Json{{"host", r.host},
                {"id", r.id},
                {"broker", r.broker},
                {"joined", r.joined},
                {"first_host_frame", JsonOptional(r.firstHostFrame)},
                {"clock", std::move(clock)},
                {"pairs", std::move(pairs)},
                {"host_end", JsonOptional(r.hostEnd)}};
}

// A negative channel and a sample count of 0 mean "not known" here and become null. "ring_full"
// and "sink" are left out altogether where they do not apply, so a reader must test for those two
// keys.
Json LossJson(const LossEvent& e) {
    Json json;
    json["kind"] = e.kind;
    json["channel"] = e.channel >= 0 ? Json(e.channel) : Json(nullptr);
    json["frame"] = e.frame;
    json["last_frame"] = e.lastFrame;
    json["later_undetectable"] = e.laterUndetectable;
    json["samples"] = e.samples != 0 ? Json(e.samples) : Json(nullptr);
    if (e.kind == "overrun") {
        json["ring_full"] = e.ringFull;
    }
    if (!e.sink.empty()) {
        json["sink"] = e.sink;
    }
    return json;
}

// Where a triggered recording's event lies in the module's acquisition and what of its
// window the file holds; frames are the module's, samples this file's.
Json EventJson(const ModuleMetadata& m) {
    if (!m.event) {
        return nullptr;
    }
    const EventInfo& e = *m.event;
    Json json;
    json["number"] = e.number;
    json["trigger"] =
        Json{{"channel", e.channel}, {"edge", e.rising ? "rising" : "falling"}, {"level", e.level}};
    json["trigger_frame"] = e.triggerFrame;
    // The file begins pre samples before the trigger, so the trigger's index in the file equals
    // pre: with pre = 1000, samples 0 to 999 come before it and sample 1000 is the trigger.
    json["trigger_sample"] = e.pre;
    // Both times below divide by the rate, so a rate of 0 must give null instead.
    const bool timed = m.rate.value > 0;
    // Counted from the module's frame 0, not from the file's start: trigger frame 250000 at 100000
    // frames per second gives 2.5.
    json["trigger_seconds"] =
        timed ? JsonNumber(static_cast<double>(e.triggerFrame) / m.rate.value) : Json(nullptr);
    if (timed && m.startUtc) {
        // The file's start is its first frame's; the trigger comes pre samples later.
        const auto late = std::chrono::duration_cast<SystemClock::duration>(
            std::chrono::duration<double>(static_cast<double>(e.pre) / m.rate.value));
        // With pre = 1000 at 100000 frames per second this is the start plus 0.01 s; the cast
        // drops whatever is finer than the clock's tick.
        json["trigger_utc"] = UtcText(*m.startUtc + late);
    } else {
        json["trigger_utc"] = nullptr;
    }
    json["first_frame"] = e.firstFrame;
    json["pre_samples"] = e.pre;
    json["pre_samples_asked"] = e.preAsked;
    json["pre_short"] = e.preShort.empty() ? Json(nullptr) : Json(e.preShort);
    json["post_samples_asked"] = e.postAsked;
    json["edges"] = e.edges;
    json["last_edge_frame"] = e.lastEdgeFrame;
    json["cut_short"] = e.cutShort;
    return json;
}

} // namespace

// Both arrays get one entry per channel, null where a channel has no name or scale, so that the
// index in the array is the channel number. plan.calibration.channels must have an entry for each
// index below plan.channels.
void AddLabels(Json& json, const ModulePlan& plan) {
    Json names = Json::array();
    Json scales = Json::array();
    for (int c = 0; c < plan.channels; ++c) {
        const ChannelCalibration& channel = plan.calibration.channels[c];
        names.push_back(JsonOptional(channel.name));
        scales.push_back(channel.scale ? ChannelScaleJson(*channel.scale) : Json(nullptr));
    }
    json["channel_names"] = std::move(names);
    // null: the capture has no calibration, and its samples are counts only.
    json["calibration"] = plan.calibration.Scaled() ? std::move(scales) : Json(nullptr);
    json["notes"] = plan.notes.notes;
    json["operator"] = JsonOptional(plan.notes.operatorName);
}

Json KitJson(const KitIdentity& kit) {
    return Json{{"name", kit.name},
                {"version", JsonOptional(kit.version)},
                {"simulated", JsonOptional(kit.simulated)}};
}

// The order of the tests is the precedence: a declared rate wins over the kit's, and "measured" is
// what remains when a positive rate has neither source.
const char* RateSourceKey(const RateInfo& rate) {
    return rate.declared ? "declared" : rate.kit ? "kit" : rate.value > 0 ? "measured" : "unknown";
}

// Combines what holds for the whole module (m) with what differs from file to file (part). It only
// reads both, so it can be called once while the file is incomplete and again when it is finished.
std::string CaptureMetadataJson(const ModuleMetadata& m, const PartDescription& part) {
    const ModulePlan& plan = m.plan;
    Json json;
    json["schema"] = "quelbrin-capture/1";
    json["format"] = part.format;
    json["encoding"] = part.encoding;
    // Derived from the format, so a new format with interleaved samples has to be added here too.
    json["interleaved"] = part.format == "raw" || part.format == "wav";
    json["channels"] = plan.channels;
    json["time_column"] = part.timeColumn;
    json["data"] = part.data;
    json["rate"] = m.rate.value > 0 ? JsonNumber(m.rate.value) : Json(nullptr);
    json["rate_source"] = RateSourceKey(m.rate);
    json["kit_rate"] = JsonNumber(m.rate.kit);
    json["measured_rate"] = JsonNumber(m.rate.measured);
    // The uncertainty belongs to the measured rate and means nothing without one, so it is null
    // then.
    json["rate_uncertainty"] = m.rate.measured ? JsonNumber(m.rate.uncertainty) : Json(nullptr);
    json["rate_deviates"] = m.rate.deviates;
    json["samples_per_channel"] = part.frames;
    json["first_frame"] = part.firstFrame;
    json["part"] = JsonOptional(part.part);
    json["recording_samples_per_channel"] = JsonOptional(part.recordingFrames);
    json["complete"] = part.complete;
    json["tool"] = Json{{"name", "quelbrin"}, {"version", QUELBRIN_TOOL_VERSION}};
    json["library"] = Json{{"version", QUELBRIN_VERSION}};
    json["kit"] = m.kit ? KitJson(*m.kit) : Json(nullptr);
    json["module"] = Json{{"id", DeviceId(plan)}};
    // Added only for a module that has a host; the key is absent otherwise, not null.
    if (!plan.host.empty()) {
        json["module"]["host"] = plan.host;
    }
    json["remote"] = m.remote ? RemoteJson(*m.remote) : Json(nullptr);
    // Needs both clock readings; with either one missing the whole "start" is null.
    if (m.startUtc && m.startMonotonic) {
        Json start{{"utc", UtcText(*m.startUtc)}, {"monotonic", JsonNumber(*m.startMonotonic)}};
        if (m.rate.value > 0) {
            // A later part starts firstFrame frames into the recording: frame 500000 at 100000
            // frames per second puts "part_utc" 5 s after "utc". For a first frame of 0 the two
            // are equal.
            const auto offset = std::chrono::duration_cast<SystemClock::duration>(
                std::chrono::duration<double>(static_cast<double>(part.firstFrame) /
                                              m.rate.value));
            start["part_utc"] = UtcText(*m.startUtc + offset);
        } else {
            start["part_utc"] = nullptr;
        }
        json["start"] = std::move(start);
    } else {
        json["start"] = nullptr;
    }
    // The start and trigger calls: their moments, and how far apart the modules of the
    // recording were started.
    json["start_call"] = MomentJson(m.started);
    json["trigger_call"] = m.triggered ? MomentJson(*m.triggered) : Json(nullptr);
    if (m.group) {
        // Lists the group's names when there are any, otherwise gives its modules value, so the
        // type of "modules" can differ between captures.
        json["group"] = Json{{"modules", m.group->names.empty() ? Json(m.group->modules)
                                                                : Json(m.group->names)},
                             {"start_spread", JsonNumber(m.group->startSpread)},
                             {"trigger_spread", JsonNumber(m.group->triggerSpread)}};
    } else {
        json["group"] = nullptr;
    }
    json["settings"] = Settings(plan);
    json["requested"] = Json{{"samples", JsonOptional(plan.frames)},
                             {"duration", JsonNumber(plan.duration)},
                             {"start_timeout", JsonNumber(plan.startTimeout)},
                             {"module_count", JsonOptional(plan.moduleCount)}};
    json["stop_reason"] = StopReasonKey(m.stop);
    json["error"] = m.error.empty() ? Json(nullptr) : Json(m.error);
    // Bit c of the mask belongs to channel c: a mask of 2 with two channels gives [false, true].
    Json overrun = Json::array();
    for (int c = 0; c < plan.channels; ++c) {
        overrun.push_back(((m.overrun >> c) & 1) != 0);
    }
    json["overrun"] = std::move(overrun);
    json["data_lost"] = !m.losses.empty();
    Json losses = Json::array();
    // Capped so that a capture with very many losses keeps its metadata small; "data_lost" above
    // looks at the full list.
    for (std::size_t i = 0; i < m.losses.size() && i < LISTED_LOSSES; ++i) {
        losses.push_back(LossJson(m.losses[i]));
    }
    json["losses"] = std::move(losses);
    // With 1200 losses, 1000 are listed and 200 reported here. The comparison comes first because
    // the sizes are unsigned and the difference would wrap round for a shorter list.
    json["losses_not_listed"] =
        m.losses.size() > LISTED_LOSSES ? m.losses.size() - LISTED_LOSSES : 0;
    json["event"] = EventJson(m);
    AddLabels(json, plan);
    // JsonText replaces bytes that are not UTF-8, where a plain dump would throw on them.
    return JsonText(json);
}

// The length is passed along, so a NUL inside the text does not end the check early.
bool IsUtf8(const std::string& text) {
    return quelbrin::is_utf8(text.data(), text.size());
}

std::string FileNameText(const std::string& path) {
#ifdef _WIN32
    const auto slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash has no name. The conversion call below fails on a length of 0, so
    // the empty name is returned before it.
    if (name.empty()) {
        return name;
    }
    // Windows converts between code pages by way of UTF-16. Each conversion is called twice, first
    // without a buffer to learn the size, then to fill it; as the length is given explicitly, no
    // terminating zero is counted.
    const int wide = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                                         nullptr, 0);
    std::wstring w(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), &w[0], wide);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr,
                                          nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
#else
    // Without a slash the whole path is the name; "a/b\c" gives "b\c".
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
#endif
}

void WriteTextFile(const std::string& path, const std::string& text) {
    // Cleared so that the message below cannot show an error left by an earlier call.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The tests run left to right and stop at the first failure, so nothing is written to a null
    // stream and no newline follows a short text.
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) ==
                                          text.size() &&
                   std::fputc('\n', file) != EOF;
    // The stream is closed even after a failed write. Its result counts, because buffered bytes
    // may reach the system only now and a full disk may show only here.
    if (file != nullptr && std::fclose(file) != 0) {
        written = false;
    }
    if (!written) {
        throw OutputError("cannot write " + path + ": " +
                          (errno != 0 ? std::strerror(errno) : "write error"));
    }
}

} // namespace quelbrin_tool
