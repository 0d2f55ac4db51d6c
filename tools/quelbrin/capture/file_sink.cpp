#include "file_sink.h"

#include <cmath>
#include <cstdio>

#include "errors.h"

namespace quelbrin_tool {

namespace {

// What a part's metadata may still grow by at its end: its frame counts, the recording's
// length and how it stopped.
constexpr uint64_t METADATA_GROWTH = 160;

// True once the module's start call has returned.
bool Started(const ModuleMetadata& meta) { return meta.started.utc != SystemClock::time_point{}; }

// `path` with `tag` put before its extension, or at its end when it has none.
std::string BeforeExtension(const std::string& path, const char* tag) {
    if (!HasExtension(path)) {
        return path + tag;
    }
    const auto dot = path.rfind('.');
    return path.substr(0, dot) + tag + path.substr(dot);
}

} // namespace

std::string PartPath(const std::string& path, int part) {
    char number[16];
    std::snprintf(number, sizeof number, "-%04d", part);
    return BeforeExtension(path, number);
}

std::string ModulePath(const std::string& path, int module) {
    char number[16];
    std::snprintf(number, sizeof number, "-m%02d", module);
    return BeforeExtension(path, number);
}

std::string EventPath(const std::string& path, int event) {
    char number[16];
    std::snprintf(number, sizeof number, "-e%04d", event);
    return BeforeExtension(path, number);
}

std::string ModulePath(const std::string& path, const ModulePlan& plan) {
    if (plan.host.empty()) {
        return ModulePath(path, plan.id);
    }
    char number[16];
    std::snprintf(number, sizeof number, "-m%02d", plan.remoteId);
    return BeforeExtension(path, ("-" + plan.host + number).c_str());
}


FileSink::FileSink(const ModulePlan& plan, FileSinkOptions options)
    : plan_(plan), options_(std::move(options)) {
    auto initial = std::make_shared<ModuleMetadata>();
    initial->plan = plan_;
    if (plan_.declaredRate) {
        initial->rate.value = *plan_.declaredRate;
        initial->rate.declared = true;
    }
    last_ = initial;
    // A file already there is replaced by the first sample, not before: a capture that
    // never starts leaves it (and its side file) as they were.
    waiting_ = KeepUntilFirstSample(Splitting() ? PartPath(options_.path, 1) : options_.path);
    if (!waiting_) {
        OpenPart(0);
    }
}

FileSink::~FileSink() = default;

std::string FileSink::Name() const {
    if (options_.path == "-") {
        return "standard output";
    }
    // Parts asked for are NAME-0001.EXT, ... from the start: the name is the first of
    // them, a file that exists (the notes name the last).
    const bool partsAsked = options_.splitBytes || options_.splitSeconds;
    return partsAsked ? PartPath(options_.path, 1) : options_.path;
}

void FileSink::OpenPart(uint64_t first) {
    Part part;
    part.first = first;
    part.path = Splitting() ? PartPath(options_.path, static_cast<int>(parts_.size()) + 1)
                            : options_.path;
    auto out = std::make_unique<OutputFile>(part.path);
    // Metadata goes only beside a regular file: never "/dev/null.json".
    if (out->Seekable() && !out->IsStandardOutput()) {
        part.side = part.path + ".json";
    }
    StreamShape shape = options_.shape;
    if (Splitting()) {
        shape.frames.reset();
    }
    writer_ = MakeFormatWriter(options_.format, std::move(out), shape);
    parts_.push_back(part);
    partFrames_ = 0;
    // Before the start call there is nothing true to say about when: the side file is
    // written once the module's metadata has come (Flush), not with an empty start.
    sideFor_.reset();
    if (!part.side.empty() && Started(*last_)) {
        WriteSide(parts_.back(), *last_, false);
        sideFor_ = last_;
    }
}

PartDescription FileSink::Describe(const Part& part, bool complete) const {
    PartDescription d;
    d.format = FormatName(options_.format);
    d.encoding = FormatEncoding(options_.format);
    d.data = FileNameText(part.path);
    if (Splitting()) {
        d.part = static_cast<int>(&part - parts_.data()) + 1;
    }
    d.firstFrame = part.first;
    d.frames = part.frames;
    d.timeColumn = options_.shape.timeColumn;
    d.complete = complete;
    d.recordingFrames = recordingFrames_;
    return d;
}

void FileSink::WriteSide(const Part& part, const ModuleMetadata& meta, bool complete) {
    WriteTextFile(part.side, CaptureMetadataJson(meta, Describe(part, complete)));
}

uint64_t FileSink::PartByteLimit() const {
    uint64_t limit = std::min(writer_->Limit(), options_.formatLimit.value_or(UINT64_MAX));
    if (options_.splitBytes) {
        limit = std::min(limit, *options_.splitBytes);
    }
    return limit;
}

uint64_t FileSink::TrailerReserve() {
    // A size limit counts every byte of a part, the metadata a format keeps after its
    // samples too (the format's own limit keeps room of its own).
    if (!options_.splitBytes) {
        return 0;
    }
    if (reserveFor_ != last_ || reservePart_ != parts_.size()) {
        reserveFor_ = last_;
        reservePart_ = parts_.size();
        const uint64_t bytes =
            writer_->TrailerBytes(CaptureMetadataJson(*last_, Describe(parts_.back(), true)));
        reserve_ = bytes == 0 ? 0 : bytes + METADATA_GROWTH;
    }
    return reserve_;
}

void FileSink::ClosePart(const ModuleMetadata& meta, bool last, bool failed) {
    Part& part = parts_.back();
    part.frames = partFrames_;
    const double rate = meta.rate.value;
    std::string json;
    if (!failed) {
        json = CaptureMetadataJson(meta, Describe(part, true));
        if (options_.splitBytes &&
            writer_->Bytes() + writer_->TrailerBytes(json) > PartByteLimit()) {
            // What the end added outgrew the room kept: the part keeps to its size.
            json.clear();
            notes_.push_back("the metadata of " + part.path + " would take it past " +
                             std::to_string(PartByteLimit()) + " bytes: it is in " +
                             (part.side.empty() ? std::string("no file") : part.side) +
                             " only");
        }
    }
    try {
        writer_->Finish(rate, json);
    } catch (const ToolError&) {
        if (!failed) {
            throw;
        }
    }
    for (const auto& note : writer_->Notes()) {
        notes_.push_back(note);
    }
    done_ += partFrames_;
    partFrames_ = 0;
    (void)last;
}

void FileSink::Write(const FrameBlock& block) {
    if (block.module != plan_.id || failed_) {
        return;
    }
    if (block.metadata) {
        last_ = block.metadata;
    }
    try {
        if (waiting_ && block.Frames() != 0) {
            waiting_ = false;
            OpenPart(0);
        }
        std::size_t from = 0;
        const std::size_t count = block.Frames();
        while (from < count) {
            if (partFrames_ == 0) {
                partArrival_ = block.arrival;
            }
            std::size_t room = count - from;
            if (options_.splitSeconds) {
                // Parts of exact lengths need a rate known before the samples: --rate or
                // the kit's; a measured one would move the cuts as it settles.
                double rate = options_.shape.rate.value_or(0);
                if (rate <= 0 && last_ && last_->rate.kit) {
                    rate = *last_->rate.kit;
                }
                if (rate > 0) {
                    const auto perPart = std::max<uint64_t>(
                        1, static_cast<uint64_t>(std::llround(*options_.splitSeconds * rate)));
                    room = static_cast<std::size_t>(
                        std::min<uint64_t>(room, perPart - std::min(perPart, partFrames_)));
                } else if (partFrames_ != 0 &&
                           std::chrono::duration<double>(block.arrival - partArrival_).count() >=
                               *options_.splitSeconds) {
                    room = 0;
                }
            }
            const uint64_t limit = PartByteLimit();
            const uint64_t used = writer_->Bytes() + TrailerReserve();
            const uint64_t budget = limit - std::min(limit, used);
            const std::size_t n = room == 0 ? 0 : writer_->Write(block, from, room, budget);
            partFrames_ += n;
            from += n;
            if (from == count) {
                break;
            }
            if (n == 0 && partFrames_ == 0) {
                throw OutputError("a part of " + std::to_string(limit) +
                                  " bytes cannot hold one frame");
            }
            // The part is full: it is finished and the next begins with the next frame.
            if (!Splitting()) {
                if (writer_->Output().IsStandardOutput() || !writer_->Output().Seekable()) {
                    throw OutputError(Name() + " holds no more: a " +
                                      std::string(FormatName(options_.format)) +
                                      " file ends at 4 GiB; write to a file, which goes on in "
                                      "parts, or use --format raw");
                }
                // The capture goes on in parts; the first file takes the first part's name.
                autoSplit_ = true;
                Part& first = parts_.back();
                const std::string oldPath = first.path;
                const std::string oldSide = first.side;
                first.path = PartPath(options_.path, 1);
                first.side = oldSide.empty() ? std::string() : first.path + ".json";
                ClosePart(*last_, false, false);
                // As with --output, a file of that name is replaced (Windows' rename
                // would refuse it).
                std::remove(first.path.c_str());
                if (std::rename(oldPath.c_str(), first.path.c_str()) != 0) {
                    throw OutputError("cannot rename " + oldPath + " to " + first.path);
                }
                if (!oldSide.empty()) {
                    std::remove(oldSide.c_str());
                    WriteSide(first, *last_, true);
                }
                notes_.push_back(Name() + " reached the 4 GiB a WAV file holds: the capture "
                                          "went on in parts, the first renamed " +
                                 first.path);
            } else {
                ClosePart(*last_, false, false);
                if (!parts_.back().side.empty()) {
                    WriteSide(parts_.back(), *last_, true);
                }
            }
            OpenPart(block.first + from);
        }
    } catch (const ToolError&) {
        Salvage();
        throw;
    }
}

void FileSink::Salvage() {
    failed_ = true;
    if (writer_) {
        partFrames_ = writer_->Salvage(partFrames_);
    }
}

void FileSink::Flush() {
    if (failed_ || waiting_) {
        return;
    }
    try {
        writer_->Flush(last_->rate.value);
        // The side file follows what became known (the start, the rate, losses), so that
        // a capture killed on the way says what it knew.
        Part& part = parts_.back();
        if (!part.side.empty() && sideFor_ != last_ && Started(*last_)) {
            sideFor_ = last_;
            part.frames = partFrames_;
            WriteSide(part, *last_, false);
        }
    } catch (const ToolError&) {
        Salvage();
        throw;
    }
}

void FileSink::Finish(const RecordingOutcome& outcome) {
    std::shared_ptr<const ModuleMetadata> final = last_;
    for (const auto& m : outcome.modules) {
        if (m.metadata && m.metadata->plan.id == plan_.id) {
            final = m.metadata;
        }
    }
    recordingFrames_ = done_ + partFrames_;
    if (waiting_) {
        notes_.push_back("no sample arrived: " + options_.path + " is left as it was" +
                         (options_.metaPath ? ", and so is " + *options_.metaPath : ""));
        return;
    }
    std::string closeFailure;
    try {
        ClosePart(*final, true, failed_);
    } catch (const ToolError& e) {
        // The end of the file could not be written: keep what is whole, then say so.
        closeFailure = e.what();
        Salvage();
        recordingFrames_ = done_ + partFrames_;
        ClosePart(*final, true, true);
    }
    // Every part's side file ends with what the whole recording knows at its end.
    std::string sideFailure;
    for (const auto& part : parts_) {
        if (part.side.empty()) {
            continue;
        }
        try {
            WriteSide(part, *final, true);
        } catch (const ToolError& e) {
            sideFailure = e.what();
        }
    }
    if (options_.metaPath) {
        Part whole;
        whole.path = options_.path == "-" ? std::string("-") : options_.path;
        whole.frames = *recordingFrames_;
        PartDescription d = Describe(parts_.front(), true);
        d.part.reset();
        d.data = options_.path == "-" ? std::string("-") : FileNameText(options_.path);
        d.firstFrame = 0;
        d.frames = *recordingFrames_;
        try {
            WriteTextFile(*options_.metaPath, CaptureMetadataJson(*final, d));
        } catch (const ToolError& e) {
            sideFailure = e.what();
        }
    }
    if (!closeFailure.empty()) {
        throw OutputError(closeFailure);
    }
    if (!sideFailure.empty()) {
        throw OutputError(sideFailure);
    }
}

void FileSink::Abandon() {
    // Nothing was acquired: no file is left behind.
    writer_.reset();
    for (const auto& part : parts_) {
        if (part.path != "-" && !part.side.empty()) {
            std::remove(part.path.c_str());
            std::remove(part.side.c_str());
        }
    }
}

std::vector<std::string> FileSink::Notes() const {
    std::vector<std::string> notes = notes_;
    if (parts_.size() > 1) {
        notes.push_back(std::to_string(parts_.size()) + " parts: " + parts_.front().path +
                        " to " + parts_.back().path);
    }
    for (const auto& part : parts_) {
        if (!part.side.empty() && parts_.size() == 1) {
            notes.push_back("metadata in " + part.side);
        }
    }
    if (options_.path == "-" && !options_.metaPath) {
        notes.push_back("samples on standard output carry no side file: --meta FILE writes "
                        "their metadata");
    }
    if (options_.metaPath && !waiting_) {
        notes.push_back("metadata in " + *options_.metaPath);
    }
    return notes;
}

} // namespace quelbrin_tool
