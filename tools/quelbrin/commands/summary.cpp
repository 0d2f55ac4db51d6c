/*
 * Turns a finished recording into its closing report, as lines of text or as one JSON document.
 * PrintSummary and SummaryJson walk the modules alike: for each they look up the file sink that
 * holds it, its statistics and its event sink, and hand these to PrintModule or ModuleJson. With
 * one module that account is the whole report; with several, the written samples are added up and
 * the totals and start spread follow. The recording itself is only read: the sink outcome fitted
 * to a module is a copy.
 */
#include "summary.h"

#include <algorithm>
#include <optional>

#include "json_text.h"
#include "kit_control.h"
#include "metadata.h"
#include "split_option.h"
#include "triggered.h"

namespace quelbrin_tool {

// Bit 0 stands for channel 0 and bit 1 for channel 1; the mask drops higher bits, so 2 gives
// "channel 1", 3 names both and 4 gives "none".
std::string OverrunChannels(uint8_t overrun) {
    switch (overrun & 3) {
    case 1: return "channel 0";
    case 2: return "channel 1";
    case 3: return "channel 0 and channel 1";
    default: return "none";
    }
}

namespace {

// Gives the first sink whose module number matches, still owned elsewhere. Null tells PrintModule
// to leave the event lines out and ModuleJson to write "events" as null.
const EventSink* EventsOf(const SummaryInput& in, int module) {
    for (const EventSink* sink : in.events) {
        if (sink->Module() == module) {
            return sink;
        }
    }
    return nullptr;
}

// The file sink that holds a module, as that module's own: its frames only.
SinkOutcome SinkOf(const RecordingOutcome& outcome, int module) {
    // One file may hold several modules. With moduleFrames of {3: 500} and {4: 480}, asking for
    // module 4 gives a copy of that sink with framesWritten 480; its name, error and notes stay
    // those of the whole file.
    for (const auto& sink : outcome.sinks) {
        for (const auto& [id, frames] : sink.moduleFrames) {
            if (id == module) {
                SinkOutcome own = sink;
                own.framesWritten = frames;
                return own;
            }
        }
    }
    // No sink lists the module: the first one stands in with its framesWritten as it is, or an
    // empty outcome when there are no sinks, so callers need no check.
    return outcome.sinks.empty() ? SinkOutcome{} : outcome.sinks.front();
}

// Takes seconds: 0.00125 becomes "1.250 ms".
std::string Milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
    return text;
}

// A linear scale's minimum, maximum and mean of the channel's values (a gain below 0
// turns the counts' minimum into the values' maximum); nullopt for a channel without a
// scale, or with a table, whose mean and extremes the counts' ones do not give.
struct ValueFigures {
    double min = 0;
    double max = 0;
    double mean = 0;
};

// Channel needs only count, min, max and Mean(). The count is tested because a channel without
// samples has no extremes to convert.
template <typename Channel>
std::optional<ValueFigures> Values(const ChannelCalibration& calibration, const Channel& s) {
    if (!calibration.scale || !calibration.scale->table.empty() || s.count == 0) {
        return std::nullopt;
    }
    // With a scale of value = 10 - 2 * count and counts from 1 to 4, a is 8 and b is 2, so they
    // are sorted into min 2 and max 8. The mean needs no sorting: on a straight line the value of
    // the mean count is the mean of the values.
    const ChannelScale& scale = *calibration.scale;
    const double a = scale.Value(s.min);
    const double b = scale.Value(s.max);
    return ValueFigures{std::min(a, b), std::max(a, b), scale.Value(s.Mean())};
}

// Writes one module's account. m.metadata must be set, as it is read without a check; file must
// already be fitted to this module by SinkOf, or the written count would be the whole file's.
void PrintModule(std::FILE* to, const ModuleOutcome& m, const SinkOutcome& file,
                 const StatisticsSink::Module& statistics, const char* format,
                 const EventSink* events) {
    const ModuleMetadata& meta = *m.metadata;
    const auto& in = statistics;
    std::fprintf(to, "module %s: %llu samples per channel written",
                 ModuleName(meta.plan).c_str(), static_cast<unsigned long long>(file.framesWritten));
    if (meta.rate.measured) {
        std::fprintf(to, ", %s samples/s per channel measured over %.3f s\n",
                     PlainNumber(*meta.rate.measured).c_str(), m.seconds);
    } else {
        std::fprintf(to, "\n");
    }
    // After a failure the recorded error says more than the general text of the stop reason, so it
    // is printed in its place.
    std::fprintf(to, "stopped: %s\n",
                 meta.stop == StopReason::Failed || meta.stop == StopReason::OutputFailed
                     ? meta.error.c_str()
                     : StopReasonText(meta.stop));
    for (int c = 0; c < meta.plan.channels; ++c) {
        const auto& s = in.channel[c];
        const ChannelCalibration& calibration = meta.plan.calibration.channels[c];
        const std::string name = calibration.name ? " (" + *calibration.name + ")" : "";
        // Skips the figures, which mean nothing without samples, but still names the channel so
        // that each one has its line.
        if (s.count == 0) {
            std::fprintf(to, "channel %d%s: no samples\n", c, name.c_str());
            continue;
        }
        std::fprintf(to, "channel %d%s: min %u, max %u, mean %.2f", c, name.c_str(),
                     static_cast<unsigned>(s.min), static_cast<unsigned>(s.max), s.Mean());
        if (const auto v = Values(calibration, s)) {
            const char* unit = calibration.scale->unit.c_str();
            std::fprintf(to, "; in %s: min %.6g, max %.6g, mean %.6g", unit, v->min, v->max,
                         v->mean);
        }
        std::fprintf(to, "\n");
    }
    std::fprintf(to, "overruns: %s\n", OverrunChannels(meta.overrun).c_str());
    // Each loss is told by its kind; a kind not named here prints nothing, though ModuleJson still
    // counts it in "losses".
    for (const auto& e : meta.losses) {
        // A loss of this kind must come with moduleCount set, since it is dereferenced here. The
        // break ends the list: losses after this one are not printed.
        if (e.kind == "short_of_count") {
            std::fprintf(to, "missing: %llu of the %llu samples per channel the module "
                             "counted\n",
                         static_cast<unsigned long long>(e.samples),
                         static_cast<unsigned long long>(*meta.plan.moduleCount));
            break;
        }
        // The place of the gap is known only as a range, so both its ends are printed.
        if (e.kind == "overrun") {
            std::fprintf(to, "overrun: channel %d's first gap lies just before a sample from "
                             "%llu to %llu; later gaps on it cannot be seen until the next "
                             "start\n",
                         e.channel, static_cast<unsigned long long>(e.frame),
                         static_cast<unsigned long long>(e.lastFrame));
        }
        if (e.kind == "backlog") {
            std::fprintf(to, "dropped: %llu samples per channel from sample %llu, writing fell "
                             "behind\n",
                         static_cast<unsigned long long>(e.samples),
                         static_cast<unsigned long long>(e.frame));
        }
    }
    for (int c = 0; c < meta.plan.channels; ++c) {
        // trimmed is counted per channel, so a channel with nothing cut off gets no line.
        if (m.trimmed[c] != 0) {
            std::fprintf(to,
                         "not written: the last %llu samples of channel %d, which had no "
                         "partner on the other channel\n",
                         static_cast<unsigned long long>(m.trimmed[c]), c);
        }
    }
    // A value of 0 or below stands for an unknown rate; PrintEvents, given the same value, then
    // leaves out the times in seconds.
    std::string rate = meta.rate.value > 0 ? PlainNumber(meta.rate.value) + " samples/s " +
                                                 RateSourceKey(meta.rate)
                                           : std::string("rate unknown");
    std::fprintf(to, "output: %s (%s, %d channel%s, %s)\n", file.name.c_str(), format,
                 meta.plan.channels, meta.plan.channels == 1 ? "" : "s", rate.c_str());
    if (meta.kit) {
        std::fprintf(to, "kit: %s\n", KitText(*meta.kit).c_str());
    }
    if (events != nullptr) {
        PrintEvents(to, *events, meta.rate.value);
    }
    for (const auto& note : file.notes) {
        std::fprintf(to, "note: %s\n", note.c_str());
    }
}

// Builds the same account as PrintModule for programs. Apart from "host", "error" and the start
// and trigger times, the keys are present in each module's object, with null where there is no
// figure. m.metadata must be set here too.
Json ModuleJson(const RecordingOutcome& outcome, const ModuleOutcome& m, const SinkOutcome& file,
                const StatisticsSink::Module& statistics, const char* format,
                const EventSink* events) {
    const ModuleMetadata& meta = *m.metadata;
    const auto& in = statistics;
    Json json;
    json["id"] = DeviceId(meta.plan);
    if (!meta.plan.host.empty()) {
        json["host"] = meta.plan.host;
    }
    json["channels"] = meta.plan.channels;
    json["samples_per_channel"] = file.framesWritten;
    json["samples_taken"] = meta.frames;
    json["seconds"] = JsonNumber(m.seconds);
    json["effective_rate"] = JsonNumber(m.effectiveRate);
    json["stop"] = StopReasonKey(meta.stop);
    // The module's own error goes first; the file's error is used only when the module has none
    // and the file failed.
    if (!meta.error.empty()) {
        json["error"] = meta.error;
    } else if (file.failed) {
        json["error"] = file.error;
    }
    Json channels = Json::array();
    for (int c = 0; c < meta.plan.channels; ++c) {
        const auto& s = in.channel[c];
        Json channel{{"channel", c}};
        // Null rather than 0, which would read as a measured count.
        if (s.count == 0) {
            channel["min"] = nullptr;
            channel["max"] = nullptr;
            channel["mean"] = nullptr;
        } else {
            channel["min"] = s.min;
            channel["max"] = s.max;
            channel["mean"] = JsonNumber(s.Mean());
        }
        const ChannelCalibration& calibration = meta.plan.calibration.channels[c];
        channel["name"] = JsonOptional(calibration.name);
        // The unit is given even where the three values below are null, as for a scale with a
        // table or a channel without samples.
        channel["unit"] = calibration.scale ? Json(calibration.scale->unit) : Json(nullptr);
        const auto v = Values(calibration, s);
        channel["value_min"] = v ? JsonNumber(v->min) : Json(nullptr);
        channel["value_max"] = v ? JsonNumber(v->max) : Json(nullptr);
        channel["value_mean"] = v ? JsonNumber(v->mean) : Json(nullptr);
        channels.push_back(std::move(channel));
    }
    json["statistics"] = std::move(channels);
    Json overrun = Json::array();
    Json notWritten = Json::array();
    // Both arrays are indexed by channel: with two channels an overrun of 2 gives [false, true].
    for (int c = 0; c < meta.plan.channels; ++c) {
        overrun.push_back(((meta.overrun >> c) & 1) != 0);
        notWritten.push_back(m.trimmed[c]);
    }
    json["overrun"] = std::move(overrun);
    json["module_count"] = JsonOptional(meta.plan.moduleCount);
    // A lone module answers for the whole recording. Among several, each reports only its own
    // losses, and the "total" object carries the recording's answer.
    json["data_lost"] = outcome.modules.size() == 1 ? outcome.DataLost() : !meta.losses.empty();
    json["losses"] = meta.losses.size();
    json["not_written"] = std::move(notWritten);
    json["output"] = file.name;
    json["kit"] = meta.kit ? KitJson(*meta.kit) : Json(nullptr);
    json["format"] = format;
    json["rate"] = meta.rate.value > 0 ? JsonNumber(meta.rate.value) : Json(nullptr);
    json["rate_source"] = RateSourceKey(meta.rate);
    json["notes"] = file.notes;
    json["events"] = events != nullptr ? EventsJson(*events, meta.rate.value) : Json(nullptr);
    // Start and trigger times serve to compare modules, so a single module's object goes without
    // them.
    if (outcome.modules.size() > 1) {
        json["start_utc"] = UtcText(meta.started.utc);
        json["start_monotonic"] = JsonNumber(meta.started.monotonic);
        if (meta.triggered) {
            json["trigger_utc"] = UtcText(meta.triggered->utc);
            json["trigger_monotonic"] = JsonNumber(meta.triggered->monotonic);
        }
    }
    return json;
}

// A recording without a group has no starts to compare and counts as 0 apart.
double Spread(const std::shared_ptr<const GroupStart>& group) {
    return group ? group->startSpread : 0.0;
}

} // namespace

