#include "hdf5_capture.h"

#include <hdf5.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "errors.h"

namespace quelbrin_tool {

namespace {

constexpr const char* MODULES_GROUP = "modules";
constexpr const char* LOSS_EVENTS = "loss_events";
constexpr hsize_t LOSS_CHUNK_ROWS = 256;
constexpr hsize_t LOSS_COLUMNS = 4;
// Room the file keeps on disk past what HDF5 has used, so that a full disk is met while
// there is still room to end the file well: the last metadata, the final attributes.
constexpr uint64_t END_RESERVE = 1 << 20;
constexpr uint64_t END_RESERVE_PER_MODULE = 64 << 10;
// The room is taken in steps of this much more, not at every write.
constexpr uint64_t ROOM_STEP = 4 << 20;

// HDF5 keeps one error stack per thread, each printing by default: every thread that calls
// HDF5 silences its own, and failures are reported in the tool's words.
void Quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// An HDF5 identifier closed with the function that belongs to its kind.
class Handle {
public:
    Handle() = default;
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset();
            id_ = other.id_;
            close_ = other.close_;
            other.id_ = -1;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t Get() const { return id_; }
    bool Valid() const { return id_ >= 0; }
    // Closes now; false when HDF5 reports a failure (the last writes can fail here).
    bool Reset() {
        bool ok = true;
        if (id_ >= 0 && close_ != nullptr) {
            ok = close_(id_) >= 0;
        }
        id_ = -1;
        return ok;
    }

private:
    hid_t id_ = -1;
    herr_t (*close_)(hid_t) = nullptr;
};

herr_t NoteError(unsigned, const H5E_error2_t* error, void* data) {
    auto* text = static_cast<std::string*>(data);
    if (error->desc != nullptr && error->desc[0] != '\0') {
        *text = error->desc; // walking downward, the innermost cause comes last
    }
    return 0;
}

// The innermost cause HDF5 gives for the failure just seen; for a failed system call, the
// system's own message.
std::string LastHdf5Error() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, NoteError, &text);
    H5Eclear2(H5E_DEFAULT);
    const std::string marker = "error message = '";
    const auto at = text.find(marker);
    if (at != std::string::npos) {
        const auto end = text.find('\'', at + marker.size());
        return text.substr(at + marker.size(), end == std::string::npos ? std::string::npos
                                                                        : end - at - marker.size());
    }
    return text.empty() ? "HDF5 reports a failure" : text;
}

Handle FileAccess() {
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // Single-writer/multiple-reader mode needs the newest file format.
    if (!fapl.Valid() ||
        H5Pset_libver_bounds(fapl.Get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
        return Handle();
    }
    return fapl;
}

Handle BoolType() {
    // The enumeration h5py and NumPy read as a bool.
    Handle type(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
    const int8_t no = 0;
    const int8_t yes = 1;
    H5Tenum_insert(type.Get(), "FALSE", &no);
    H5Tenum_insert(type.Get(), "TRUE", &yes);
    return type;
}

bool WriteAttribute(hid_t object, const Attribute& a) {
    if (H5Aexists(object, a.name.c_str()) > 0 && H5Adelete(object, a.name.c_str()) < 0) {
        return false;
    }
    Handle space(H5Screate(H5S_SCALAR), H5Sclose);
    Handle type;
    const void* data = nullptr;
    const char* text = nullptr;
    std::vector<const char*> texts;
    int8_t flag = 0;
    const auto textType = [] {
        Handle t(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(t.Get(), H5T_VARIABLE);
        H5Tset_cset(t.Get(), H5T_CSET_UTF8);
        return t;
    };
    if (const auto* s = std::get_if<std::string>(&a.value)) {
        type = textType();
        text = s->c_str();
        data = &text;
    } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
        type = Handle(H5Tcopy(H5T_NATIVE_INT64), H5Tclose);
        data = i;
    } else if (const auto* d = std::get_if<double>(&a.value)) {
        type = Handle(H5Tcopy(H5T_NATIVE_DOUBLE), H5Tclose);
        data = d;
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&a.value)) {
        // A list of texts, as h5py reads an array of str.
        type = textType();
        for (const auto& item : *list) {
            texts.push_back(item.c_str());
        }
        const hsize_t length = texts.size();
        space = Handle(H5Screate_simple(1, &length, nullptr), H5Sclose);
        data = texts.data();
    } else if (const auto* rows = std::get_if<NumberRows>(&a.value)) {
        type = Handle(H5Tcopy(H5T_NATIVE_DOUBLE), H5Tclose);
        const hsize_t shape[2] = {rows->values.size() / rows->columns, rows->columns};
        space = Handle(H5Screate_simple(2, shape, nullptr), H5Sclose);
        data = rows->values.data();
    } else {
        type = BoolType();
        flag = std::get<bool>(a.value) ? 1 : 0;
        data = &flag;
    }
    Handle attribute(H5Acreate2(object, a.name.c_str(), type.Get(), space.Get(), H5P_DEFAULT,
                                H5P_DEFAULT),
                     H5Aclose);
    return attribute.Valid() && H5Awrite(attribute.Get(), type.Get(), data) >= 0 &&
           attribute.Reset();
}

} // namespace

