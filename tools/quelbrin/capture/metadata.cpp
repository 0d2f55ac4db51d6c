#include "metadata.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "errors.h"
#include "json_text.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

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
    json["channel_mode"] = plan.channels == 1 ? 1 : 0;
    return json;
}

Json MomentJson(const Moment& m) {
    return Json{{"utc", UtcText(m.utc)}, {"monotonic", JsonNumber(m.monotonic)}};
}

Json LossJson(const LossEvent& e) {
    Json json;
    json["kind"] = e.kind;
    json["channel"] = e.channel >= 0 ? Json(e.channel) : Json(nullptr);
    json["frame"] = e.frame;
    json["samples"] = e.samples != 0 ? Json(e.samples) : Json(nullptr);
    if (e.kind == "overrun") {
        json["ring_full"] = e.ringFull;
    }
    if (!e.sink.empty()) {
        json["sink"] = e.sink;
    }
    return json;
}

} // namespace

const char* RateSourceKey(const RateInfo& rate) {
    return rate.declared ? "declared" : rate.kit ? "kit" : rate.value > 0 ? "measured" : "unknown";
}

std::string CaptureMetadataJson(const ModuleMetadata& m, const PartDescription& part) {
    const ModulePlan& plan = m.plan;
    Json json;
    json["schema"] = "quelbrin-capture/1";
    json["format"] = part.format;
    json["encoding"] = part.encoding;
    json["interleaved"] = part.format == "raw" || part.format == "wav";
    json["channels"] = plan.channels;
    json["time_column"] = part.timeColumn;
    json["data"] = part.data;
    json["rate"] = m.rate.value > 0 ? JsonNumber(m.rate.value) : Json(nullptr);
    json["rate_source"] = RateSourceKey(m.rate);
    json["kit_rate"] = JsonNumber(m.rate.kit);
    json["measured_rate"] = JsonNumber(m.rate.measured);
    json["rate_uncertainty"] = m.rate.measured ? JsonNumber(m.rate.uncertainty) : Json(nullptr);
    json["rate_deviates"] = m.rate.deviates;
    json["samples_per_channel"] = part.frames;
    json["first_frame"] = part.firstFrame;
    json["part"] = JsonOptional(part.part);
    json["recording_samples_per_channel"] = JsonOptional(part.recordingFrames);
    json["complete"] = part.complete;
    json["tool"] = Json{{"name", "quelbrin"}, {"version", QUELBRIN_TOOL_VERSION}};
    json["library"] = Json{{"version", QUELBRIN_VERSION}};
    json["module"] = Json{{"id", plan.id}};
    if (m.startUtc && m.startMonotonic) {
        Json start{{"utc", UtcText(*m.startUtc)}, {"monotonic", JsonNumber(*m.startMonotonic)}};
        if (m.rate.value > 0) {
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
        json["group"] = Json{{"modules", m.group->modules},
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
    Json overrun = Json::array();
    for (int c = 0; c < plan.channels; ++c) {
        overrun.push_back(((m.overrun >> c) & 1) != 0);
    }
    json["overrun"] = std::move(overrun);
    json["data_lost"] = !m.losses.empty();
    Json losses = Json::array();
    for (std::size_t i = 0; i < m.losses.size() && i < LISTED_LOSSES; ++i) {
        losses.push_back(LossJson(m.losses[i]));
    }
    json["losses"] = std::move(losses);
    json["losses_not_listed"] =
        m.losses.size() > LISTED_LOSSES ? m.losses.size() - LISTED_LOSSES : 0;
    return JsonText(json);
}

void WriteTextFile(const std::string& path, const std::string& text) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) ==
                                          text.size() &&
                   std::fputc('\n', file) != EOF;
    if (file != nullptr && std::fclose(file) != 0) {
        written = false;
    }
    if (!written) {
        throw OutputError("cannot write " + path + ": " +
                          (errno != 0 ? std::strerror(errno) : "write error"));
    }
}

} // namespace quelbrin_tool
