// quelbrin acquire: checks every argument, then runs one recording of one module or several
// (--id 0,3,5, --all, --plan FILE) with file sinks and the statistics, and reports it. The
// recording itself is the engine's (recording.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "calibration.h"
#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "file_sink.h"
#ifdef QUELBRIN_TOOL_HDF5
#include "hdf5_sink.h"
#endif
#include "output_file.h"
#include "plan.h"
#include "progress.h"
#include "recording.h"
#include "remote_modules.h"
#include "session.h"
#include "settings.h"
#include "split_option.h"
#include "statistics.h"
#include "summary.h"
#include "terminal.h"
#include "triggered.h"
#include "verdict.h"

namespace quelbrin_tool {

namespace {

// What may wait for one file of a recording of several modules, at the least: a few
// seconds of a module at 1,000,000 samples per second.
constexpr std::size_t MIN_BACKLOG = std::size_t(16) << 20;

Format ChooseFormat(const AcquireOptions& o) {
    if (o.format) {
        const auto format = FormatFromName(*o.format);
        if (!format) {
            throw UsageError("unknown format '" + *o.format + "': choose " + FORMAT_NAMES);
        }
        return *format;
    }
    if (o.output == "-" || !HasExtension(o.output)) {
        return Format::Csv;
    }
    const auto format = FormatFromPath(o.output);
    if (!format) {
        const std::string extension = o.output.substr(o.output.rfind('.'));
        throw UsageError("unknown extension '" + extension + "' of " + o.output +
                         ": name the file " + FORMAT_EXTENSIONS + ", or give --format " +
                         FORMAT_NAMES);
    }
    return *format;
}

void CheckHdf5(const AcquireOptions& o, Format format) {
    if (format != Format::Hdf5) {
        if (o.compress) {
            throw UsageError("--compress applies to HDF5 captures only (--output FILE.h5)");
        }
        return;
    }
    if (!HaveHdf5()) {
        throw UsageError("this build of quelbrin writes no HDF5 (Debian has no HDF5 library "
                         "for the Windows compilers): choose csv, raw or wav");
    }
    if (o.output == "-") {
        throw UsageError("an HDF5 capture is a file: give --output FILE.h5");
    }
    if (o.split) {
        throw UsageError("--split makes parts of csv, raw and wav captures; an HDF5 capture "
                         "is one file");
    }
    if (o.time) {
        throw UsageError("--time adds a column to CSV; hdf5 has no columns");
    }
}

// What one module is asked to do: the command line's values, which a plan may change.
struct ModuleChoice {
    SettingsText settings;
    int channels = 2;
    int option = 0;
    std::optional<int64_t> count;
    std::optional<int64_t> count2;
    std::optional<double> rate;
};

ModuleChoice FromCommandLine(const AcquireOptions& o) {
    ModuleChoice c;
    c.settings = o.settings;
    c.channels = o.channels;
    c.option = o.option;
    c.count = o.count;
    c.count2 = o.count2;
    c.rate = o.rate;
    return c;
}

// A plan's values where it gives them; its count replaces both of the command line's.
ModuleChoice WithPlan(ModuleChoice c, const PlannedModule& m) {
    if (m.settings.clock) {
        c.settings.clock = m.settings.clock;
    }
    if (m.settings.threshold) {
        c.settings.threshold = m.settings.threshold;
    }
    if (m.settings.inputTypes) {
        c.settings.inputTypes = m.settings.inputTypes;
    }
    if (m.channels) {
        c.channels = *m.channels;
    }
    if (m.option) {
        c.option = *m.option;
    }
    if (m.count || m.count2) {
        c.count = m.count;
        c.count2 = m.count2;
    }
    if (m.rate) {
        c.rate = m.rate;
    }
    return c;
}

// The checks of the whole command line that no module changes.
void CheckCommon(const AcquireOptions& o, Format format) {
    CheckHdf5(o, format);
    if (format != Format::Csv && o.output == "-" && IsTerminal(stdout)) {
        throw UsageError(std::string("refusing to write ") + FormatName(format) +
                         " samples to a terminal: use --output FILE or redirect standard "
                         "output");
    }
    if (o.time && format != Format::Csv) {
        throw UsageError("--time adds a column to CSV; " + std::string(FormatName(format)) +
                         " has no columns");
    }
#ifndef _WIN32
    // The metadata names its file in UTF-8 (JSON, HDF5's text); a name in no encoding
    // cannot be written there faithfully.
    if (o.output != "-" && !IsUtf8(FileNameText(o.output))) {
        throw UsageError("--output " + o.output +
                         ": the file's name is not UTF-8, and its metadata names it in UTF-8: "
                         "choose a UTF-8 name");
    }
#endif
    if (o.split && o.output == "-") {
        throw UsageError("--split writes files NAME-0001.EXT, ...: give --output NAME.EXT");
    }
    if (o.split) {
        ParseSplit(*o.split);
    }
    if (o.when) {
        CheckTriggered(o);
    }
    if (o.units && format != Format::Csv) {
        throw UsageError("--units writes values to CSV; " + std::string(FormatName(format)) +
                         " stores counts, with the calibration in its metadata");
    }
}

// The calibration and notes of the command line, every entry checked.
struct Labels {
    RigCalibration calibration;
    CaptureNotes notes;
};

Labels ReadLabels(const AcquireOptions& o) {
    Labels labels;
    if (o.calibration) {
        labels.calibration.ReadFile(*o.calibration);
    }
    for (const auto& scale : o.scales) {
        labels.calibration.AddScaleOption(scale);
    }
    for (const auto& name : o.names) {
        labels.calibration.AddNameOption(name);
    }
    labels.notes = MakeNotes(o.notes, o.operatorName);
    return labels;
}

// Each module's names and scales; --units with no scale at all would write counts under a
// name that promises values.
void Label(std::vector<ModulePlan>& plans, const Labels& labels, bool units) {
    // A module of this computer is "3" in a calibration, one of another host "HOST:3".
    const auto key = [](const ModulePlan& plan) {
        return plan.host.empty() ? ModuleKey(std::nullopt, plan.id)
                                 : ModuleKey(plan.host, plan.remoteId);
    };
    std::vector<std::string> keys;
    for (const auto& plan : plans) {
        keys.push_back(key(plan));
    }
    labels.calibration.CheckOptionsName(keys);
    bool scaled = false;
    for (auto& plan : plans) {
        plan.calibration = labels.calibration.For(key(plan), plan.channels,
                                                   plan.settings.inputTypes);
        plan.notes = labels.notes;
        scaled = scaled || plan.calibration.Scaled();
    }
    if (units && !scaled) {
        throw UsageError("--units writes values in each channel's unit, and no channel has "
                         "a scale: give --scale or --calibration");
    }
}

ModulePlan MakePlan(const AcquireOptions& o, const ModuleChoice& c, Format format, int id) {
    ModulePlan plan;
    plan.id = id;
    plan.settings = ParseSettings(c.settings);
    if (format == Format::Wav && c.rate && *c.rate != std::floor(*c.rate)) {
        throw UsageError("a WAV header holds whole samples per second: --rate " +
                         PlainNumber(*c.rate) + " is not a whole number");
    }
    if (format == Format::Wav && !c.rate && o.output == "-" && !IsRegularFile(stdout)) {
        throw UsageError("a WAV stream on a pipe gives its rate in the header before the "
                         "first sample: give --rate, or write to a file");
    }
    if (o.time && !c.rate) {
        throw UsageError("--time gives each row frame / rate seconds: give the module's --rate");
    }
    plan.channels = c.channels;
    plan.option = static_cast<uint8_t>(c.option);
    plan.trigger = o.trigger;
    plan.throttleMs = o.throttleMs;
    plan.declaredRate = c.rate;
    plan.startTimeout = o.startTimeout;
    if (c.count) {
        plan.countSel = 1;
        plan.count1 = static_cast<int32_t>(*c.count);
        plan.moduleCount = static_cast<uint64_t>(*c.count);
    } else {
        plan.countSel = 0;
        plan.count2 = static_cast<int32_t>(c.count2.value_or(0));
        if (plan.count2 > 0) {
            plan.moduleCount = static_cast<uint64_t>(plan.count2);
        }
    }
    if (o.samples) {
        plan.frames = static_cast<uint64_t>(*o.samples);
        if (plan.moduleCount && *plan.frames > *plan.moduleCount) {
            throw UsageError("--samples " + std::to_string(*plan.frames) +
                             " is more than the module acquires with its count of " +
                             std::to_string(*plan.moduleCount));
        }
    } else if (o.duration) {
        plan.duration = o.duration;
        if (c.rate) {
            // Both are bounded, so the product is far inside a double's exact integers.
            const double frames = std::round(*o.duration * *c.rate);
            if (frames < 1) {
                throw UsageError("--duration " + PlainNumber(*o.duration) + " at --rate " +
                                 PlainNumber(*c.rate) + " is less than one sample");
            }
            // The session stops at exactly round(duration x rate) (CaptureLength).
        }
    } else {
        plan.frames = plan.moduleCount;
    }
    return plan;
}

// The frames the capture will hold, when known beforehand.
std::optional<uint64_t> CaptureLength(const ModulePlan& plan) {
    if (plan.frames) {
        return plan.frames;
    }
    if (plan.duration && plan.declaredRate) {
        auto frames = static_cast<uint64_t>(std::round(*plan.duration * *plan.declaredRate));
        if (plan.moduleCount && frames > *plan.moduleCount) {
            frames = *plan.moduleCount;
        }
        return frames;
    }
    return std::nullopt;
}

FileSinkOptions FileOptions(const AcquireOptions& o, const ModulePlan& plan, Format format,
                            bool several) {
    FileSinkOptions file;
    file.path = several ? ModulePath(o.output, plan) : o.output;
    file.format = format;
    file.shape.channels = plan.channels;
    file.shape.rate = plan.declaredRate;
    file.shape.timeColumn = o.time;
    file.shape.frames = CaptureLength(plan);
    file.shape.calibration = plan.calibration;
    file.shape.values = o.units;
    if (o.meta) {
        file.metaPath = several ? ModulePath(*o.meta, plan) : *o.meta;
    }
    file.formatLimit = o.formatLimit;
    if (o.split) {
        const SplitLimit split = ParseSplit(*o.split);
        file.splitBytes = split.bytes;
        file.splitSeconds = split.seconds;
    }
    return file;
}

// The modules the command line names, and what each is asked; every value checked before
// the library opens. `ids` stays empty for --all and for the default (the only module).
struct Selection {
    std::vector<int> ids;
    std::vector<ModuleChoice> choices; // per ID, or one for every module
};

Selection Select(const AcquireOptions& o, Format format) {
    Selection sel;
    const ModuleChoice base = FromCommandLine(o);
    if (o.plan) {
        for (const auto& m : ReadPlan(*o.plan)) {
            sel.ids.push_back(m.id);
            sel.choices.push_back(WithPlan(base, m));
        }
    } else {
        if (o.ids) {
            sel.ids = ParseIdList(*o.ids);
        }
        sel.choices.assign(std::max<std::size_t>(1, sel.ids.size()), base);
    }
    for (std::size_t i = 0; i < sel.choices.size(); ++i) {
        try {
            MakePlan(o, sel.choices[i], format, sel.ids.empty() ? 0 : sel.ids[i]);
        } catch (const ToolError& e) {
            if (sel.ids.size() > 1) {
                throw UsageError("module " + std::to_string(sel.ids[i]) + ": " + e.what());
            }
            throw;
        }
    }
    return sel;
}

// The modules themselves, once the library is open: every one named must be present
// within the wait.
std::vector<int> FindModules(const AcquireOptions& o, const Selection& sel) {
    const auto budget = WaitBudget(o.module.waitSeconds);
    if (o.all) {
        const auto ids = WaitForModules(budget);
        if (ids.empty()) {
            throw ToolError(EXIT_DEVICE, "no module is present: plug one in, or see quelbrin "
                                         "list");
        }
        return ids;
    }
    if (sel.ids.empty()) {
        return {ResolveModule(std::nullopt, budget)};
    }
    const auto end = SteadyClock::now() + budget;
    for (const int id : sel.ids) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::min(end, SteadyClock::now()));
        ResolveModule(id, left);
    }
    return sel.ids;
}