std::string Hdf5ModuleGroup(int moduleId) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d", moduleId);
    return Hdf5ModuleGroup(std::string(name));
}

std::string Hdf5ModuleGroup(const std::string& tag) {
    return std::string("/") + MODULES_GROUP + "/" + tag;
}

struct Hdf5Capture::Handles {
    Handle file;
    Handle modules;
};

struct Hdf5Capture::Module {
    std::string tag; // the group's name under /modules
    int channels = 0;
    Handle group;
    Handle data[2];
    Handle loss;
    // Samples from `bufferStart` (a chunk boundary) not yet in a whole chunk of the file; a
    // flush writes them as a part chunk and keeps them, so that the chunk is written whole
    // once it fills.
    std::vector<uint16_t> buffer[2];
    uint64_t bufferStart = 0;
    uint64_t frames = 0;
    uint64_t written = 0; // frames in every channel's dataset
    uint64_t lossRows = 0;
    Attributes late; // to write once the reader mode has ended
};

// A chunk on its way to the file: its samples (a whole chunk, zeros past the ones it holds,
// as HDF5 fills it), then, from a pool thread, the bytes HDF5's shuffle and deflate filters
// would have stored for them.
struct ChunkJob {
    uint64_t* written = nullptr; // the module's frames in every channel's dataset
    bool last = false;           // the chunk's last channel: once it is in, all of them are
    hid_t dataset = -1;
    hsize_t start = 0;  // the chunk's first sample
    hsize_t extent = 0; // the dataset's extent once this chunk is in the file
    std::vector<uint16_t> samples;
    std::vector<Bytef> bytes;
    bool ok = false;
    bool done = false; // under the compressor's mutex
};

// The threads that compress chunks. Jobs come out in the order they went in, so that a part
// chunk a flush wrote never lands after the whole chunk that replaces it.
class Hdf5Capture::Compressor {
public:
    Compressor(int threads, int level) : level_(level) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { Run(); });
        }
    }
    ~Compressor() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    std::size_t Threads() const { return threads_.size(); }

    void Submit(std::unique_ptr<ChunkJob> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(job.get());
            inOrder_.push_back(std::move(job));
        }
        work_.notify_one();
    }

    // The oldest job once it is compressed; null when there is none, or when it is not done
    // yet and `wait` is false.
    std::unique_ptr<ChunkJob> TakeOldest(bool wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait) {
            finished_.wait(lock, [this] { return inOrder_.empty() || inOrder_.front()->done; });
        }
        if (inOrder_.empty() || !inOrder_.front()->done) {
            return nullptr;
        }
        std::unique_ptr<ChunkJob> job = std::move(inOrder_.front());
        inOrder_.pop_front();
        return job;
    }

    std::size_t Pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inOrder_.size();
    }

    // A job written already, to fill again: its buffers keep their room.
    void Recycle(std::unique_ptr<ChunkJob> job) { spare_.push_back(std::move(job)); }
    std::unique_ptr<ChunkJob> Fresh() {
        if (spare_.empty()) {
            return std::make_unique<ChunkJob>();
        }
        std::unique_ptr<ChunkJob> job = std::move(spare_.back());
        spare_.pop_back();
        job->ok = false;
        job->done = false;
        return job;
    }

