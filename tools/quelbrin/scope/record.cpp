/*
 * Turns a page's record request into calls on one module's feed, and recording summaries and
 * calibrations into the JSON the pages show. A start settles the format and the note first, then
 * builds a path from the feed's current status and asks the feed to record there; a stop hands the
 * feed's summary on as JSON. The display thread's periodic status uses the same conversions, so a
 * stop reply and a status message describe a recording alike. No state is kept here: whether a
 * module is recording is the feed's to say.
 */
#include "record.h"

#include <ctime>
#include <filesystem>

#include "file_sink.h"
#include "time_text.h"

namespace quelbrin_scope {

namespace {

// Resolves to whole seconds, so two captures of one module can get the same stamp; RecordPath
// tells them apart by a counter.
std::string Stamp() {
    return quelbrin_tool::TimeText(std::time(nullptr), "%Y%m%d-%H%M%S", quelbrin_tool::Zone::Local);
}

} // namespace

Json RecordingJson(const RecordingSummary& r) {
    // Made an array at once, so that a recording without overruns gives [] and not null.
    Json overruns = Json::array();
    for (const auto& o : r.overruns) {
        overruns.push_back({{"channel", o.channel}, {"first", o.first}, {"last", o.last}});
    }
    // `complete` stays false while the recording is active, whatever Complete() says by then.
    return Json{{"path", r.path},           {"active", r.active},
                {"frames", r.frames},       {"lostFrames", r.lostFrames},
                {"overrun", r.overrun},     {"overruns", std::move(overruns)},
                {"unplugged", r.unplugged}, {"seconds", r.seconds},
                {"error", r.error},         {"notes", r.notes},
                {"complete", !r.active && r.Complete()}};
}

Json CalibrationJson(const quelbrin_tool::ModuleCalibration& calibration) {
    Json channels = Json::array();
    for (const auto& channel : calibration.channels) {
        // The calibration file's own shape, key order and all.
        channels.push_back(Json::parse(quelbrin_tool::ChannelCalibrationJson(channel).dump()));
    }
    return channels;
}

std::string RecordPath(const std::string& folder, const FeedStatus& module,
                       quelbrin_tool::Format format) {
    const std::string extension =
        format == quelbrin_tool::Format::Hdf5 ? ".h5"
                                             : std::string(".") + quelbrin_tool::FormatName(format);
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    // Another host's module is named by its host and its ID there, as acquire names the
    // part of each: its key on the page says neither.
    quelbrin_tool::ModulePlan remote;
    remote.host = module.host;
    remote.remoteId = module.hostModule;
    // Taken once before the loop, so that all the names tried share one stamp and differ only in
    // the counter.
    const std::string stamp = Stamp();
    // The first try has no suffix, the next ones "-2", "-3" and so on: scope-module3-STAMP.wav,
    // then scope-module3-STAMP-2.wav.
    for (int n = 1;; ++n) {
        const std::string again = n == 1 ? "" : "-" + std::to_string(n);
        const std::string name =
            module.host.empty()
                ? "scope-module" + std::to_string(module.id) + "-" + stamp + again + extension
                : quelbrin_tool::ModulePath("scope-" + stamp + again + extension, remote);
        const fs::path p = absolute / name;
        // With an error code `exists` answers false when the lookup fails, so the loop ends with
        // this name instead of throwing.
        if (!fs::exists(p, ec)) {
            return p.string();
        }
    }
}

// Each refusal is thrown before `reply` is changed, so a refused request leaves no path or summary
// in it.
void Record(Feed& feed, const Json& request, Json& reply, const std::string& folder) {
    const std::string action = Text(request, "action");
    if (action == "start") {
        // The format is the page's choice; WAV when it names none.
        quelbrin_tool::Format format = quelbrin_tool::Format::Wav;
        if (request.contains("format")) {
            const auto named = quelbrin_tool::FormatFromName(Text(request, "format"));
            if (!named) {
                throw Refusal{std::string("record 'format' must be ") +
                              quelbrin_tool::FORMAT_NAMES};
            }
            format = *named;
        }
        // A note, checked as acquire's --note is, goes into the capture's metadata.
        std::vector<std::string> notes;
        if (request.contains("note")) {
            notes.push_back(Text(request, "note"));
        }
        const quelbrin_tool::CaptureNotes checked = quelbrin_tool::MakeNotes(notes, std::nullopt);
        const std::string path = RecordPath(folder, feed.Status(), format);
        const Outcome o = feed.StartRecording(path, format, checked);
        if (!o.ok) {
            throw Refusal{o.error};
        }
        reply["path"] = path;
    } else if (action == "stop") {
        // An empty result means that nothing was being recorded, which the page gets as a refusal.
        const auto summary = feed.StopRecording();
        if (!summary) {
            throw Refusal{"module " + std::to_string(feed.Id()) + " is not recording"};
        }
        reply["recording"] = RecordingJson(*summary);
    } else {
        throw Refusal{"record 'action' must be start or stop"};
    }
}

} // namespace quelbrin_scope