// A triggered recording's sink for one module: each event to a file of its own, of the
// capture's format, made when the event opens.
std::unique_ptr<EventSink> MakeEventSink(const AcquireOptions& o, const EventOptions& events,
                                         const ModulePlan& plan, Format format, bool several) {
    const std::string path = several ? ModulePath(o.output, plan) : o.output;
    EventFileMaker make;
    if (format == Format::Hdf5) {
#ifdef QUELBRIN_TOOL_HDF5
        make = [plan, path, compress = o.compress](int number) -> std::unique_ptr<Sink> {
            return std::make_unique<Hdf5Sink>(std::vector<ModulePlan>{plan},
                                              Hdf5SinkOptions{EventPath(path, number), compress});
        };
#endif
    } else {
        FileSinkOptions file = FileOptions(o, plan, format, several);
        file.shape.frames.reset();  // an event's length is known only at its end
        make = [plan, file](int number) -> std::unique_ptr<Sink> {
            FileSinkOptions own = file;
            own.path = EventPath(file.path, number);
            if (file.metaPath) {
                own.metaPath = EventPath(*file.metaPath, number);
            }
            return std::make_unique<FileSink>(plan, own);
        };
    }
    return std::make_unique<EventSink>(plan, EventOptionsFor(events, plan), EventPattern(path),
                                       std::move(make));
}

