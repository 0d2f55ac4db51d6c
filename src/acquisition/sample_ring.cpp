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
// contiguous runs: up to the end of storage, then the wrapped run from 0.
//
// A push fills the free space without the lock. That is sound because the space is the
// pusher's alone: pops only lower `count`, each after its copy is done (release), so the
// count read here (acquire) is at most what is stored, and the room past the stored
// samples stays free until this push publishes it with one atomic add (release), which a
// pop reads (acquire) before it copies. Pops keep the lock among themselves and against a
// renewal, and a push never waits for a pop's copy.
//
// A push that finds the ring empty starts at index 0 instead of at writeIndex, which no
// caller can tell apart: an application that keeps up then cycles through the first
// blocks of storage, which stay in the caches, instead of 8 MiB of memory. The read index
// is moved to 0 under the lock as that block is published; no pop looks at it meanwhile,
// since the ring holds nothing until then and only this push adds to it.
uint16_t SampleRing::PushFilled(int32_t n, BlockFill fill, void* context) {
    if (lock.handle == nullptr) {
        if (n > 0) {
            overflow.store(1, std::memory_order_release);
            return STOPPED_FULL;
        }
        return STORED;
    }
    if (n <= 0) {
        return STORED;
    }
    const int32_t stored = count.load(std::memory_order_acquire);
    int32_t take = capacity - stored;
    const bool refused = n > take;
    if (!refused) {
        take = n;
    }
    const int32_t start = stored == 0 ? 0 : writeIndex;
    int32_t* const space = PushStorage();
    if (take > 0) {
        const int32_t first = (capacity - start < take) ? capacity - start : take;
        fill(context, 0, first, space + start);
        if (take > first) {
            fill(context, first, take - first, space);
        }
    }
    if (refused) {
        overflow.store(1, std::memory_order_release);
    }
    if (take > 0) {
        writeIndex = start + take;
        if (writeIndex >= capacity) {
            writeIndex -= capacity;
        }
        if (stored == 0) {
            lock.Lock();
            readIndex = 0;
            count.fetch_add(take, std::memory_order_release);
            lock.Unlock();
        } else {
            count.fetch_add(take, std::memory_order_release);
        }
    }
    return refused ? STOPPED_FULL : STORED;
}

uint16_t SampleRing::PushBlock(const int32_t* samples, int32_t n) {
    auto copy = [samples](int32_t offset, int32_t length, int32_t* dest) {
        std::memcpy(dest, samples + offset, sizeof(int32_t) * static_cast<size_t>(length));
    };
    return PushFrom(n, copy);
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
        const int32_t stored = count.load(std::memory_order_acquire);
        take = (wanted < stored) ? wanted : stored;
        if (take > 0) {
            const int32_t first = (capacity - readIndex < take) ? capacity - readIndex : take;
            std::memcpy(dest, storage + readIndex, sizeof(int32_t) * static_cast<size_t>(first));
            std::memcpy(dest + first, storage, sizeof(int32_t) * static_cast<size_t>(take - first));
            readIndex += take;
            if (readIndex >= capacity) {
                readIndex -= capacity;
            }
            // Last, once the copy is done: from here on the pusher may fill that space.
            count.fetch_sub(take, std::memory_order_release);
        }
    }
    lock.Unlock();
    *n = take;
}

}  // namespace quelbrin
