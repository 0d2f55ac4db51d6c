/*
 * Builds the JSON description of one part of a module's recording, and writes text to a file.
 * CaptureMetadataJson reads the module's record and the part's description and appends to one
 * local JsonWriter; the small helpers add to that same writer, so the order of calls is the order
 * of keys in the output. Unset optional values become null under their key, and only a loss's
 * ring_full and sink are left out when they do not apply. CaptureMetadataJson returns the text and
 * touches no file; WriteTextFile does the writing and reports failure by throwing.
 */
#include "metadata.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "errors.h"
#include "json.h"
#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

// An empty value is written as null, so the key is present either way.
void OptionalInteger(JsonWriter& json, const char* key, const std::optional<uint64_t>& v) {
    json.Key(key);
    if (v) {
        json.Integer(static_cast<long long>(*v));
    } else {
        json.Null();
    }
}

void OptionalNumber(JsonWriter& json, const char* key, const std::optional<double>& v) {
    json.Key(key);
    if (v) {
        json.Number(*v);
    } else {
        json.Null();
    }
}

// Writes the whole settings object, from its key to its end, and so must be called inside an open
// object. A null clock, threshold or input_types means the plan held no such setting, not that it
// was zero.
void Settings(JsonWriter& json, const ModulePlan& plan) {
    const auto& s = plan.settings;
    json.Key("settings").BeginObject().Key("clock");
    if (s.clock) {
        json.BeginObject()
            .Key("type").Integer(s.clock->type)
            .Key("value").Integer(s.clock->value)
            .Key("param").Integer(s.clock->param)
            .EndObject();
    } else {
        json.Null();
    }
    json.Key("threshold");
    if (s.threshold) {
        json.BeginObject()
            .Key("level").Integer(s.threshold->level)
            .Key("band").Integer(s.threshold->band)
            .EndObject();
    } else {
        json.Null();
    }
    json.Key("input_types");
    if (s.inputTypes) {
        json.BeginArray().Integer(s.inputTypes->type1).Integer(s.inputTypes->type2).EndArray();
    } else {
        json.Null();
    }
    // channel_mode is 1 for a single channel and 0 for any other count.
    json.Key("option").Integer(plan.option)
        .Key("trigger").Bool(plan.trigger)
        .Key("count_sel").Integer(plan.countSel)
        .Key("count1").Integer(plan.count1)
        .Key("count2").Integer(plan.count2)
        .Key("channel_mode").Integer(plan.channels == 1 ? 1 : 0)
        .EndObject();
}

} // namespace

std::string UtcText(SystemClock::time_point time) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    long long fraction = micros % 1000000;
    // -1500000 microseconds split into -1 and -500000; the borrow turns them into -2 and 500000,
    // so the printed fraction is not negative.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, fraction);
    return text;
}

// The first source that applies wins: a declared rate hides the kit's, and a kit rate hides a
// measurement. With neither, any positive value counts as measured.
const char* RateSourceKey(const RateInfo& rate) {
    return rate.declared ? "declared" : rate.kit ? "kit" : rate.value > 0 ? "measured" : "unknown";
}