// The sinks of `plans` added to `recording` (an event sink per module for a triggered one),
// the recording run, its summary and verdict.
int Record(const AcquireOptions& o, Format format, const std::optional<EventOptions>& events,
           const std::vector<ModulePlan>& plans, Recording& recording) {
    const bool several = plans.size() > 1;
    bool samplesOnStdout = false;
    std::vector<const EventSink*> eventSinks;
    if (events) {
        for (const auto& plan : plans) {
            auto sink = MakeEventSink(o, *events, plan, format, several);
            eventSinks.push_back(sink.get());
            recording.AddSink(std::move(sink));
        }
    } else if (format == Format::Hdf5) {
#ifdef QUELBRIN_TOOL_HDF5
        recording.AddSink(std::make_unique<Hdf5Sink>(plans, Hdf5SinkOptions{o.output, o.compress}));
#endif
    } else {
        for (const auto& plan : plans) {
            auto file = std::make_unique<FileSink>(plan, FileOptions(o, plan, format, several));
            samplesOnStdout = samplesOnStdout || file->SamplesOnStandardOutput();
            recording.AddSink(std::move(file));
        }
    }
    auto statistics = std::make_unique<StatisticsSink>();
    StatisticsSink* stats = statistics.get();
    recording.AddSink(std::move(statistics));

    ProgressLine progress(!o.quiet && IsTerminal(stderr));
    const RecordingOutcome outcome =
        recording.Run([&progress](const RecordingProgress& now) { progress.Show(now); });
    progress.Clear();

    if (outcome.readerGone) {
        return EXIT_OK; // the reader has what it wanted: nothing more to say
    }
    for (const auto& m : outcome.modules) {
        const ModuleMetadata& meta = *m.metadata;
        if (meta.rate.deviates && (meta.rate.kit || meta.rate.measured)) {
            std::fprintf(stderr,
                         "quelbrin: warning: module %s %s %s samples per second, more than "
                         "0.5%% away from the --rate %s the files record\n",
                         ModuleName(meta.plan).c_str(),
                         meta.rate.kit ? "runs at (the kit says)" : "delivered",
                         PlainNumber(meta.rate.kit ? *meta.rate.kit : *meta.rate.measured).c_str(),
                         PlainNumber(meta.rate.value).c_str());
        }
    }
    // Standard output may carry the samples; the summary then goes to standard error.
    std::FILE* to = samplesOnStdout ? stderr : stdout;
    const SummaryInput summary{outcome, *stats, FormatName(format), eventSinks};
    if (o.module.json) {
        std::fprintf(to, "%s\n", SummaryJson(summary).c_str());
    } else if (!o.quiet) {
        PrintSummary(to, summary);
    }
    std::fflush(to);
    const int code = Verdict(outcome, o.allowOverrun, stderr);
    return code == EXIT_OK && events ? EventVerdict(eventSinks, stderr) : code;
}

