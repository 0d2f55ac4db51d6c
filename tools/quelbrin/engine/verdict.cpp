/*
 * Turns a finished recording's outcome into one exit code and the messages that explain it. The
 * checks run in order of precedence: failed modules, then failed sinks, then lost samples, and
 * only when none of these has decided the code, modules that never started or stopped by
 * themselves. Messages are printed as conditions are found, so several lines can precede the
 * single code returned. The loss wording is built from the events in each module's metadata.
 */
#include "verdict.h"

#include <string>

namespace quelbrin_tool {

namespace {

// Joins one module's loss events into a single phrase, separated by "; ". Verdict takes an empty
// result to mean there is no loss to report, so a module with only "failed" events yields nothing
// here.
std::string LossText(const ModuleMetadata& meta) {
    std::string what;
    for (const auto& e : meta.losses) {
        if (e.kind == "failed") {
            continue; // said with the failure
        }
        if (!what.empty()) {
            what += "; ";
        }
        if (e.kind == "overrun") {
            what += "channel " + std::to_string(e.channel) +
                    " overran (the module or the library could not keep up): its first gap "
                    "lies just before a sample from " + std::to_string(e.frame) + " to " +
                    std::to_string(e.lastFrame) +
                    ", and later gaps on it cannot be seen until the next start";
        } else if (e.kind == "short_of_count") {
            // An event of this kind requires a plan with a moduleCount, which is dereferenced
            // unchecked. Its frame is used as the number that arrived: a count of 1000 and frame
            // 990 read as 1000 counted, 990 arrived.
            what += "the module counted " + std::to_string(*meta.plan.moduleCount) +
                    " samples per channel but " + std::to_string(e.frame) + " arrived";
            // Ends the text: events before this one are already in it, later ones are not
            // reported.
            break;
        } else if (e.kind == "network") {
            what += std::to_string(e.samples) + " samples per channel before sample " +
                    std::to_string(e.frame) + " never arrived over the network";
        } else if (!e.sink.empty() && e.sink.rfind("publishing", 0) == 0) {
            // The rfind from position 0 is a prefix test, so a sink name starting with
            // "publishing" words the loss as the host's rather than as local writing falling
            // behind.
            what += std::to_string(e.samples) + " samples per channel before sample " +
                    std::to_string(e.frame) + " were dropped by the host: " + e.sink +
                    " fell behind";
        } else {
            // Every remaining kind lands here too, worded as a local backlog.
            what += std::to_string(e.samples) + " samples per channel from sample " +
                    std::to_string(e.frame) + " were dropped: writing fell behind";
        }
    }
    return what;
}

} // namespace

int Verdict(const RecordingOutcome& r, bool allowOverrun, std::FILE* to) {
    const bool several = r.modules.size() > 1;
    const auto who = [several](const ModuleMetadata& meta) {
        return several ? "module " + ModuleName(meta.plan) + ": " : std::string();
    };
    bool failed = false;
    for (const auto& m : r.modules) {
        const ModuleMetadata& meta = *m.metadata;
        if (meta.stop != StopReason::Failed) {
            continue;
        }
        // A lone module's failure decides everything: its own error code is returned, and sinks
        // and losses are not looked at.
        if (!several) {
            std::fprintf(to, "quelbrin: %s\n", meta.error.c_str());
            return m.errorCode;
        }
        std::fprintf(to,
                     "quelbrin: module %s failed after %llu samples per channel, and what it "
                     "held then was lost: %s; the other modules went on\n",
                     ModuleName(meta.plan).c_str(), static_cast<unsigned long long>(meta.frames),
                     meta.error.c_str());
        // The loop goes on so that each failed module gets its line; the code waits until the
        // sinks have been checked.
        failed = true;
    }
    for (const auto& sink : r.sinks) {
        if (sink.failed && sink.errorCode != EXIT_OK) {
            std::fprintf(to,
                         "quelbrin: %s; %llu samples per channel were written, the file is "
                         "whole up to there\n",
                         sink.error.c_str(), static_cast<unsigned long long>(sink.framesWritten));
            // The first such sink ends the verdict, so its code takes precedence over
            // EXIT_DATA_LOSS even when a module failed above.
            return sink.errorCode;
        }
    }
    bool lost = false;
    // With allowOverrun the losses are neither counted nor printed.
    if (!allowOverrun) {
        for (const auto& m : r.modules) {
            const std::string what = LossText(*m.metadata);
            if (!what.empty()) {
                std::fprintf(to,
                             "quelbrin: %ssamples were lost: %s; lower the rate or pass "
                             "--allow-overrun to accept the gaps\n",
                             who(*m.metadata).c_str(), what.c_str());
                lost = true;
            }
        }
    }
    // A failure among several modules arrives here whatever allowOverrun says, which is why the
    // two flags are kept apart.
    if (failed || lost) {
        return EXIT_DATA_LOSS;
    }
    int code = EXIT_OK;
    for (const auto& m : r.modules) {
        const ModuleMetadata& meta = *m.metadata;
        if (meta.stop == StopReason::NeverStarted) {
            std::fprintf(to,
                         "quelbrin: the start condition never came: module %s waited for %s "
                         "and no sample arrived\n",
                         ModuleName(meta.plan).c_str(),
                         meta.plan.option == 1   ? "its trigger"
                         : meta.plan.option == 2 ? "the threshold level"
                                                 : "its trigger or the threshold level");
            // Set only while no other code stands, whereas the branches below overwrite it. If
            // module 0 never started and module 1 stopped by itself, the result is EXIT_DEVICE in
            // either order.
            code = code == EXIT_OK ? EXIT_NOT_STARTED : code;
        } else if (meta.stop == StopReason::ModuleEnded && !meta.plan.moduleCount &&
                   meta.remote && meta.remote->hostEnd) {
            // serve begins its words so when it stopped the module for want of renewals.
            const bool leaseExpired = meta.remote->hostEnd->rfind("lease expired", 0) == 0;
            // Reached only without a moduleCount, since a module given a count is expected to end
            // by itself. This branch must precede the general one below, which would also match
            // but leave out the host's own words.
            std::fprintf(to,
                         "quelbrin: module %s was ended by its host after %llu samples per "
                         "channel (%s); the host says: %s\n",
                         ModuleName(meta.plan).c_str(),
                         static_cast<unsigned long long>(meta.frames),
                         leaseExpired ? "the lease of the client that started it expired: "
                                        "nothing renewed it in time, and the host freed it"
                                      : "its serve stopped, or another client stopped it",
                         meta.remote->hostEnd->c_str());
            code = EXIT_DEVICE;
        } else if (meta.stop == StopReason::ModuleEnded && !meta.plan.moduleCount) {
            // The simulated kit tells an unplug and replug between two looks; other kits
            // cannot, and the library's calls show such a module as one that stopped.
            const bool kitTellsReplug = meta.kit && meta.kit->simulated == true;
            // With no kit recorded, the kit counts as one that cannot tell, so the message keeps
            // the replug as a possible cause.
            std::fprintf(to,
                         "quelbrin: module %s stopped acquiring by itself after %llu samples "
                         "per channel; another program may have stopped it%s, or a capture "
                         "the simulated kit replays once has ended\n",
                         ModuleName(meta.plan).c_str(), static_cast<unsigned long long>(meta.frames),
                         kitTellsReplug ? ""
                                        : ", it may have been unplugged and plugged back "
                                          "quicker than the tool looks (this kit cannot "
                                          "tell)");
            code = EXIT_DEVICE;
        }
    }
    return code;
}

} // namespace quelbrin_tool