private:
    void Run() {
        std::vector<Bytef> shuffled;
        for (;;) {
            ChunkJob* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (waiting_.empty()) {
                    return;
                }
                job = waiting_.front();
                waiting_.pop_front();
            }
            Compress(*job, shuffled);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job->done = true;
            }
            finished_.notify_all();
        }
    }

    // HDF5's shuffle of 2-byte values (every value's first byte, then every second byte; the
    // file's values are little-endian), then its deflate: a zlib stream of compress2.
    void Compress(ChunkJob& job, std::vector<Bytef>& shuffled) const {
        const std::size_t n = job.samples.size();
        shuffled.resize(2 * n);
        const uint16_t* in = job.samples.data();
        Bytef* low = shuffled.data();
        Bytef* high = low + n;
        for (std::size_t i = 0; i < n; ++i) {
            low[i] = static_cast<Bytef>(in[i] & 0xFF);
            high[i] = static_cast<Bytef>(in[i] >> 8);
        }
        uLongf size = compressBound(static_cast<uLong>(2 * n));
        job.bytes.resize(size);
        job.ok = compress2(job.bytes.data(), &size, shuffled.data(), static_cast<uLong>(2 * n),
                           level_) == Z_OK;
        job.bytes.resize(job.ok ? size : 0);
    }

    const int level_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<ChunkJob*> waiting_;                  // not yet taken by a thread
    std::deque<std::unique_ptr<ChunkJob>> inOrder_;  // every job not yet written, oldest first
    bool stopping_ = false;
    std::vector<std::unique_ptr<ChunkJob>> spare_;   // the capture's thread only
    std::vector<std::thread> threads_;
};

