#include "sample_ring.h"

#include <cstring>
#include <new>

namespace quelbrin {

SampleRing::SampleRing() {
    Release();
    lockStatus_ = OsMutexCreate(&lock.handle);
    if (lockStatus_ != KIT_STATUS_SUCCESS) {
        lock.handle = nullptr;
    }
}

SampleRing::~SampleRing() {
    delete[] storage;
    if (lock.handle != nullptr) {
        OsMutexClose(lock.handle);
    }
}

void SampleRing::Reset() {
    overflow.store(0, std::memory_order_relaxed);
    writeIndex = 0;
    readIndex = 0;
    count.store(0, std::memory_order_relaxed);
}

void SampleRing::Release() {
    Reset();
    capacity = 0;
    delete[] storage;
    storage = nullptr;
}

uint16_t SampleRing::Allocate(int32_t n) {
    if (n < 1 || n > MAX_CAPACITY) {
        return OUT_OF_RANGE;
    }
    int32_t* fresh = new (std::nothrow) int32_t[static_cast<size_t>(n)];
    if (fresh == nullptr) {
        return NO_MEMORY;
    }
    delete[] storage;
    storage = fresh;
    capacity = n;
    return ALLOCATED;
}

uint16_t SampleRing::Push(int32_t value) {
    const int32_t stored = count.load(std::memory_order_relaxed);
    if (stored >= capacity) {
        overflow.store(1, std::memory_order_release);
        return FULL;
    }
    storage[writeIndex] = value;
    writeIndex = (writeIndex + 1 == capacity) ? 0 : writeIndex + 1;
    count.store(stored + 1, std::memory_order_release);
    return STORED;
}

uint16_t SampleRing::Pop(int32_t* out) {
    const int32_t stored = count.load(std::memory_order_relaxed);
    if (stored == 0) {
        return EMPTY;
    }
    *out = storage[readIndex];
    readIndex = (readIndex + 1 == capacity) ? 0 : readIndex + 1;
    count.store(stored - 1, std::memory_order_release);
    return DELIVERED;
}

// The block operations move exactly what a loop of Push or Pop would, as at most two
// contiguous copies: the run up to the end of storage, then the wrapped run from 0.
// A block that empties the ring also moves both indices back to 0, which no caller can
// tell apart from leaving them: an application that keeps up then cycles through the
// first blocks of storage, which stay in the caches, instead of 8 MiB of memory.
uint16_t SampleRing::PushBlock(const int32_t* samples, int32_t n) {
    if (lock.handle == nullptr) {
        if (n > 0) {
            overflow.store(1, std::memory_order_release);
            return STOPPED_FULL;
        }
        return STORED;
    }
    lock.Lock();
    uint16_t result = STORED;
    if (n > 0) {
        const int32_t stored = count.load(std::memory_order_relaxed);
        int32_t take = capacity - stored;
        if (n > take) {
            overflow.store(1, std::memory_order_release);
            result = STOPPED_FULL;
        } else {
            take = n;
        }
        if (take > 0) {
            const int32_t first = (capacity - writeIndex < take) ? capacity - writeIndex : take;
            std::memcpy(storage + writeIndex, samples, sizeof(int32_t) * static_cast<size_t>(first));
            std::memcpy(storage, samples + first, sizeof(int32_t) * static_cast<size_t>(take - first));
            writeIndex += take;
            if (writeIndex >= capacity) {
                writeIndex -= capacity;
            }
            count.store(stored + take, std::memory_order_release);
        }
    }
    lock.Unlock();
    return result;
}

void SampleRing::PopBlock(int32_t* dest, int32_t* n) {
    const int32_t wanted = *n;
    if (lock.handle == nullptr) {
        *n = 0;
        return;
    }
    lock.Lock();
    int32_t take = 0;
    if (wanted > 0) {
        const int32_t stored = count.load(std::memory_order_relaxed);
        take = (wanted < stored) ? wanted : stored;
        if (take > 0) {
            const int32_t first = (capacity - readIndex < take) ? capacity - readIndex : take;
            std::memcpy(dest, storage + readIndex, sizeof(int32_t) * static_cast<size_t>(first));
            std::memcpy(dest + first, storage, sizeof(int32_t) * static_cast<size_t>(take - first));
            readIndex += take;
            if (readIndex >= capacity) {
                readIndex -= capacity;
            }
            if (take == stored) {
                readIndex = 0;
                writeIndex = 0;
            }
            count.store(stored - take, std::memory_order_release);
        }
    }
    lock.Unlock();
    *n = take;
}

}  // namespace quelbrin
