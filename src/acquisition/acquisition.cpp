// The acquisition exports: start, stop, state, samples and fill.
#include "acquisition_worker.h"
#include "exports.h"
#include "library.h"
#include "platform.h"
#include "protocol.h"
#include "sample_ring.h"

using namespace quelbrin;

namespace {

constexpr int32_t MAX_COUNT = QUELBRIN_MAX_COUNT;
constexpr uint8_t MAX_OPTION = 3;
constexpr int32_t RING_CAPACITY = QUELBRIN_RING_CAPACITY;
static_assert(RING_CAPACITY <= SampleRing::MAX_CAPACITY, "a ring cannot be that large");

void ReleaseRings(DeviceSlot& slot) {
    slot.ring[0]->Renew(0);
    slot.ring[1]->Renew(0);
}

// Stops and joins the slot's recorded worker, so that nothing pushes into its rings.
void JoinWorker(DeviceSlot& slot) {
    slot.running.store(0, std::memory_order_release);
    void* worker = slot.worker.load(std::memory_order_acquire);
    if (worker != nullptr) {
        ThreadWait(worker);
    }
    slot.worker.store(nullptr, std::memory_order_release);
}

// Discards the slot's old samples and gives both rings fresh storage; false when the
// storage cannot be had.
bool RenewRings(DeviceSlot& slot) {
    return slot.ring[0]->Renew(RING_CAPACITY) == SampleRing::ALLOCATED &&
           slot.ring[1]->Renew(RING_CAPACITY) == SampleRing::ALLOCATED;
}

// Sets `running` and starts the slot's worker over its rings as they are, handing it
// `scratch` (which it then owns). False when there are no buffers or no thread: the slot is
// then started without a worker.
bool StartWorker(DeviceSlot& slot, WorkerScratch* scratch) {
    slot.running.store(1, std::memory_order_release);
    if (scratch == nullptr) {
        return false;
    }
    void* thread = nullptr;
    if (ThreadStart(&thread, AcquisitionWorker, scratch) != KIT_STATUS_SUCCESS) {
        DestroyWorkerScratch(scratch);
        return false;
    }
    slot.worker.store(thread, std::memory_order_release);
    RaiseToTimeCritical(thread);
    return true;
}

}  // namespace

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Adc_Start(IdSlot Id, int32_t Count1, int32_t Count2,
                                                        ByteSlot Option, ByteSlot CountSel,
                                                        ByteSlot ChannelMode) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    const uint8_t countSel = ByteOf(CountSel);
    const uint8_t channelMode = ByteOf(ChannelMode);
    const uint8_t option = ByteOf(Option);
    int32_t first = 0;
    int32_t second = 0;
    if (countSel == 1) {
        if (Count1 < 1 || Count1 > MAX_COUNT) {
            return ERR_PARAM;
        }
        first = Count1;
    } else if (countSel == 0) {
        second = Count2;
    } else {
        return ERR_PARAM;
    }
    if (channelMode > 1) {
        return ERR_PARAM;
    }
    // Taken at once: a running worker follows it even when a later test fails.
    slot->channelMode.store(channelMode, std::memory_order_release);
    if (second < 0 || second > MAX_COUNT || option > MAX_OPTION) {
        return ERR_PARAM;
    }
    // A worker still recorded must be gone before the module restarts, or it would carry
    // the new acquisition's first samples into rings that are about to be discarded.
    const bool joined = slot->worker.load(std::memory_order_acquire) != nullptr;
    if (joined) {
        JoinWorker(*slot);
    }

    uint8_t request[EXCHANGE_BUFFER_SIZE] = {CmdAdcStart};
    Put24(request + ADC_START_FIRST_COUNT, static_cast<uint32_t>(first));
    Put24(request + ADC_START_SECOND_COUNT, static_cast<uint32_t>(second));
    request[ADC_START_OPTION] = option;
    request[ADC_START_COUNT_SEL] = countSel;
    int32_t responseLength = int32_t(ResponseLength(CmdAdcStart));
    if (Transact(*slot, request, int32_t(RequestLength(CmdAdcStart)), &responseLength) != ERR_NONE) {
        // The module may still be acquiring and the rings hold its samples: a worker drains
        // them again, so that a failed restart loses nothing the module still holds.
        if (joined) {
            StartWorker(*slot, CreateWorkerScratch(slot));
        }
        return ERR_TRANSFER;
    }
    // No worker may run on rings without storage or without its buffers: the start ends
    // here with the slot idle.
    WorkerScratch* scratch = nullptr;
    if (!RenewRings(*slot) || (scratch = CreateWorkerScratch(slot)) == nullptr) {
        ReleaseRings(*slot);
        slot->running.store(0, std::memory_order_release);
        return ERR_THREAD;
    }
    return StartWorker(*slot, scratch) ? ERR_NONE : ERR_THREAD;
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Adc_Stop(IdSlot Id) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    uint8_t request[EXCHANGE_BUFFER_SIZE] = {CmdAdcStop};
    int32_t responseLength = int32_t(ResponseLength(CmdAdcStop));
    if (Transact(*slot, request, int32_t(RequestLength(CmdAdcStop)), &responseLength) != ERR_NONE) {
        return ERR_TRANSFER;
    }
    JoinWorker(*slot);
    return ERR_NONE;
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Status_Get(IdSlot Id, uint8_t* State,
                                                         uint8_t* Overrun) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    if (State == nullptr) {
        return ERR_PARAM;
    }
    uint8_t flags = 0;
    int32_t count0 = 0;
    int32_t count1 = 0;
    if (QueryStatus(*slot, &flags, &count0, &count1) != ERR_NONE) {
        return ERR_TRANSFER;
    }
    const uint8_t state = AcquisitionState(flags);
    if (state != 2) {
        *State = state;
    } else {
        // Overrun must be written in this state; without a place for it nothing is.
        if (Overrun == nullptr) {
            return ERR_PARAM;
        }
        uint8_t overrun = 0;
        if ((flags & STATUS_OVERRUN_CH0) != 0 || slot->ring[0]->Overflowed() != 0) {
            overrun |= 1;
        }
        if ((flags & STATUS_OVERRUN_CH1) != 0 || slot->ring[1]->Overflowed() != 0) {
            overrun |= 2;
        }
        *Overrun = overrun;
        *State = 2;
    }
    return ERR_NONE;
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Data_Get(IdSlot Id, ByteSlot Channel, int32_t* Data,
                                                       int32_t* Length) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    const uint8_t channel = ByteOf(Channel);
    if (channel > 1 || Length == nullptr) {
        return ERR_PARAM;
    }
    // With nothing asked, nothing is written to Data, so it may be null.
    if (*Length <= 0) {
        *Length = 0;
        return ERR_NONE;
    }
    if (Data == nullptr) {
        return ERR_PARAM;
    }
    SampleRing& ring = *slot->ring[channel];
    int32_t n = ring.Count();
    if (n > *Length) {
        n = *Length;
    }
    ring.PopBlock(Data, &n);
    *Length = n;
    return ERR_NONE;
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Length(IdSlot Id, int32_t* Length0, int32_t* Length1,
                                                     int32_t* Fill0, int32_t* Fill1) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    if (Length0 == nullptr || Length1 == nullptr || Fill0 == nullptr || Fill1 == nullptr) {
        return ERR_PARAM;
    }
    *Length0 = slot->ring[0]->Count();
    *Length1 = slot->ring[1]->Count();
    *Fill0 = slot->fillPercent[0].load(std::memory_order_acquire);
    *Fill1 = slot->fillPercent[1].load(std::memory_order_acquire);
    return ERR_NONE;
}