namespace {

int CompressThreads(int asked) {
    if (asked > 0) {
        return asked;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

// Chunks on their way per compressing thread: enough to keep every thread busy while the
// capture's thread writes, few enough to bound the memory (256 KiB each, twice).
constexpr std::size_t JOBS_PER_THREAD = 4;

} // namespace

Hdf5Capture::Hdf5Capture(const std::string& path, const Hdf5Layout& layout,
                         const Attributes& file)
    : path_(path), layout_(layout), handles_(std::make_unique<Handles>()) {
    Quiet();
    const bool littleEndian = H5Tequal(H5T_NATIVE_UINT16, H5T_STD_U16LE) > 0;
    directChunks_ = !layout.compress && littleEndian;
    if (layout.compress && littleEndian) {
        compressor_ = std::make_unique<Compressor>(CompressThreads(layout.compressThreads),
                                                   layout.deflateLevel);
    }
    const Handle fapl = FileAccess();
    handles_->file = Handle(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.Get()),
                            H5Fclose);
    if (!handles_->file.Valid()) {
        Fail("cannot create");
    }
    room_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (room_ < 0) {
        Fail("cannot create");
    }
    handles_->modules = Handle(H5Gcreate2(handles_->file.Get(), MODULES_GROUP, H5P_DEFAULT,
                                          H5P_DEFAULT, H5P_DEFAULT),
                               H5Gclose);
    if (!handles_->modules.Valid()) {
        Fail("cannot write");
    }
    for (const auto& a : file) {
        if (!WriteAttribute(handles_->file.Get(), a)) {
            Fail("cannot write attribute " + a.name + " to");
        }
    }
}

Hdf5Capture::~Hdf5Capture() {
    if (!closed_) {
        try {
            Close();
        } catch (const ToolError&) {
            // The owner that cares calls Close itself and hears of the failure.
        }
    }
    if (room_ >= 0) {
        close(room_);
    }
}

void Hdf5Capture::MakeRoom(uint64_t bytes) {
    haddr_t used = 0;
    struct stat info {};
    if (H5Fget_eoa(handles_->file.Get(), &used) < 0 || fstat(room_, &info) != 0) {
        Fail("cannot write");
    }
    const uint64_t reserve = END_RESERVE + END_RESERVE_PER_MODULE * modules_.size();
    const uint64_t needed = used + bytes + reserve;
    if (static_cast<uint64_t>(info.st_size) >= needed) {
        return;
    }
    // The disk gives the room now or says it has none: what HDF5 then writes lies within
    // the file's own bytes and cannot fail for want of space.
    // From the file's end on: what lies before it is the file's already, and asking for it
    // again would have the file system walk the whole file at every step.
    const off_t from = static_cast<off_t>(info.st_size);
    int error = posix_fallocate(room_, from, static_cast<off_t>(needed + ROOM_STEP) - from);
    if (error != 0) {
        error = posix_fallocate(room_, from, static_cast<off_t>(needed) - from);
    }
    if (error != 0) {
        failed_ = true;
        throw OutputError("cannot write " + path_ + ": " + std::strerror(error));
    }
}

std::size_t Hdf5Capture::AddModule(int moduleId, int channels, const Attributes& attributes,
                                   const std::vector<Attributes>& channelAttributes) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d", moduleId);
    return AddModule(std::string(name), channels, attributes, channelAttributes);
}

