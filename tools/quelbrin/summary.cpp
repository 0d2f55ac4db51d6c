#include "summary.h"

#include "json.h"

namespace quelbrin_tool {

std::string OverrunChannels(uint8_t overrun) {
    switch (overrun & 3) {
    case 1: return "channel 0";
    case 2: return "channel 1";
    case 3: return "channel 0 and channel 1";
    default: return "none";
    }
}

void PrintSummary(std::FILE* to, const AcquisitionResult& r, const OutputDescription& output) {
    std::fprintf(to, "module %d: %llu samples per channel in %.3f s (%.1f samples/s per channel)\n",
                 r.id, static_cast<unsigned long long>(r.frames), r.seconds, r.EffectiveRate());
    std::fprintf(to, "stopped: %s\n",
                 r.stop == StopReason::Failed ? r.error.c_str() : StopReasonText(r.stop));
    for (int c = 0; c < r.channels; ++c) {
        const auto& s = r.statistics[c];
        if (s.count == 0) {
            std::fprintf(to, "channel %d: no samples\n", c);
        } else {
            std::fprintf(to, "channel %d: min %u, max %u, mean %.2f\n", c,
                         static_cast<unsigned>(s.min), static_cast<unsigned>(s.max), s.Mean());
        }
    }
    std::fprintf(to, "overruns: %s\n", OverrunChannels(r.overrun).c_str());
    if (r.ShortOfCount()) {
        std::fprintf(to, "missing: %llu of the %llu samples per channel the module counted\n",
                     static_cast<unsigned long long>(*r.moduleCount - r.frames),
                     static_cast<unsigned long long>(*r.moduleCount));
    }
    for (int c = 0; c < r.channels; ++c) {
        if (r.trimmed[c] != 0) {
            std::fprintf(to,
                         "not written: the last %llu samples of channel %d, which had no "
                         "partner on the other channel\n",
                         static_cast<unsigned long long>(r.trimmed[c]), c);
        }
    }
    if (r.unwritten != 0) {
        std::fprintf(to, "not written: %llu samples per channel taken after the output failed\n",
                     static_cast<unsigned long long>(r.unwritten));
    }
    std::fprintf(to, "output: %s (%s, %d channel%s, %.10g samples/s recorded)\n",
                 output.name.c_str(), FormatName(output.format), r.channels,
                 r.channels == 1 ? "" : "s", output.rate);
    for (const auto& note : r.notes) {
        std::fprintf(to, "note: %s\n", note.c_str());
    }
}

std::string SummaryJson(const AcquisitionResult& r, const OutputDescription& output) {
    JsonWriter json;
    json.BeginObject()
        .Key("id").Integer(r.id)
        .Key("channels").Integer(r.channels)
        .Key("samples_per_channel").Integer(static_cast<long long>(r.frames))
        .Key("seconds").Number(r.seconds)
        .Key("effective_rate").Number(r.EffectiveRate())
        .Key("stop").String(StopReasonKey(r.stop));
    if (r.stop == StopReason::Failed) {
        json.Key("error").String(r.error);
    }
    json.Key("statistics").BeginArray();
    for (int c = 0; c < r.channels; ++c) {
        const auto& s = r.statistics[c];
        json.BeginObject().Key("channel").Integer(c);
        if (s.count == 0) {
            json.Key("min").Null().Key("max").Null().Key("mean").Null();
        } else {
            json.Key("min").Integer(s.min).Key("max").Integer(s.max).Key("mean").Number(s.Mean());
        }
        json.EndObject();
    }
    json.EndArray();
    json.Key("overrun").BeginArray();
    for (int c = 0; c < r.channels; ++c) {
        json.Bool(((r.overrun >> c) & 1) != 0);
    }
    json.EndArray();
    json.Key("module_count");
    if (r.moduleCount) {
        json.Integer(static_cast<long long>(*r.moduleCount));
    } else {
        json.Null();
    }
    json.Key("data_lost").Bool(r.DataLost());
    json.Key("not_written").BeginArray();
    for (int c = 0; c < r.channels; ++c) {
        json.Integer(static_cast<long long>(r.trimmed[c]));
    }
    json.EndArray();
    json.Key("not_written_after_failure").Integer(static_cast<long long>(r.unwritten));
    json.Key("output").String(output.name)
        .Key("format").String(FormatName(output.format))
        .Key("rate").Number(output.rate);
    json.Key("notes").BeginArray();
    for (const auto& note : r.notes) {
        json.String(note);
    }
    json.EndArray().EndObject();
    return json.Text();
}

} // namespace quelbrin_tool
