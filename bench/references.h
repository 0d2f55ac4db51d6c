// What the library's fast paths are measured against: the straightforward per-sample code
// they replace (the baseline) and plain memory copies of the same bytes (the reference).
#ifndef QUELBRIN_BENCH_REFERENCES_H
#define QUELBRIN_BENCH_REFERENCES_H

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace bench {

// The literal decode: one sample per step, two byte loads, a shift and an or.
void BaselineDecode(const uint8_t* wire, int32_t n, int32_t* samples);

// A ring that moves one sample per step, as a loop of Push or Pop does, under one lock per
// block.
class BaselineRing {
public:
    explicit BaselineRing(int32_t capacity) : storage_(static_cast<size_t>(capacity)) {}
    int32_t PushBlock(const int32_t* samples, int32_t n);
    int32_t PopBlock(int32_t* dest, int32_t n);
    int32_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::vector<int32_t> storage_;
    int32_t writeIndex_ = 0, readIndex_ = 0, count_ = 0;
};

// The reference ring: the same bounded first-in, first-out store moving each block as at
// most two memcpy runs, with no lock (single thread) or a std::mutex (two threads).
class MemcpyRing {
public:
    explicit MemcpyRing(int32_t capacity) : storage_(static_cast<size_t>(capacity)) {}
    int32_t PushBlock(const int32_t* samples, int32_t n) {
        const int32_t capacity = static_cast<int32_t>(storage_.size());
        const int32_t take = n < capacity - count_ ? n : capacity - count_;
        const int32_t first = take < capacity - writeIndex_ ? take : capacity - writeIndex_;
        std::memcpy(storage_.data() + writeIndex_, samples, sizeof(int32_t) * size_t(first));
        std::memcpy(storage_.data(), samples + first, sizeof(int32_t) * size_t(take - first));
        writeIndex_ = (writeIndex_ + take) % capacity;
        count_ += take;
        return take;
    }
    int32_t PopBlock(int32_t* dest, int32_t n) {
        const int32_t capacity = static_cast<int32_t>(storage_.size());
        const int32_t take = n < count_ ? n : count_;
        const int32_t first = take < capacity - readIndex_ ? take : capacity - readIndex_;
        std::memcpy(dest, storage_.data() + readIndex_, sizeof(int32_t) * size_t(first));
        std::memcpy(dest + first, storage_.data(), sizeof(int32_t) * size_t(take - first));
        readIndex_ = (readIndex_ + take) % capacity;
        count_ -= take;
        return take;
    }
    int32_t Count() const { return count_; }

private:
    std::vector<int32_t> storage_;
    int32_t writeIndex_ = 0, readIndex_ = 0, count_ = 0;
};

class LockedMemcpyRing {
public:
    explicit LockedMemcpyRing(int32_t capacity) : ring_(capacity) {}
    int32_t PushBlock(const int32_t* samples, int32_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ring_.PushBlock(samples, n);
    }
    int32_t PopBlock(int32_t* dest, int32_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return ring_.PopBlock(dest, n);
    }
    int32_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ring_.Count();
    }

private:
    std::mutex mutex_;
    MemcpyRing ring_;
};

}  // namespace bench

#endif