std::size_t Hdf5Capture::AddModule(const std::string& tag, int channels,
                                   const Attributes& attributes,
                                   const std::vector<Attributes>& channelAttributes) {
    auto m = std::make_unique<Module>();
    m->tag = tag;
    m->channels = channels;
    m->group = Handle(H5Gcreate2(handles_->modules.Get(), tag.c_str(), H5P_DEFAULT, H5P_DEFAULT,
                                 H5P_DEFAULT),
                      H5Gclose);
    if (!m->group.Valid()) {
        Fail("cannot write");
    }

    const hsize_t chunk = layout_.chunkSamples;
    const hsize_t empty = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    Handle space(H5Screate_simple(1, &empty, &unlimited), H5Sclose);
    Handle create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(create.Get(), 1, &chunk);
    if (layout_.compress) {
        H5Pset_shuffle(create.Get());
        H5Pset_deflate(create.Get(), static_cast<unsigned>(layout_.deflateLevel));
    }
    // Room for the chunk being filled and the one a flush left partly written.
    Handle access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    H5Pset_chunk_cache(access.Get(), 521, 4 * chunk * sizeof(uint16_t), 1.0);
    for (int c = 0; c < channels; ++c) {
        const std::string dataset = "ch" + std::to_string(c);
        m->data[c] = Handle(H5Dcreate2(m->group.Get(), dataset.c_str(), H5T_STD_U16LE,
                                       space.Get(), H5P_DEFAULT, create.Get(), access.Get()),
                            H5Dclose);
        if (!m->data[c].Valid()) {
            Fail("cannot write");
        }
        const Attribute unit{"values", std::string("module values 0 to 65535")};
        WriteAttribute(m->data[c].Get(), unit);
        if (static_cast<std::size_t>(c) < channelAttributes.size()) {
            for (const auto& a : channelAttributes[static_cast<std::size_t>(c)]) {
                if (!WriteAttribute(m->data[c].Get(), a)) {
                    Fail("cannot write attribute " + a.name + " of " + dataset + " to");
                }
            }
        }
        m->buffer[c].reserve(layout_.chunkSamples);
    }

    const hsize_t lossEmpty[2] = {0, LOSS_COLUMNS};
    const hsize_t lossMax[2] = {H5S_UNLIMITED, LOSS_COLUMNS};
    const hsize_t lossChunk[2] = {LOSS_CHUNK_ROWS, LOSS_COLUMNS};
    Handle lossSpace(H5Screate_simple(2, lossEmpty, lossMax), H5Sclose);
    Handle lossCreate(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    H5Pset_chunk(lossCreate.Get(), 2, lossChunk);
    m->loss = Handle(H5Dcreate2(m->group.Get(), LOSS_EVENTS, H5T_STD_U64LE, lossSpace.Get(),
                                H5P_DEFAULT, lossCreate.Get(), H5P_DEFAULT),
                     H5Dclose);
    if (!m->loss.Valid() ||
        !WriteAttribute(m->loss.Get(), {"columns", std::string("channel,frame_index,last_index,later_undetectable")})) {
        Fail("cannot write");
    }
    for (const auto& a : attributes) {
        if (!WriteAttribute(m->group.Get(), a)) {
            Fail("cannot write attribute " + a.name + " to");
        }
    }
    modules_.push_back(std::move(m));
    return modules_.size() - 1;
}

void Hdf5Capture::Begin() {
    Quiet();
    if (H5Fstart_swmr_write(handles_->file.Get()) < 0) {
        Fail("cannot switch to reader mode");
    }
    begun_ = true;
}

void Hdf5Capture::Append(std::size_t module, const uint16_t* channel0,
                         const uint16_t* channel1, std::size_t frames) {
    Quiet();
    Module& m = *modules_.at(module);
    if (failed_) {
        throw OutputError("cannot write " + path_ + ": an earlier write failed");
    }
    const uint16_t* sources[2] = {channel0, channel1};
    const std::size_t chunk = layout_.chunkSamples;
    std::size_t done = 0;
    while (done < frames) {
        auto& first = m.buffer[0];
        const std::size_t part = std::min(chunk - first.size(), frames - done);
        for (int c = 0; c < m.channels; ++c) {
            m.buffer[c].insert(m.buffer[c].end(), sources[c] + done, sources[c] + done + part);
        }
        done += part;
        m.frames += part;
        if (first.size() == chunk) {
            WriteBuffered(m, true);
        }
    }
}

void Hdf5Capture::WriteBuffered(Module& m, bool whole) {
    const hsize_t count = m.buffer[0].size();
    if (count == 0) {
        return;
    }
    const hsize_t start = m.bufferStart;
    const hsize_t extent = start + count;
    if (compressor_) {
        // To the compressing threads; the extent grows as each chunk is written, so a
        // reader never sees samples that are not in the file yet.
        for (int c = 0; c < m.channels; ++c) {
            std::unique_ptr<ChunkJob> job = compressor_->Fresh();
            job->written = &m.written;
            job->last = c == m.channels - 1;
            job->dataset = m.data[c].Get();
            job->start = start;
            job->extent = extent;
            if (whole) {
                job->samples.swap(m.buffer[c]);
                m.buffer[c].clear();
                m.buffer[c].reserve(layout_.chunkSamples);
            } else {
                job->samples.assign(m.buffer[c].begin(), m.buffer[c].end());
            }
            job->samples.resize(layout_.chunkSamples, 0);
            compressor_->Submit(std::move(job));
        }
        if (whole) {
            m.bufferStart = extent;
        }
        WriteCompressed(false);
        return;
    }
    // Every dataset is extended only over samples that are then written: the room comes
    // first, so that a full disk never leaves an extent over samples that are not there.
    MakeRoom(count * sizeof(uint16_t) * static_cast<uint64_t>(m.channels));
    for (int c = 0; c < m.channels; ++c) {
        const hid_t dataset = m.data[c].Get();
        if (H5Dset_extent(dataset, &extent) < 0) {
            Fail("cannot write");
        }
        if (whole && directChunks_ && count == layout_.chunkSamples) {
            // A whole chunk without filters is its bytes: written as they are, past the
            // chunk cache and the conversion steps.
            if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &start, count * sizeof(uint16_t),
                               m.buffer[c].data()) < 0) {
                Fail("cannot write");
            }
            continue;
        }
        Handle fileSpace(H5Dget_space(dataset), H5Sclose);
        Handle memorySpace(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (H5Sselect_hyperslab(fileSpace.Get(), H5S_SELECT_SET, &start, nullptr, &count,
                                nullptr) < 0 ||
            H5Dwrite(dataset, H5T_NATIVE_UINT16, memorySpace.Get(), fileSpace.Get(),
                     H5P_DEFAULT, m.buffer[c].data()) < 0) {
            Fail("cannot write");
        }
    }
    m.written = extent;
    if (whole) {
        m.bufferStart = extent;
        for (int c = 0; c < m.channels; ++c) {
            m.buffer[c].clear();
        }
    }
}