// What a joined recording takes from its host as it runs: the command line sets none of it.
void CheckJoin(const AcquireOptions& o) {
    const bool setting = o.settings.clock || o.settings.threshold || o.settings.inputTypes ||
                         o.option != 0 || o.trigger || o.count || o.count2 || o.startTimeout;
    if (setting) {
        throw UsageError("--join records the modules as their hosts run them: leave out "
                         "--clock, --threshold, --input-type, --option, --trigger, --count, "
                         "--count2 and --start-timeout");
    }
}

// acquire --nats: modules of other hosts through remote sources into the same sinks.
int RunRemoteAcquire(const AcquireOptions& o, Format format) {
    if (o.all || o.plan) {
        throw UsageError("--nats records the modules --id names as HOST:ID; --all and --plan "
                         "choose this computer's modules");
    }
    if (!o.ids) {
        throw UsageError("--nats needs --id HOST:ID[,HOST:ID...]: see quelbrin list --nats");
    }
    if (o.join) {
        CheckJoin(o);
    }
    if (o.lease && o.join) {
        throw UsageError("--lease is held by the client that starts a module: --join starts "
                         "none");
    }
    if (o.lease && *o.lease > 0 && *o.lease < LEASE_MIN_SECONDS) {
        throw UsageError("--lease must be 0 (none) or 1 to 3600 seconds");
    }
    const std::vector<RemoteName> names = ParseRemoteIds(*o.ids);
    if (names.size() > 1 && o.output == "-") {
        throw UsageError("several modules each write a file of their own (NAME-a-m03.EXT, "
                         "...): give --output NAME.EXT");
    }
    std::vector<ModulePlan> plans;
    for (std::size_t i = 0; i < names.size(); ++i) {
        ModulePlan plan = MakePlan(o, FromCommandLine(o), format,
                                   REMOTE_KEY_BASE + static_cast<int>(i));
        plan.host = names[i].host;
        plan.remoteId = names[i].id;
        plans.push_back(std::move(plan));
    }
    Label(plans, ReadLabels(o), o.units);
    const std::optional<EventOptions> events =
        o.when ? std::optional<EventOptions>(ParseEventOptions(o)) : std::nullopt;
    for (const auto& plan : plans) {
        if (events) {
            EventOptionsFor(*events, plan); // a level in a unit checked before any start
        }
    }
    IgnoreBrokenPipe();
    RemoteLink link(o, plans); // outlives the recording, which reads through it
    RecordingOptions options;
    if ((format != Format::Hdf5 || events) && plans.size() > 1) {
        options.backlogBytes = std::max(MIN_BACKLOG, options.backlogBytes / plans.size());
    }
    Recording recording(link.TakeSources(), options);
    return Record(o, format, events, plans, recording);
}

} // namespace

