// Kept in a file of its own, so that the compiler sees the baseline as ordinary code and
// not as a loop to fold into a benchmark's body.
#include "references.h"

namespace bench {

void BaselineDecode(const uint8_t* wire, int32_t n, int32_t* samples) {
    for (int32_t i = 0; i < n; ++i) {
        samples[i] = (static_cast<int32_t>(wire[2 * i]) << 8) | wire[2 * i + 1];
    }
}

int32_t BaselineRing::PushBlock(const int32_t* samples, int32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t capacity = static_cast<int32_t>(storage_.size());
    int32_t i = 0;
    for (; i < n; ++i) {
        if (count_ >= capacity) {
            break;
        }
        storage_[static_cast<size_t>(writeIndex_)] = samples[i];
        writeIndex_ = writeIndex_ + 1 == capacity ? 0 : writeIndex_ + 1;
        ++count_;
    }
    return i;
}

int32_t BaselineRing::PopBlock(int32_t* dest, int32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int32_t capacity = static_cast<int32_t>(storage_.size());
    int32_t i = 0;
    for (; i < n; ++i) {
        if (count_ == 0) {
            break;
        }
        dest[i] = storage_[static_cast<size_t>(readIndex_)];
        readIndex_ = readIndex_ + 1 == capacity ? 0 : readIndex_ + 1;
        --count_;
    }
    return i;
}

}  // namespace bench
