// SampleRing: the bounded first-in, first-out store of 32-bit samples between a module's
// acquisition worker and the application. It keeps the oldest samples and refuses the
// newest when full, and a sticky overflow flag records the loss.
#ifndef QUELBRIN_ACQUISITION_SAMPLE_RING_H
#define QUELBRIN_ACQUISITION_SAMPLE_RING_H

#include <atomic>
#include <cstdint>

#include "kit.h"
#include "kit_lock.h"

namespace quelbrin {

class SampleRing {
public:
    static constexpr int32_t MAX_CAPACITY = 0x200000;  // 2,097,152 samples, 8 MiB

    // Results of Allocate.
    static constexpr uint16_t ALLOCATED = 0;
    static constexpr uint16_t OUT_OF_RANGE = 1;
    static constexpr uint16_t NO_MEMORY = 2;
    // Results of Push and PushBlock.
    static constexpr uint16_t STORED = 0;
    static constexpr uint16_t FULL = 1;
    static constexpr uint16_t STOPPED_FULL = 2;
    // Result of Pop.
    static constexpr uint16_t DELIVERED = 0;
    static constexpr uint16_t EMPTY = 1;

    SampleRing();
    virtual ~SampleRing();
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // Kit status of creating the lock: nonzero means the ring has none and must not be used.
    KitStatus LockStatus() const { return lockStatus_; }

    // Not locked: only while no other thread uses the ring (or under the lock, as Renew
    // calls them), which the thread-safety analysis cannot tell apart.
    void Reset() QB_NO_THREAD_SAFETY_ANALYSIS;
    void Release() QB_NO_THREAD_SAFETY_ANALYSIS;
    uint16_t Allocate(int32_t n) QB_NO_THREAD_SAFETY_ANALYSIS;

    // Release, then Allocate(n) when n > 0, under the lock: application threads may be
    // taking samples from the ring meanwhile, and must never copy from freed storage.
    uint16_t Renew(int32_t n) {
        if (lock.handle == nullptr) {
            return NO_MEMORY;
        }
        lock.Lock();
        Release();
        const uint16_t result = n > 0 ? Allocate(n) : ALLOCATED;
        lock.Unlock();
        return result;
    }

    // Single samples, unlocked: only while no other thread uses the ring.
    uint16_t Push(int32_t value) QB_NO_THREAD_SAFETY_ANALYSIS;
    uint16_t Pop(int32_t* out) QB_NO_THREAD_SAFETY_ANALYSIS;

    // One block in, straight into the free space: fill(context, offset, length, dest)
    // writes samples offset .. offset + length - 1 of the n-sample block at dest, for at
    // most two runs (up to the end of storage, then on from its start). What does not fit
    // is refused as by PushBlock, by the room there is when the push begins. No lock is
    // held while the block is filled in, so application threads take samples meanwhile;
    // the block then becomes theirs all at once, as the new count is published.
    // One thread pushes (the worker), and only between two renewals: the free space is
    // its own until it publishes it, and storage cannot change under it.
    using BlockFill = void (*)(void* context, int32_t offset, int32_t length, int32_t* dest);
    uint16_t PushFilled(int32_t n, BlockFill fill, void* context);
    template <typename Fill>
    uint16_t PushFrom(int32_t n, Fill& fill) {
        return PushFilled(
            n,
            [](void* context, int32_t offset, int32_t length, int32_t* dest) {
                (*static_cast<Fill*>(context))(offset, length, dest);
            },
            &fill);
    }

    // A block of samples copied in, as PushFilled; the same one pushing thread.
    uint16_t PushBlock(const int32_t* samples, int32_t n);
    // Up to *n samples out under the lock, from any number of application threads.
    void PopBlock(int32_t* dest, int32_t* n);

    // Plain reads, never blocking; possibly one block out of date.
    int32_t Count() const { return count.load(std::memory_order_acquire); }
    int32_t Overflowed() const { return overflow.load(std::memory_order_acquire); }
    int32_t Capacity() const { return capacity; }

    // Records samples lost before they reached the ring (a failed block read).
    void MarkLost() { overflow.store(1, std::memory_order_release); }

private:
    // Storage as the pushing thread sees it, without the lock: only a renewal changes it,
    // and none happens while that thread runs.
    int32_t* PushStorage() const QB_NO_THREAD_SAFETY_ANALYSIS { return storage; }

    KitLock lock;
    std::atomic<int32_t> overflow{0};
    // The pushing thread's own: pops never look at it, and a renewal runs without that
    // thread.
    int32_t writeIndex = 0;
    int32_t readIndex QB_GUARDED_BY(lock) = 0;
    std::atomic<int32_t> count{0};
    int32_t capacity = 0;
    int32_t* storage QB_GUARDED_BY(lock) = nullptr;
    KitStatus lockStatus_ = KIT_STATUS_SUCCESS;
};

}  // namespace quelbrin

#endif
