// quelbrin acquire: checks every argument, then runs one recording of one module with a
// file sink and the statistics, and reports it. The recording itself is the engine's
// (recording.h).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "file_sink.h"
#include "output_file.h"
#include "progress.h"
#include "recording.h"
#include "session.h"
#include "settings.h"
#include "split_option.h"
#include "statistics.h"
#include "summary.h"
#include "terminal.h"

namespace quelbrin_tool {

namespace {

// Carries what Prepare checked to RunAcquire: plan goes to the Recording and to the FileSink, file
// to the FileSink alone. Prepare leaves plan.id unset, because the module is looked up only after
// the session opens.
struct Prepared {
    ModulePlan plan;
    FileSinkOptions file;
};

// A given --format wins over the file's extension, so --output a.wav --format raw stays raw.
// Without it, standard output and a path without an extension become CSV.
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
                         ": name the file .csv, .raw or .wav, or give --format " +
                         FORMAT_NAMES);
    }
    return *format;
}

// Turns the options into a plan and file options, throwing UsageError on the first bad
// combination. It runs before the library session is opened, so a refused command line reaches no
// module.
Prepared Prepare(const AcquireOptions& o) {
    Prepared p;
    auto& plan = p.plan;
    std::optional<uint64_t> length; // frames the capture will hold, when known beforehand
    plan.settings = ParseSettings(o.settings);
    const Format format = ChooseFormat(o);
    // Comparing the rate with its own floor finds a fraction: 44100.5 floors to 44100 and is
    // refused, 48000 equals its floor and passes.
    if (format == Format::Wav && o.rate && *o.rate != std::floor(*o.rate)) {
        throw UsageError("a WAV header holds whole samples per second: --rate " +
                         PlainNumber(*o.rate) + " is not a whole number");
    }
    if (format != Format::Csv && o.output == "-" && IsTerminal(stdout)) {
        throw UsageError(std::string("refusing to write ") + FormatName(format) +
                         " samples to a terminal: use --output FILE or redirect standard "
                         "output");
    }
    if (format == Format::Wav && !o.rate && o.output == "-" && !IsRegularFile(stdout)) {
        throw UsageError("a WAV stream on a pipe gives its rate in the header before the "
                         "first sample: give --rate, or write to a file");
    }
    if (o.time && format != Format::Csv) {
        throw UsageError("--time adds a column to CSV; " + std::string(FormatName(format)) +
                         " has no columns");
    }
    if (o.time && !o.rate) {
        throw UsageError("--time gives each row frame / rate seconds: give the module's --rate");
    }

    plan.channels = o.channels;
    plan.option = static_cast<uint8_t>(o.option);
    plan.trigger = o.trigger;
    plan.throttleMs = o.throttleMs;
    plan.declaredRate = o.rate;
    plan.startTimeout = o.startTimeout;
    // moduleCount is set only when the module ends by itself. With --count2 0, or with neither
    // option, it stays empty, which the code below takes as running until stopped.
    if (o.count) {
        plan.countSel = 1;
        plan.count1 = static_cast<int32_t>(*o.count);
        plan.moduleCount = static_cast<uint64_t>(*o.count);
    } else {
        plan.countSel = 0;
        plan.count2 = static_cast<int32_t>(o.count2.value_or(0));
        if (plan.count2 > 0) {
            plan.moduleCount = static_cast<uint64_t>(plan.count2);
        }
    }
    // Asking for more than the module delivers is an error: --samples 5000 with --count 4096
    // throws, --samples 4096 passes.
    if (o.samples) {
        plan.frames = static_cast<uint64_t>(*o.samples);
        if (plan.moduleCount && *plan.frames > *plan.moduleCount) {
            throw UsageError("--samples " + std::to_string(*plan.frames) +
                             " is more than the module acquires with its count of " +
                             std::to_string(*plan.moduleCount));
        }
    } else if (o.duration) {
        plan.duration = o.duration;
        if (o.rate) {
            // Both are bounded, so the product is far inside a double's exact integers.
            const double frames = std::round(*o.duration * *o.rate);
            if (frames < 1) {
                throw UsageError("--duration " + PlainNumber(*o.duration) + " at --rate " +
                                 PlainNumber(*o.rate) + " is less than one sample");
            }
            // The session stops at exactly this many (round(duration x rate)).
            length = static_cast<uint64_t>(frames);
            // The smaller of the two ends the capture: 10 s at 1000 Hz is 10000 frames, but
            // --count 4096 cuts length to 4096. Unlike with --samples, this is not an error.
            if (plan.moduleCount && *length > *plan.moduleCount) {
                length = plan.moduleCount;
            }
        }
    } else {
        // With neither --samples nor --duration the module's own count is the length; it stays
        // empty for a module that runs until stopped.
        plan.frames = plan.moduleCount;
    }
    if (plan.frames) {
        length = plan.frames;
    }

    auto& file = p.file;
    file.path = o.output;
    file.format = format;
    file.shape.channels = o.channels;
    file.shape.rate = o.rate;
    file.shape.timeColumn = o.time;
    file.shape.frames = length;
    file.metaPath = o.meta;
    file.formatLimit = o.formatLimit;
    if (o.split) {
        if (o.output == "-") {
            throw UsageError("--split writes files NAME-0001.EXT, ...: give --output NAME.EXT");
        }
        const SplitLimit split = ParseSplit(*o.split);
        file.splitBytes = split.bytes;
        file.splitSeconds = split.seconds;
    }
    return p;
}

