/*
 * Reads the options of a triggered recording and reports on the events it kept. ParseEventOptions
 * turns the text into EventOptions, where the level is either a count or a value with a unit.
 * EventOptionsFor must then run for each module, since only the module's calibration can turn such
 * a value into a count. Once the recording is over, PrintEvents and EventsJson give the account of
 * one sink's events, and EventVerdict makes the exit code from all sinks. Wrong options end in a
 * UsageError.
 */
#include "triggered.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "errors.h"
#include "exit_codes.h"
#include "file_sink.h"
#include "settings.h"
#include "split_option.h"

namespace quelbrin_tool {

namespace {

// Events the text summary lists one by one; the JSON summary lists all.
constexpr std::size_t LISTED_EVENTS = 20;

// At most 18 digits, so that the std::stoull calls behind this check cannot overflow 64 bits.
// Empty text, a sign or a point gives false.
bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Empty fields are kept: "ch0::5" gives three with an empty middle one, and empty text gives one
// empty field. Callers can therefore rely on the count and need not expect an empty list.
std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields(1);
    for (const char c : text) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// A window's length: whole samples, or a duration with its unit.
EventSpan ParseSpan(const std::string& option, const std::string& text, bool zeroAllowed) {
    // Made up front because two of the checks below throw it. The smallest number it names follows
    // zeroAllowed.
    const std::string usage = option + " takes a number of samples (" + (zeroAllowed ? "0" : "1") +
                              " or more, e.g. 1000) or a duration "
                              "(ms, s, min, h, e.g. 10ms), not '" +
                              text + "'";
    // The text is kept as given beside the parsed length; either frames or seconds gets set, not
    // both.
    EventSpan span;
    span.text = text;
    if (AllDigits(text)) {
        const uint64_t frames = std::stoull(text);
        if (frames == 0 && !zeroAllowed) {
            throw UsageError(usage);
        }
        // Digits alone may still be far too many, so they are held against the limit before they
        // are stored.
        if (frames > static_cast<uint64_t>(SAMPLES_MAX)) {
            throw UsageError(option + " " + text + " is more than " + std::to_string(SAMPLES_MAX) +
                             " samples");
        }
        span.frames = frames;
        return span;
    }
    // Text that is neither plain digits nor a number with a known unit ends here, and so does a
    // run of more than 18 digits.
    const auto seconds = DurationSeconds(text);
    if (!seconds || (*seconds == 0 && !zeroAllowed) || *seconds > DURATION_MAX) {
        throw UsageError(usage);
    }
    // Zero is the same length at any rate, so "0ms" becomes 0 frames and needs no rate to be
    // resolved.
    if (*seconds == 0) {
        span.frames = 0;
    } else {
        span.seconds = seconds;
    }
    return span;
}

// Frame 500 at 1000 samples/s gives " (0.5 s)". An unknown rate gives empty text, which also
// avoids dividing by 0.
std::string SecondsText(uint64_t frame, double rate) {
    return rate > 0 ? " (" + PlainNumber(static_cast<double>(frame) / rate) + " s)" : "";
}

// A level no sample can cross would wait for ever.
void CheckCrossable(const EventOptions& e, const std::string& when) {
    // A rising edge needs a sample below the level first. Level 1 is the lowest that works: a 0
    // followed by a 1 crosses it.
    if (e.edge == Edge::Rising && e.level == 0) {
        throw UsageError("--when " + when +
                         ": no sample lies below level 0, so no rising "
                         "edge crosses it: give a level of 1 to 65535");
    }
    // The mirror case: a falling edge needs a sample above the level, and 65535 is the highest
    // count.
    if (e.edge == Edge::Falling && e.level == 65535) {
        throw UsageError("--when " + when +
                         ": no sample lies above level 65535, so no falling "
                         "edge crosses it: give a level of 0 to 65534");
    }
}

}  // namespace

// Options whose level is already in counts come back unchanged. Otherwise the module's scale is
// tabulated over all 65536 counts, checked to run one way only, and searched for the count at
// which the asked edge happens.
EventOptions EventOptionsFor(const EventOptions& options, const ModulePlan& plan) {
    if (!options.unitLevel) {
        return options;
    }
    // Works on a copy, so the options keep their unit level and the next module can convert it by
    // its own scale.
    EventOptions e = options;
    const double level = *options.unitLevel;
    // Put together before the edge can be swapped below, so the errors name the edge that was
    // asked for.
    const std::string given = "--when ch" + std::to_string(e.channel) + ":" +
                              (e.edge == Edge::Rising ? "rising" : "falling") + ":" +
                              PlainNumber(level) + e.unit;
    const std::string who = "module " + ModuleName(plan) + "'s channel " +
                            std::to_string(e.channel);
    const auto& scale = plan.calibration.channels[e.channel].scale;
    // Units are compared as text, with no conversion: a level in "mV" does not fit a scale in "V".
    if (!scale || scale->unit != e.unit) {
        throw UsageError(given + ": " + who + " is " +
                         (scale ? "in '" + scale->unit + "'" : "in counts, with no scale") +
                         ", not in '" + e.unit + "': give its --scale or --calibration, or "
                         "the level in counts, 0 to 65535");
    }
    // Every count's value, which must rise or fall steadily for a level to be one count.
    std::vector<double> values(65536);
    for (std::size_t c = 0; c < values.size(); ++c) {
        values[c] = scale->Value(static_cast<double>(c));
    }
    // The two ends decide the direction, and the loop then holds each neighbouring pair to it.
    // Equal neighbours pass, so flat stretches are allowed; a single step the other way is
    // refused, because a level could then be crossed at several counts.
    const bool rises = values.back() >= values.front();
    for (std::size_t c = 1; c < values.size(); ++c) {
        if (rises ? values[c] < values[c - 1] : values[c] > values[c - 1]) {
            throw UsageError(given + ": " + who + "'s scale does not " +
                             (rises ? "rise" : "fall") +
                             " steadily with the count, so a level in '" + e.unit +
                             "' is no single count: give the level in counts");
        }
    }
    // On a falling scale the last count has the lowest value, hence the sorting.
    const double low = std::min(values.front(), values.back());
    const double high = std::max(values.front(), values.back());
    // The lowest count whose value satisfies the test, or nullopt when none does.
    const auto first = [&](auto holds) -> std::optional<std::size_t> {
        for (std::size_t c = 0; c < values.size(); ++c) {
            if (holds(values[c])) {
                return c;
            }
        }
        return std::nullopt;
    };
    // The highest such count. The index is lowered inside the condition, so count 0 is still
    // tested and the unsigned index does not wrap within the body.
    const auto last = [&](auto holds) -> std::optional<std::size_t> {
        for (std::size_t c = values.size(); c-- > 0;) {
            if (holds(values[c])) {
                return c;
            }
        }
        return std::nullopt;
    };
    const auto atOrAbove = [level](double v) { return v >= level; };
    const auto atOrBelow = [level](double v) { return v <= level; };
    // In counts a rising edge is a sample at or above the level after one below, a falling
    // one at or below after one above. With a rising scale, "value at or above" is "count
    // from the first such on", and "at or below" is "count up to the last such"; with a
    // falling scale the two swap, and so does the edge.
    std::optional<std::size_t> count;
    const bool upward = e.edge == Edge::Rising;
    // With value = count / 2 and a level of 1.25, a rising edge takes count 3 (1.5), the first at
    // or above it, and a falling edge takes count 2 (1.0), the last at or below it.
    if (rises) {
        count = upward ? first(atOrAbove) : last(atOrBelow);
    } else {
        // With value = 100 - count and a rising edge at 40, the last count at or above 40 is 60.
        // The edge becomes falling at 60: a count of 61 (39) followed by 60 (40) fires it.
        count = upward ? last(atOrAbove) : first(atOrBelow);
        e.edge = upward ? Edge::Falling : Edge::Rising;
    }
    // The range test is needed besides the search: for a level below the whole range, "first at or
    // above" still finds count 0 on a rising scale.
    if (!count || level < low || level > high) {
        throw UsageError(given + ": " + who + " reads " + PlainNumber(low) + " to " +
                         PlainNumber(high) + " " + e.unit + ", and no count reaches " +
                         PlainNumber(level) + " " + e.unit);
    }
    // Fits, as the index runs to 65535 at most.
    e.level = static_cast<uint16_t>(*count);
    // Marks the level as a count, so that passing the result in again returns it unchanged.
    e.unitLevel.reset();
    CheckCrossable(e, given);
    return e;
}

// Takes the options in turn and throws at the first that is wrong. The caller must make sure that
// o.when is set, since it is dereferenced without a check.
EventOptions ParseEventOptions(const AcquireOptions& o) {
    EventOptions e;
    const std::string& when = *o.when;
    const std::vector<std::string> f = Fields(when);
    const std::string usage =
        "--when takes CHANNEL:EDGE:LEVEL, e.g. ch0:rising:1000 (channel "
        "ch0 or ch1, edge rising or falling, level in counts 0 to "
        "65535), not '" +
        when + "'";
    if (f.size() != 3) {
        throw UsageError(usage);
    }
    if (f[0] == "ch0" || f[0] == "ch1") {
        e.channel = f[0] == "ch0" ? 0 : 1;
    } else {
        throw UsageError(usage);
    }
    if (f[1] == "rising" || f[1] == "falling") {
        e.edge = f[1] == "rising" ? Edge::Rising : Edge::Falling;
    } else {
        throw UsageError(usage);
    }
    // Digits alone are a count; anything else has to be a number followed by a unit.
    if (!AllDigits(f[2])) {
        double value = 0;
        std::size_t used = 0;
        try {
            value = std::stod(f[2], &used);
        } catch (const std::exception&) {
            // A failed conversion is folded into the test below, so bad numbers and bad units
            // share one message.
            used = 0;
        }
        // A level with a unit ("1.5V", "-200mV") is made counts per module by its calibration.
        if (used == 0 || used == f[2].size() || !std::isfinite(value) ||
            std::isspace(static_cast<unsigned char>(f[2][used])) != 0) {
            throw UsageError(usage);
        }
        // "1.5V" has 3 characters used by the number, which leaves the unit "V". Whether the unit
        // fits is settled per module in EventOptionsFor.
        e.unitLevel = value;
        e.unit = f[2].substr(used);
    } else {
        const uint64_t level = std::stoull(f[2]);
        if (level > 65535) {
            throw UsageError(usage);
        }
        e.level = static_cast<uint16_t>(level);
        // Possible here only for a count; a level with a unit is not one yet.
        CheckCrossable(e, when);
    }
    if (e.channel == 1 && o.channels == 1) {
        throw UsageError("--when " + when + ": channel 1 is not acquired with --channels 1");
    }
    // Without --pre an event starts at its trigger, with 0 samples before it.
    e.pre = ParseSpan("--pre", o.pre.value_or("0"), true);
    if (!o.post) {
        throw UsageError(
            "--when needs --post: how much of each event to keep from its trigger "
            "on, e.g. --post 200ms or --post 20000 (samples)");
    }
    e.post = ParseSpan("--post", *o.post, false);
    // Only a length given in samples can be held against the limit here; one in seconds has no
    // frame count yet. Reading *o.pre is sound, because the default "0" cannot exceed the limit.
    if (e.pre.frames && *e.pre.frames > EVENT_PRE_MAX) {
        throw UsageError("--pre " + *o.pre + " is more than the " + std::to_string(EVENT_PRE_MAX) +
                         " samples a pre-trigger may hold");
    }
    if (o.events) {
        e.events = static_cast<uint64_t>(*o.events);
    }
    return e;
}

void CheckTriggered(const AcquireOptions& o) {
    // "-" is no file name into which event numbers could be put.
    if (o.output == "-") {
        throw UsageError(
            "--when writes a file for each event (NAME-e0001.EXT, ...): give "
            "--output NAME.EXT");
    }
    if (o.split) {
        throw UsageError(
            "--split makes parts of one capture; with --when each event is a "
            "file of its own");
    }
}

// Builds the path of event 1 and swaps its number for the placeholder, so the pattern follows
// EventPath's own naming.
std::string EventPattern(const std::string& path) {
    std::string name = EventPath(path, 1);
    // Searches from the end, so an earlier "-e0001" in the path stays as it is. EventPath must put
    // this text in for event 1; without it replace would throw.
    const auto at = name.rfind("-e0001");
    return name.replace(at, 6, "-eNNNN");
}

// The head line counts all events, though only the first LISTED_EVENTS get a line. The rate serves
// only to give the trigger's time.
void PrintEvents(std::FILE* to, const EventSink& sink, double rate) {
    const auto& events = sink.Events();
    const auto& asked = sink.Options().events;
    const auto cut = static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const EventRecord& r) { return r.info.cutShort; }));
    std::fprintf(to, "events: %zu kept", events.size());
    if (asked) {
        std::fprintf(to, " of %llu asked", static_cast<unsigned long long>(*asked));
    }
    std::fprintf(to, ", %zu whole, %zu cut short\n", events.size() - cut, cut);
    for (std::size_t i = 0; i < events.size() && i < LISTED_EVENTS; ++i) {
        const EventRecord& r = events[i];
        const EventInfo& e = r.info;
        // The last sample is first + frames - 1: 900 with 300 frames gives 1199. The min subtracts
        // nothing for an event of 0 frames, which would otherwise wrap below 0 at frame 0.
        std::string line =
            "event " + std::to_string(e.number) + ": " + r.file + ", trigger at sample " +
            std::to_string(e.triggerFrame) + SecondsText(e.triggerFrame, rate) + ", samples " +
            std::to_string(e.firstFrame) + " to " +
            std::to_string(e.firstFrame + r.frames - std::min<uint64_t>(1, r.frames)) + ", " +
            std::to_string(e.pre) + " before the trigger";
        if (e.preShort == "start") {
            line += " (of " + std::to_string(e.preAsked) +
                    " asked: the acquisition began "
                    "later)";
        } else if (e.preShort == "loss") {
            line += " (of " + std::to_string(e.preAsked) +
                    " asked: samples were lost before "
                    "them)";
        }
        if (e.edges > 1) {
            line += ", " + std::to_string(e.edges) + " edges, the last at sample " +
                    std::to_string(e.lastEdgeFrame);
        }
        if (e.cutShort) {
            // What came from the last edge on: first frame 900 with 300 frames ends at 1200, so an
            // edge at 1100 leaves 100. The min makes it 0, not a huge unsigned number, when the
            // edge lies at or past the end.
            const uint64_t after =
                e.firstFrame + r.frames - std::min(e.firstFrame + r.frames, e.lastEdgeFrame);
            line += ", cut short: " + std::to_string(after) + " of the " +
                    std::to_string(e.postAsked) +
                    " samples from its last edge on came before "
                    "the recording ended";
        }
        if (r.losses > 0) {
            line += ", " + std::to_string(r.losses) + " loss" + (r.losses == 1 ? "" : "es") +
                    " inside its window";
        }
        std::fprintf(to, "%s\n", line.c_str());
    }
    // 25 events give 20 lines and "... and 5 more events".
    if (events.size() > LISTED_EVENTS) {
        std::fprintf(to, "... and %zu more events (--json lists every one)\n",
                     events.size() - LISTED_EVENTS);
    }
}