ModulePlan MakeModulePlan(const AcquireOptions& options, int id) {
    return MakePlan(options, FromCommandLine(options), Format::Raw, id);
}

int RunAcquire(const AcquireOptions& o) {
    const Format format = ChooseFormat(o);
    CheckCommon(o, format);
    if (o.remote) {
        return RunRemoteAcquire(o, format);
    }
    if (o.join) {
        throw UsageError("--join records modules of other hosts: give --nats URL too");
    }
    if (o.lease) {
        throw UsageError("--lease is for modules of other hosts: give --nats URL too");
    }
    const Selection selection = Select(o, format);
    const std::optional<EventOptions> events =
        o.when ? std::optional<EventOptions>(ParseEventOptions(o)) : std::nullopt;
    const Labels labels = ReadLabels(o);
    if (!selection.ids.empty()) {
        // Named modules are known now: every label is checked before the library opens.
        std::vector<ModulePlan> named;
        for (std::size_t i = 0; i < selection.ids.size(); ++i) {
            named.push_back(MakePlan(o, selection.choices[i], format, selection.ids[i]));
        }
        Label(named, labels, o.units);
        for (const auto& plan : named) {
            if (events) {
                EventOptionsFor(*events, plan); // a level in a unit checked before the open
            }
        }
    }

    IgnoreBrokenPipe();
    LibrarySession session;
    const std::vector<int> ids = FindModules(o, selection);
    const bool several = ids.size() > 1;
    if (several && o.output == "-") {
        throw UsageError("modules " + IdText(ids) + " each write a file of their own "
                         "(NAME-m03.EXT, ...): give --output NAME.EXT");
    }
    std::vector<ModulePlan> plans;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const ModuleChoice& choice =
            selection.choices[selection.choices.size() == 1 ? 0 : i];
        plans.push_back(MakePlan(o, choice, format, ids[i]));
    }
    Label(plans, labels, o.units);

    // Every output is made before any module is sent anything. The files of several
    // modules share one bound on what may wait for them, as one file of them all has.
    RecordingOptions options;
    if ((format != Format::Hdf5 || events) && several) {
        options.backlogBytes = std::max(MIN_BACKLOG, options.backlogBytes / plans.size());
    }
    Recording recording(plans, options);
    return Record(o, format, events, plans, recording);
}

} // namespace quelbrin_tool