// A single module returns early, without the start line and the totals. r.modules must not be
// empty for the several-module path to say anything useful, and each module's metadata must be
// set.
void PrintSummary(std::FILE* to, const SummaryInput& in) {
    const RecordingOutcome& r = in.outcome;
    if (r.modules.size() == 1) {
        const ModuleOutcome& m = r.modules.front();
        PrintModule(to, m, SinkOf(r, m.metadata->plan.id), in.statistics.Of(m.metadata->plan.id),
                    in.format, EventsOf(in, m.metadata->plan.id));
        return;
    }
    uint64_t total = 0;
    for (const auto& m : r.modules) {
        const int id = m.metadata->plan.id;
        const SinkOutcome file = SinkOf(r, id);
        PrintModule(to, m, file, in.statistics.Of(id), in.format, EventsOf(in, id));
        std::fprintf(to, "started: %s\n\n", UtcText(m.metadata->started.utc).c_str());
        // Adds up frames across modules: two modules with 500 and 480 written give 980.
        total += file.framesWritten;
    }
    std::fprintf(to, "total: %zu modules, %llu samples per channel written, %s\n",
                 r.modules.size(), static_cast<unsigned long long>(total),
                 r.DataLost() ? "samples were lost" : "nothing lost");
    std::fprintf(to, "start: all started within %s", Milliseconds(Spread(r.group)).c_str());
    // The trigger spread is optional even within a group, so the phrase is added only when there
    // is one.
    if (r.group && r.group->triggerSpread) {
        std::fprintf(to, ", triggered within %s", Milliseconds(*r.group->triggerSpread).c_str());
    }
    std::fprintf(to, "\n");
}

