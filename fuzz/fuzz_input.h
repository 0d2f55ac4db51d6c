// The input reader: the fuzzer's bytes, taken one at a time by the kit and the targets.
#ifndef QUELBRIN_FUZZ_INPUT_H
#define QUELBRIN_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace fuzzkit {

// Reads the fuzzer's input front to back; past its end every byte reads as 0.
class Script {
public:
    void Reset(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
        pos_ = 0;
    }
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    size_t Left() const { return size_ - pos_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
};

}  // namespace fuzzkit

#endif