std::string CaptureMetadataJson(const ModuleMetadata& m, const PartDescription& part) {
    const ModulePlan& plan = m.plan;
    JsonWriter json;
    json.BeginObject()
        .Key("schema").String("quelbrin-capture/1")
        .Key("format").String(part.format)
        .Key("encoding").String(part.encoding)
        .Key("interleaved").Bool(part.format == "raw" || part.format == "wav")
        .Key("channels").Integer(plan.channels)
        .Key("time_column").Bool(part.timeColumn)
        .Key("data").String(part.data);
    json.Key("rate");
    // Zero or less stands for an unknown rate, here and for part_utc below.
    if (m.rate.value > 0) {
        json.Number(m.rate.value);
    } else {
        json.Null();
    }
    json.Key("rate_source").String(RateSourceKey(m.rate));
    OptionalNumber(json, "kit_rate", m.rate.kit);
    OptionalNumber(json, "measured_rate", m.rate.measured);
    json.Key("rate_uncertainty");
    // Without a measurement the uncertainty describes nothing, so it becomes null rather than a
    // number.
    if (m.rate.measured) {
        json.Number(m.rate.uncertainty);
    } else {
        json.Null();
    }
    json.Key("rate_deviates").Bool(m.rate.deviates);
    json.Key("samples_per_channel").Integer(static_cast<long long>(part.frames))
        .Key("first_frame").Integer(static_cast<long long>(part.firstFrame));
    json.Key("part");
    if (part.part) {
        json.Integer(*part.part);
    } else {
        json.Null();
    }
    OptionalInteger(json, "recording_samples_per_channel", part.recordingFrames);
    json.Key("complete").Bool(part.complete);
    json.Key("tool").BeginObject()
        .Key("name").String("quelbrin")
        .Key("version").String(QUELBRIN_TOOL_VERSION)
        .EndObject();
    json.Key("library").BeginObject().Key("version").String(QUELBRIN_VERSION).EndObject();
    json.Key("module").BeginObject().Key("id").Integer(plan.id).EndObject();
    json.Key("start");
    // Both moments are needed for this object; start_call further down is written in any case.
    if (m.startUtc && m.startMonotonic) {
        json.BeginObject()
            .Key("utc").String(UtcText(*m.startUtc))
            .Key("monotonic").Number(*m.startMonotonic);
        json.Key("part_utc");
        if (m.rate.value > 0) {
            // The part begins firstFrame / rate seconds after the start: frame 500000 at 1000000
            // per second gives 0.5 s. The cast is explicit because fractional seconds do not
            // convert to the clock's integer ticks on their own; the test above keeps the divisor
            // from being zero.
            const auto offset = std::chrono::duration_cast<SystemClock::duration>(
                std::chrono::duration<double>(static_cast<double>(part.firstFrame) /
                                              m.rate.value));
            json.String(UtcText(*m.startUtc + offset));
        } else {
            json.Null();
        }
        json.EndObject();
    } else {
        json.Null();
    }
    // The start and trigger calls: their moments, and how far apart the modules of the
    // recording were started.
    json.Key("start_call").BeginObject()
        .Key("utc").String(UtcText(m.started.utc))
        .Key("monotonic").Number(m.started.monotonic)
        .EndObject();
    json.Key("trigger_call");
    if (m.triggered) {
        json.BeginObject()
            .Key("utc").String(UtcText(m.triggered->utc))
            .Key("monotonic").Number(m.triggered->monotonic)
            .EndObject();
    } else {
        json.Null();
    }
    json.Key("group");
    if (m.group) {
        json.BeginObject().Key("modules").BeginArray();
        for (const int id : m.group->modules) {
            json.Integer(id);
        }
        json.EndArray().Key("start_spread").Number(m.group->startSpread);
        json.Key("trigger_spread");
        if (m.group->triggerSpread) {
            json.Number(*m.group->triggerSpread);
        } else {
            json.Null();
        }
        json.EndObject();
    } else {
        json.Null();
    }
    Settings(json, plan);
    json.Key("requested").BeginObject();
    OptionalInteger(json, "samples", plan.frames);
    OptionalNumber(json, "duration", plan.duration);
    OptionalNumber(json, "start_timeout", plan.startTimeout);
    OptionalInteger(json, "module_count", plan.moduleCount);
    json.EndObject();
    json.Key("stop_reason").String(StopReasonKey(m.stop));
    json.Key("error");
    if (m.error.empty()) {
        json.Null();
    } else {
        json.String(m.error);
    }
    json.Key("overrun").BeginArray();
    for (int c = 0; c < plan.channels; ++c) {
        // Bit c of overrun belongs to channel c: with two channels, the value 2 gives
        // [false,true].
        json.Bool(((m.overrun >> c) & 1) != 0);
    }
    json.EndArray();
    // Taken from the full list, so the cap on listed entries does not affect it.
    json.Key("data_lost").Bool(!m.losses.empty());
    json.Key("losses").BeginArray();
    for (std::size_t i = 0; i < m.losses.size() && i < LISTED_LOSSES; ++i) {
        const auto& e = m.losses[i];
        json.BeginObject().Key("kind").String(e.kind).Key("channel");
        // A negative channel is written as null, as is a sample count of zero below.
        if (e.channel >= 0) {
            json.Integer(e.channel);
        } else {
            json.Null();
        }
        json.Key("frame").Integer(static_cast<long long>(e.frame));
        json.Key("samples");
        if (e.samples != 0) {
            json.Integer(static_cast<long long>(e.samples));
        } else {
            json.Null();
        }
        if (e.kind == "overrun") {
            json.Key("ring_full").Bool(e.ringFull);
        }
        if (!e.sink.empty()) {
            json.Key("sink").String(e.sink);
        }
        json.EndObject();
    }
    json.EndArray();
    // The sizes are compared first because the subtraction is unsigned and would wrap below zero;
    // three losses above the cap give 3.
    json.Key("losses_not_listed")
        .Integer(static_cast<long long>(m.losses.size() > LISTED_LOSSES
                                            ? m.losses.size() - LISTED_LOSSES
                                            : 0));
    json.EndObject();
    return json.Text();
}

void WriteTextFile(const std::string& path, const std::string& text) {
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The chain stops at the first failure, so nothing is written through a null file.
    bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) ==
                                          text.size() &&
                   std::fputc('\n', file) != EOF;
    // The close counts as part of the write: buffered bytes may go out only now, so a full disk
    // can first show up here. It also runs after a failed write, so the file is not left open.
    if (file != nullptr && std::fclose(file) != 0) {
        written = false;
    }
    if (!written) {
        throw OutputError("cannot write " + path + ": " +
                          (errno != 0 ? std::strerror(errno) : "write error"));
    }
}

} // namespace quelbrin_tool