// Follows the same two paths as PrintSummary: a lone module's object stands at the top level,
// while several go into "modules" beside "total". A program reading this has to expect both
// shapes.
std::string SummaryJson(const SummaryInput& in) {
    const RecordingOutcome& r = in.outcome;
    if (r.modules.size() == 1) {
        const ModuleOutcome& m = r.modules.front();
        const int id = m.metadata->plan.id;
        return JsonText(
            ModuleJson(r, m, SinkOf(r, id), in.statistics.Of(id), in.format, EventsOf(in, id)));
    }
    uint64_t total = 0;
    Json modules = Json::array();
    for (const auto& m : r.modules) {
        const int id = m.metadata->plan.id;
        const SinkOutcome file = SinkOf(r, id);
        modules.push_back(
            ModuleJson(r, m, file, in.statistics.Of(id), in.format, EventsOf(in, id)));
        total += file.framesWritten;
    }
    Json json;
    json["modules"] = std::move(modules);
    // start_spread is in seconds, unlike the milliseconds of the text.
    json["total"] = Json{{"modules", r.modules.size()},
                         {"samples_per_channel", total},
                         {"data_lost", r.DataLost()},
                         {"start_spread", JsonNumber(Spread(r.group))},
                         {"trigger_spread", r.group ? JsonNumber(r.group->triggerSpread)
                                                    : Json(nullptr)}};
    return JsonText(json);
}

} // namespace quelbrin_tool