// Lists the events without the text summary's limit and counts the cut ones on the way. Times are
// null when the rate is unknown, and "asked" is null when no number of events was set.
Json EventsJson(const EventSink& sink, double rate) {
    const auto& events = sink.Events();
    Json list = Json::array();
    std::size_t cut = 0;
    for (const EventRecord& r : events) {
        const EventInfo& e = r.info;
        cut += e.cutShort ? 1 : 0;
        list.push_back(Json{
            {"number", e.number},
            {"file", r.file},
            {"trigger_frame", e.triggerFrame},
            {"trigger_seconds",
             rate > 0 ? JsonNumber(static_cast<double>(e.triggerFrame) / rate) : Json(nullptr)},
            {"first_frame", e.firstFrame},
            {"samples_per_channel", r.frames},
            {"pre_samples", e.pre},
            {"pre_samples_asked", e.preAsked},
            {"pre_short", e.preShort.empty() ? Json(nullptr) : Json(e.preShort)},
            {"post_samples_asked", e.postAsked},
            {"edges", e.edges},
            {"last_edge_frame", e.lastEdgeFrame},
            {"cut_short", e.cutShort},
            {"losses", r.losses}});
    }
    const auto& asked = sink.Options().events;
    return Json{{"asked", JsonOptional(asked)},
                {"kept", events.size()},
                {"whole", events.size() - cut},
                {"cut_short", cut},
                {"pre_samples", JsonOptional(sink.PreFrames())},
                {"post_samples", JsonOptional(sink.PostFrames())},
                {"list", std::move(list)}};
}