// The exit code, and the message that goes with it.
int Verdict(const AcquireOptions& o, const RecordingOutcome& r) {
    // The order of the tests sets which fault decides the exit code: a failed recording first,
    // then the sinks, lost samples, a start that never came, and a module that ended by itself.
    // One module is expected here, with its metadata filled in.
    const ModuleOutcome& m = r.modules.front();
    const ModuleMetadata& meta = *m.metadata;
    if (meta.stop == StopReason::Failed) {
        std::fprintf(stderr, "quelbrin: %s\n", meta.error.c_str());
        return m.errorCode;
    }
    for (const auto& sink : r.sinks) {
        if (sink.failed && sink.errorCode != EXIT_OK) {
            std::fprintf(stderr,
                         "quelbrin: %s; %llu samples per channel were written, the file is "
                         "whole up to there\n",
                         sink.error.c_str(), static_cast<unsigned long long>(sink.framesWritten));
            return sink.errorCode;
        }
    }
    // With --allow-overrun the losses are passed over, but the tests below still apply.
    if (r.DataLost() && !o.allowOverrun) {
        std::string what;
        for (const auto& e : meta.losses) {
            if (!what.empty()) {
                what += "; ";
            }
            if (e.kind == "overrun") {
                what += "channel " + std::to_string(e.channel) +
                        " overran (the module or the library could not keep up), first seen "
                        "at sample " + std::to_string(e.frame);
            } else if (e.kind == "short_of_count") {
                what += "the module counted " + std::to_string(*meta.plan.moduleCount) +
                        " samples per channel but " + std::to_string(e.frame) + " arrived";
                // The shortfall ends the list; losses added before it stay in the message.
                break;
            } else {
                what += std::to_string(e.samples) + " samples per channel from sample " +
                        std::to_string(e.frame) + " were dropped: writing fell behind";
            }
        }
        std::fprintf(stderr,
                     "quelbrin: samples were lost: %s; lower the rate or pass "
                     "--allow-overrun to accept the gaps\n",
                     what.c_str());
        return EXIT_DATA_LOSS;
    }
    if (meta.stop == StopReason::NeverStarted) {
        std::fprintf(stderr,
                     "quelbrin: the start condition never came: module %d waited for %s and "
                     "no sample arrived\n",
                     meta.plan.id,
                     meta.plan.option == 1   ? "its trigger"
                     : meta.plan.option == 2 ? "the threshold level"
                                             : "its trigger or the threshold level");
        return EXIT_NOT_STARTED;
    }
    // With a known moduleCount, ending by itself is the expected end and gives EXIT_OK.
    if (meta.stop == StopReason::ModuleEnded && !meta.plan.moduleCount) {
        std::fprintf(stderr,
                     "quelbrin: module %d stopped acquiring by itself after %llu samples per "
                     "channel; another program may have stopped it, or a capture the "
                     "simulated kit replays once has ended\n",
                     meta.plan.id, static_cast<unsigned long long>(meta.frames));
        return EXIT_DEVICE;
    }
    return EXIT_OK;
}

} // namespace

// Wires one Recording to two sinks, runs it to its end, then prints the summary and lets Verdict
// choose the exit code. A UsageError from Prepare is not caught here; it passes to the caller.
int RunAcquire(const AcquireOptions& o) {
    Prepared p = Prepare(o);

    IgnoreBrokenPipe();
    LibrarySession session;
    // The ID has to be in the plan before the next lines, since the recording is built from a copy
    // of the plan and the file sink is given it too.
    p.plan.id = ResolveModule(o.module.id, WaitBudget(o.module.waitSeconds));

    Recording recording({p.plan});
    auto file = std::make_unique<FileSink>(p.plan, p.file);
    // Asked now because the move on the next line leaves file empty.
    const bool samplesOnStdout = file->SamplesOnStandardOutput();
    recording.AddSink(std::move(file));
    auto statistics = std::make_unique<StatisticsSink>();
    // Ownership passes to AddSink on the next line; this plain pointer is kept to read the figures
    // after Run.
    StatisticsSink* stats = statistics.get();
    recording.AddSink(std::move(statistics));

    ProgressLine progress(!o.quiet && IsTerminal(stderr));
    const RecordingOutcome outcome =
        recording.Run([&progress](const RecordingProgress& now) { progress.Show(now); });
    progress.Clear();

    if (outcome.readerGone) {
        return EXIT_OK; // the reader has what it wanted: nothing more to say
    }
    const ModuleMetadata& meta = *outcome.modules.front().metadata;
    // The second half makes sure that at least one of the two rates is there to print; the kit's
    // is preferred over the measured one.
    if (meta.rate.deviates && (meta.rate.kit || meta.rate.measured)) {
        std::fprintf(stderr,
                     "quelbrin: warning: module %d %s %s samples per second, more than "
                     "0.5%% away from the --rate %s the files record\n",
                     meta.plan.id, meta.rate.kit ? "runs at (the kit says)" : "delivered",
                     PlainNumber(meta.rate.kit ? *meta.rate.kit : *meta.rate.measured).c_str(),
                     PlainNumber(meta.rate.value).c_str());
    }
    // Standard output may carry the samples; the summary then goes to standard error.
    std::FILE* to = samplesOnStdout ? stderr : stdout;
    const SummaryInput summary{outcome, stats->Of(meta.plan.id), FormatName(p.file.format)};
    // --quiet silences the text summary only; JSON is printed whenever it is asked for.
    if (o.module.json) {
        std::fprintf(to, "%s\n", SummaryJson(summary).c_str());
    } else if (!o.quiet) {
        PrintSummary(to, summary);
    }
    // Flushed before Verdict writes to standard error, so the summary precedes the message when
    // both go to the same place.
    std::fflush(to);
    return Verdict(o, outcome);
}

} // namespace quelbrin_tool
