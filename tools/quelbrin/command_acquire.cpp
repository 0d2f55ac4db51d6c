// quelbrin acquire: checks every argument, opens the library and the output, sets the
// module up, runs the acquisition and reports it.
#include <cmath>
#include <cstdio>
#include <memory>

#include "acquisition.h"
#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "session.h"
#include "settings.h"
#include "summary.h"
#include "terminal.h"

namespace quelbrin_tool {

namespace {

// The rate a file records when the user names none: the simulated module's default.
constexpr double DEFAULT_RATE = 100000.0;
constexpr uint64_t WAV_MAX_DATA_BYTES = UINT64_C(0xFFFFFFFF) - 36;

struct Prepared {
    ModuleSettings settings;
    Format format = Format::Csv;
    double rate = DEFAULT_RATE;
    AcquisitionPlan plan;
};

Prepared Prepare(const AcquireOptions& o) {
    Prepared p;
    p.settings = ParseSettings(o.settings);
    if (o.format) {
        const auto format = FormatFromName(*o.format);
        if (!format) {
            throw UsageError("unknown format '" + *o.format + "': choose csv, raw or wav");
        }
        p.format = *format;
    } else {
        p.format = FormatFromPath(o.output).value_or(Format::Csv);
    }
    p.rate = o.rate.value_or(DEFAULT_RATE);
    if (p.format == Format::Wav && p.rate != std::floor(p.rate)) {
        throw UsageError("a WAV header holds whole samples per second: --rate " +
                         std::to_string(p.rate) + " is not a whole number");
    }
    if (p.format != Format::Csv && o.output == "-" && IsTerminal(stdout)) {
        throw UsageError(std::string("refusing to write ") + FormatName(p.format) +
                         " samples to a terminal: use --output FILE or redirect standard "
                         "output");
    }

    auto& plan = p.plan;
    plan.channels = o.channels;
    plan.option = static_cast<uint8_t>(o.option);
    plan.trigger = o.trigger;
    plan.nominalRate = p.rate;
    plan.throttleMs = o.throttleMs;
    plan.duration = o.duration;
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
    if (o.samples) {
        plan.frames = static_cast<uint64_t>(*o.samples);
        if (plan.moduleCount && *plan.frames > *plan.moduleCount) {
            throw UsageError("--samples " + std::to_string(*plan.frames) +
                             " is more than the module acquires with its count of " +
                             std::to_string(*plan.moduleCount));
        }
    } else if (!o.duration) {
        plan.frames = plan.moduleCount;
    }
    if (p.format == Format::Wav && plan.frames &&
        *plan.frames * 2 * static_cast<uint64_t>(o.channels) > WAV_MAX_DATA_BYTES) {
        throw UsageError("a WAV file holds at most " +
                         std::to_string(WAV_MAX_DATA_BYTES / (2 * o.channels)) +
                         " samples per channel: use --format raw");
    }
    return p;
}

void RemoveOutput(const std::string& path, Format format) {
    if (path == "-") {
        return;
    }
    std::remove(path.c_str());
    if (format == Format::Raw) {
        std::remove(RawSidePath(path).c_str());
    }
}

int Verdict(const AcquireOptions& o, const AcquisitionResult& r) {
    if (r.stop == StopReason::Failed) {
        std::fprintf(stderr, "quelbrin: %s\n", r.error.c_str());
        return r.errorCode;
    }
    if (r.stop == StopReason::FileFull) {
        std::fprintf(stderr,
                     "quelbrin: the WAV file is full (4 GiB) and the acquisition ended: use "
                     "--format raw for longer acquisitions\n");
        return EXIT_OUTPUT;
    }
    if (r.DataLost() && !o.allowOverrun) {
        if (r.overrun != 0) {
            std::fprintf(stderr,
                         "quelbrin: samples were lost: %s overran (the module or the library "
                         "could not keep up); lower the rate or pass --allow-overrun to "
                         "accept the gaps\n",
                         OverrunChannels(r.overrun).c_str());
        } else {
            std::fprintf(stderr,
                         "quelbrin: samples were lost: the module counted %llu samples per "
                         "channel but %llu arrived; pass --allow-overrun to accept the gap\n",
                         static_cast<unsigned long long>(*r.moduleCount),
                         static_cast<unsigned long long>(r.frames));
        }
        return EXIT_DATA_LOSS;
    }
    if (r.stop == StopReason::ModuleEnded && !r.moduleCount) {
        std::fprintf(stderr,
                     "quelbrin: module %d stopped acquiring by itself after %llu samples per "
                     "channel; another program may have stopped it, or a capture the "
                     "simulated kit replays once has ended\n",
                     r.id, static_cast<unsigned long long>(r.frames));
        return EXIT_DEVICE;
    }
    return EXIT_OK;
}

} // namespace

int RunAcquire(const AcquireOptions& o) {
    Prepared p = Prepare(o);

    IgnoreBrokenPipe();
    LibrarySession session;
    const int id = ResolveModule(o.module.id, WaitBudget(o.module.waitSeconds));
    p.plan.id = id;

    auto out = std::make_unique<OutputFile>(o.output);
    const OutputDescription description{out->Name(), p.format, p.rate};
    const bool samplesOnStdout = out->IsStandardOutput();
    StreamInfo info;
    info.channels = o.channels;
    info.rate = p.rate;
    info.moduleId = id;
    info.expectedFrames = p.plan.frames;
    auto writer = MakeWriter(p.format, std::move(out), info);

    ProgressLine progress(!o.quiet && IsTerminal(stderr));
    AcquisitionResult result;
    try {
        ApplySettings(id, p.settings);
        // From here on Ctrl-C ends the acquisition cleanly; before, it simply ends the
        // program, which has nothing to undo yet.
        InstallInterruptHandler();
        result = RunAcquisition(p.plan, *writer, progress);
    } catch (const ToolError&) {
        // Nothing was acquired: no file is left behind.
        writer.reset();
        RemoveOutput(o.output, p.format);
        throw;
    }
    if (p.settings.clock && !o.rate) {
        result.notes.push_back("a clock was selected but no --rate given: the file records " +
                               std::to_string(static_cast<long>(DEFAULT_RATE)) +
                               " samples per second");
    }

    // Standard output may carry the samples; the summary then goes to standard error.
    std::FILE* summary = samplesOnStdout ? stderr : stdout;
    if (o.module.json) {
        std::fprintf(summary, "%s\n", SummaryJson(result, description).c_str());
    } else if (!o.quiet) {
        PrintSummary(summary, result, description);
    }
    std::fflush(summary);
    return Verdict(o, result);
}

} // namespace quelbrin_tool