void Hdf5Capture::WriteCompressed(bool all) {
    const std::size_t most = JOBS_PER_THREAD * compressor_->Threads();
    for (;;) {
        const bool wait = all || compressor_->Pending() > most;
        std::unique_ptr<ChunkJob> job = compressor_->TakeOldest(wait);
        if (!job) {
            return;
        }
        if (!job->ok) {
            failed_ = true;
            throw OutputError("cannot compress a chunk for " + path_ + ": zlib fails");
        }
        MakeRoom(job->bytes.size());
        if (H5Dset_extent(job->dataset, &job->extent) < 0 ||
            H5Dwrite_chunk(job->dataset, H5P_DEFAULT, 0, &job->start, job->bytes.size(),
                           job->bytes.data()) < 0) {
            Fail("cannot write");
        }
        if (job->last) {
            *job->written = job->extent;
        }
        compressor_->Recycle(std::move(job));
    }
}

void Hdf5Capture::AddLoss(std::size_t module, int channel, uint64_t frameIndex,
                          uint64_t lastIndex, bool laterUndetectable) {
    Quiet();
    Module& m = *modules_.at(module);
    if (failed_) {
        throw OutputError("cannot write " + path_ + ": an earlier write failed");
    }
    MakeRoom(LOSS_CHUNK_ROWS * LOSS_COLUMNS * sizeof(uint64_t));
    const hsize_t extent[2] = {m.lossRows + 1, LOSS_COLUMNS};
    if (H5Dset_extent(m.loss.Get(), extent) < 0) {
        Fail("cannot write");
    }
    const hsize_t start[2] = {m.lossRows, 0};
    const hsize_t count[2] = {1, LOSS_COLUMNS};
    const uint64_t row[LOSS_COLUMNS] = {static_cast<uint64_t>(channel), frameIndex,
                                        std::max(frameIndex, lastIndex),
                                        laterUndetectable ? 1u : 0u};
    Handle fileSpace(H5Dget_space(m.loss.Get()), H5Sclose);
    Handle memorySpace(H5Screate_simple(2, count, nullptr), H5Sclose);
    if (H5Sselect_hyperslab(fileSpace.Get(), H5S_SELECT_SET, start, nullptr, count,
                            nullptr) < 0 ||
        H5Dwrite(m.loss.Get(), H5T_NATIVE_UINT64, memorySpace.Get(), fileSpace.Get(),
                 H5P_DEFAULT, row) < 0) {
        Fail("cannot write");
    }
    ++m.lossRows;
}

void Hdf5Capture::Flush() {
    Quiet();
    if (failed_) {
        throw OutputError("cannot write " + path_ + ": an earlier write failed");
    }
    for (auto& m : modules_) {
        WriteBuffered(*m, m->buffer[0].size() == layout_.chunkSamples);
    }
    if (compressor_) {
        WriteCompressed(true);
    }
    if (H5Fflush(handles_->file.Get(), H5F_SCOPE_GLOBAL) < 0) {
        Fail("cannot write");
    }
}