// Goes through all sinks even after one falls short, so each such module gets its line; one is
// enough to set the code, and nothing sets it back.
int EventVerdict(const std::vector<const EventSink*>& sinks, std::FILE* to) {
    int code = EXIT_OK;
    for (const EventSink* sink : sinks) {
        const auto& events = sink->Events();
        const EventOptions& o = sink->Options();
        // Events cut short do not count towards the number asked: 4 whole and 1 cut of 5 asked is
        // a shortfall.
        const auto whole = static_cast<uint64_t>(std::count_if(
            events.begin(), events.end(), [](const EventRecord& r) { return !r.info.cutShort; }));
        const std::string who = "module " + std::to_string(sink->Module()) + ": ";
        if (events.empty()) {
            std::fprintf(to, "quelbrin: %sno event came: channel %d never %s through %u\n",
                         who.c_str(), o.channel, o.edge == Edge::Rising ? "rose" : "fell",
                         static_cast<unsigned>(o.level));
            code = EXIT_NOT_STARTED;
        } else if (o.events && whole < *o.events) {
            std::fprintf(to,
                         "quelbrin: %s%llu whole event%s of the %llu asked: the recording "
                         "ended before the rest\n",
                         who.c_str(), static_cast<unsigned long long>(whole), whole == 1 ? "" : "s",
                         static_cast<unsigned long long>(*o.events));
            code = EXIT_NOT_STARTED;
        }
    }
    return code;
}

}  // namespace quelbrin_tool
