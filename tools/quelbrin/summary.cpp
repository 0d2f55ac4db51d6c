/*
 * Reports one finished acquisition in two forms from the same input: PrintSummary writes lines of
 * text, SummaryJson builds a single object. Both read the first module and the first sink of the
 * outcome, so neither list may be empty and that module's metadata must be present before either
 * is called. They share the wording for the rate's origin through RateSource. A channel without
 * samples or an unknown rate becomes a phrase in the text and null in the JSON.
 */
#include "summary.h"

#include "json.h"
#include "split_option.h"

namespace quelbrin_tool {

// Bit 0 stands for channel 0 and bit 1 for channel 1; the mask drops higher bits. So 2 gives
// "channel 1" and 4 gives "none".
std::string OverrunChannels(uint8_t overrun) {
    switch (overrun & 3) {
    case 1: return "channel 0";
    case 2: return "channel 1";
    case 3: return "channel 0 and channel 1";
    default: return "none";
    }
}

namespace {

// The order is the precedence: declared beats kit, and both beat measured. A positive value with
// neither flag counts as measured, so "unknown" needs both flags unset and no positive value.
const char* RateSource(const RateInfo& rate) {
    return rate.declared ? "declared" : rate.kit ? "kit" : rate.value > 0 ? "measured" : "unknown";
}


} // namespace

void PrintSummary(std::FILE* to, const SummaryInput& in) {
    const ModuleOutcome& m = in.outcome.modules.front();
    const ModuleMetadata& meta = *m.metadata;
    const SinkOutcome& file = in.outcome.sinks.front();
    std::fprintf(to, "module %d: %llu samples per channel written",
                 meta.plan.id, static_cast<unsigned long long>(file.framesWritten));
    // Completes the line begun above, so each branch has to supply the newline. The measured rate
    // is held apart from rate.value and is printed here even when the output line below names a
    // declared one.
    if (meta.rate.measured) {
        std::fprintf(to, ", %s samples/s per channel measured over %.3f s\n",
                     PlainNumber(*meta.rate.measured).c_str(), m.seconds);
    } else {
        std::fprintf(to, "\n");
    }
    // For the two failure reasons the stored error text replaces the general wording of the
    // reason.
    std::fprintf(to, "stopped: %s\n",
                 meta.stop == StopReason::Failed || meta.stop == StopReason::OutputFailed
                     ? meta.error.c_str()
                     : StopReasonText(meta.stop));
    for (int c = 0; c < meta.plan.channels; ++c) {
        const auto& s = in.statistics.channel[c];
        // Without samples, min is still 65535 and max 0, their starting values, which would read
        // as a real but reversed range.
        if (s.count == 0) {
            std::fprintf(to, "channel %d: no samples\n", c);
        } else {
            std::fprintf(to, "channel %d: min %u, max %u, mean %.2f\n", c,
                         static_cast<unsigned>(s.min), static_cast<unsigned>(s.max), s.Mean());
        }
    }
    std::fprintf(to, "overruns: %s\n", OverrunChannels(meta.overrun).c_str());
    for (const auto& e : meta.losses) {
        if (e.kind == "short_of_count") {
            // Dereferences moduleCount, so a loss of this kind may be recorded only when the plan
            // has a module count.
            std::fprintf(to, "missing: %llu of the %llu samples per channel the module "
                             "counted\n",
                         static_cast<unsigned long long>(e.samples),
                         static_cast<unsigned long long>(*meta.plan.moduleCount));
            break;
        }
        if (e.kind == "backlog") {
            std::fprintf(to, "dropped: %llu samples per channel from sample %llu, writing fell "
                             "behind\n",
                         static_cast<unsigned long long>(e.samples),
                         static_cast<unsigned long long>(e.frame));
        }
    }
    for (int c = 0; c < meta.plan.channels; ++c) {
        if (m.trimmed[c] != 0) {
            std::fprintf(to,
                         "not written: the last %llu samples of channel %d, which had no "
                         "partner on the other channel\n",
                         static_cast<unsigned long long>(m.trimmed[c]), c);
        }
    }
    std::string rate = meta.rate.value > 0 ? PlainNumber(meta.rate.value) + " samples/s " +
                                                 RateSource(meta.rate)
                                           : std::string("rate unknown");
    std::fprintf(to, "output: %s (%s, %d channel%s, %s)\n", file.name.c_str(), in.format,
                 meta.plan.channels, meta.plan.channels == 1 ? "" : "s", rate.c_str());
    for (const auto& note : file.notes) {
        std::fprintf(to, "note: %s\n", note.c_str());
    }
}

std::string SummaryJson(const SummaryInput& in) {
    const ModuleOutcome& m = in.outcome.modules.front();
    const ModuleMetadata& meta = *m.metadata;
    const SinkOutcome& file = in.outcome.sinks.front();
    JsonWriter json;
    // The written count comes from the sink and the taken count from the module's metadata, so the
    // two can differ.
    json.BeginObject()
        .Key("id").Integer(meta.plan.id)
        .Key("channels").Integer(meta.plan.channels)
        .Key("samples_per_channel").Integer(static_cast<long long>(file.framesWritten))
        .Key("samples_taken").Integer(static_cast<long long>(meta.frames))
        .Key("seconds").Number(m.seconds)
        .Key("effective_rate").Number(m.effectiveRate)
        .Key("stop").String(StopReasonKey(meta.stop));
    // The module's error comes first; the sink's is used only when the module has none. With
    // neither, the key is left out rather than set to null, so a reader must test for it.
    if (!meta.error.empty()) {
        json.Key("error").String(meta.error);
    } else if (file.failed) {
        json.Key("error").String(file.error);
    }
    json.Key("statistics").BeginArray();
    for (int c = 0; c < meta.plan.channels; ++c) {
        const auto& s = in.statistics.channel[c];
        json.BeginObject().Key("channel").Integer(c);
        // A channel without samples still gets its entry, which keeps the array position equal to
        // the channel number.
        if (s.count == 0) {
            json.Key("min").Null().Key("max").Null().Key("mean").Null();
        } else {
            json.Key("min").Integer(s.min).Key("max").Integer(s.max).Key("mean").Number(s.Mean());
        }
        json.EndObject();
    }
    json.EndArray();
    json.Key("overrun").BeginArray();
    for (int c = 0; c < meta.plan.channels; ++c) {
        // Bit c becomes entry c: an overrun of 2 with two channels gives false, true.
        json.Bool(((meta.overrun >> c) & 1) != 0);
    }
    json.EndArray();
    // The key is written once and exactly one of the two branches supplies its value.
    json.Key("module_count");
    if (meta.plan.moduleCount) {
        json.Integer(static_cast<long long>(*meta.plan.moduleCount));
    } else {
        json.Null();
    }
    json.Key("data_lost").Bool(in.outcome.DataLost());
    // Counts the loss entries, not the samples lost in them.
    json.Key("losses").Integer(static_cast<long long>(meta.losses.size()));
    json.Key("not_written").BeginArray();
    for (int c = 0; c < meta.plan.channels; ++c) {
        json.Integer(static_cast<long long>(m.trimmed[c]));
    }
    json.EndArray();
    json.Key("output").String(file.name)
        .Key("format").String(in.format);
    json.Key("rate");
    // Uses the same test as the text summary, so a rate of zero is written as null and not as a
    // number.
    if (meta.rate.value > 0) {
        json.Number(meta.rate.value);
    } else {
        json.Null();
    }
    json.Key("rate_source").String(RateSource(meta.rate));
    json.Key("notes").BeginArray();
    for (const auto& note : file.notes) {
        json.String(note);
    }
    json.EndArray().EndObject();
    return json.Text();
}

} // namespace quelbrin_tool