void Hdf5Capture::SetModuleAttributes(std::size_t module, const Attributes& attributes) {
    Module& m = *modules_.at(module);
    for (const auto& a : attributes) {
        const auto same = std::find_if(m.late.begin(), m.late.end(),
                                       [&](const Attribute& b) { return b.name == a.name; });
        if (same != m.late.end()) {
            *same = a;
        } else {
            m.late.push_back(a);
        }
    }
}

uint64_t Hdf5Capture::Frames(std::size_t module) const {
    // After a failure the file holds what reached every channel's dataset, and no more.
    const Module& m = *modules_.at(module);
    return failed_ ? m.written : m.frames;
}

void Hdf5Capture::Close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    Quiet();
    bool ok = true;
    // After a failure nothing more is written: the room kept is for ending the file.
    for (auto& m : modules_) {
        if (failed_) {
            break;
        }
        try {
            WriteBuffered(*m, true);
        } catch (const ToolError&) {
            ok = false;
        }
    }
    if (compressor_ && !failed_) {
        try {
            WriteCompressed(true);
        } catch (const ToolError&) {
            ok = false;
        }
        compressor_.reset();
    }
    const bool failedOnTheWay = failed_;
    for (auto& m : modules_) {
        for (auto& d : m->data) {
            ok = d.Reset() && ok;
        }
        ok = m->loss.Reset() && ok;
        ok = m->group.Reset() && ok;
    }
    ok = handles_->modules.Reset() && ok;
    ok = handles_->file.Reset() && ok;
    if (!ok) {
        Fail("cannot complete");
    }

    const bool late = std::any_of(modules_.begin(), modules_.end(),
                                  [](const auto& m) { return !m->late.empty(); });
    if (!late && !failedOnTheWay) {
        return;
    }
    // Attributes are not added while readers may follow the file: the writer leaves that
    // mode (by closing) and opens the file once more to write what the end brought.
    const Handle fapl = FileAccess();
    Handle file(H5Fopen(path_.c_str(), H5F_ACC_RDWR, fapl.Get()), H5Fclose);
    if (!file.Valid()) {
        Fail("cannot reopen");
    }
    for (const auto& m : modules_) {
        Handle group(H5Gopen2(file.Get(), Hdf5ModuleGroup(m->tag).c_str(), H5P_DEFAULT),
                     H5Gclose);
        // A write that failed half way may have extended one channel over samples it never
        // wrote: every channel ends where all of them hold samples.
        for (int c = 0; failedOnTheWay && group.Valid() && c < m->channels; ++c) {
            const std::string name = "ch" + std::to_string(c);
            Handle dataset(H5Dopen2(group.Get(), name.c_str(), H5P_DEFAULT), H5Dclose);
            Handle space(dataset.Valid() ? H5Dget_space(dataset.Get()) : -1, H5Sclose);
            hsize_t extent = 0;
            if (!space.Valid() || H5Sget_simple_extent_dims(space.Get(), &extent, nullptr) < 0) {
                Fail("cannot complete");
            }
            const hsize_t written = m->written;
            if (extent > written && H5Dset_extent(dataset.Get(), &written) < 0) {
                Fail("cannot complete");
            }
        }
        for (const auto& a : m->late) {
            if (!group.Valid() || !WriteAttribute(group.Get(), a)) {
                Fail("cannot write attribute " + a.name + " to");
            }
        }
    }
    if (!file.Reset()) {
        Fail("cannot complete");
    }
}

void Hdf5Capture::Fail(const std::string& action) {
    failed_ = true;
    throw OutputError(action + " " + path_ + ": " + LastHdf5Error());
}

} // namespace quelbrin_tool
