// The kit's transfer calls and the per-module control API: thin doors onto a Module.
#include "bus.h"
#include "bus_timing.h"
#include "module.h"

#include <cmath>

using qsim::Bus;
using qsim::Module;

namespace {

// The device handle is the module's address; modules are never freed, so a stale handle
// still points at its (unplugged) module.
Module* AsModule(void* device) {
    // Null is tested before Valid() reads through the pointer; either failure yields null, which
    // the kit calls turn into QSIM_STATUS_ERROR.
    auto* m = static_cast<Module*>(device);
    return m && m->Valid() ? m : nullptr;
}

}  // namespace

extern "C" {

// The count goes out through transferred before the status is looked at, so a failed transfer
// still reports the bytes it moved. The pointer may be null; options and setupPacket are ignored.
KIT_API KitStatus KIT_CALL WDU_Transfer(void* device, uint32_t pipe, uint32_t read,
                                        uint32_t /*options*/, void* buffer, uint32_t length,
                                        uint32_t* transferred, uint8_t* /*setupPacket*/,
                                        uint32_t timeoutMs) {
    // Cleared before the handle is checked, so a rejected handle or an exception from
    // Module::Transfer leaves 0 instead of the caller's old value.
    if (transferred)
        *transferred = 0;
    Module* m = AsModule(device);
    if (!m)
        return QSIM_STATUS_ERROR;
    try {
        bool unplugged = false;
        uint32_t moved = 0;
        KitStatus status = m->Transfer(pipe, read, static_cast<uint8_t*>(buffer), length,
                                       &moved, timeoutMs, &unplugged);
        if (transferred)
            *transferred = moved;
        // Transfer only raises the flag; the bus is told once that call has returned, and before
        // any wait.
        if (unplugged)
            Bus::Get().Unplugged(m);
        // The bytes have moved already; the bus model decides when the transfer returns.
        // The module's lock is not held meanwhile, so its state stays readable.
        qsim::BusTiming& timing = qsim::BusTiming::Get();
        // Only a successful transfer is paced; any other status returns at once. The charge is
        // capped at the requested length: 600 bytes moved for a length of 512 would wait as 512.
        if (status == KIT_STATUS_SUCCESS && timing.On())
            timing.Wait(std::min(moved, length));
        return status;
    } catch (...) {
        // No exception leaves the kit: a program in C would abort.
        return QSIM_STATUS_ERROR;
    }
}

KIT_API KitStatus KIT_CALL WDU_ResetPipe(void* device, uint32_t pipe) {
    Module* m = AsModule(device);
    try {
        return m ? m->ResetPipe(pipe) : QSIM_STATUS_ERROR;
    } catch (...) {
        return QSIM_STATUS_ERROR;
    }
}

// The control calls find their module by number on each call, where the kit calls take its
// address. An unknown number or a null state gives 1 and leaves state unwritten.
QSIM_API int32_t qsim_state(int32_t module, QsimModuleState* state) {
    Module* m = Bus::Get().Find(module);
    if (!m || !state)
        return 1;
    m->State(state);
    return 0;
}

QSIM_API int32_t qsim_reported_id(int32_t module) {
    Module* m = Bus::Get().Find(module);
    // The mask keeps a real id within 0 to 255, so -1 can only mean an unknown module; an id of
    // 0x1FF comes back as 255.
    return m ? static_cast<int32_t>(m->ReportedId() & 0xFFu) : -1;
}

QSIM_API int32_t qsim_set_signal(int32_t module, int32_t channel, const QsimSignal* signal) {
    Module* m = Bus::Get().Find(module);
    try {
        // The null test must precede SignalProblem, which gets the dereferenced signal and answers
        // with an empty text when it has no objection. An exception from here or from SetSignal
        // becomes 1.
        if (!m || !signal || channel < 0 || channel > 1 ||
            !qsim::SignalProblem(*signal).empty())
            return 1;
        return m->SetSignal(channel, *signal) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

QSIM_API int32_t qsim_set_rate(int32_t module, double samplesPerSecond) {
    Module* m = Bus::Get().Find(module);
    // Phrased as a negated range so that NaN, which fails both comparisons, is refused; testing
    // for below 0 or above the limit would let it through. Both ends are accepted.
    if (!m || !(samplesPerSecond >= 0.0 && samplesPerSecond <= 10000000.0))
        return 1;
    m->SetRate(samplesPerSecond);
    return 0;
}

QSIM_API int32_t qsim_advance(int32_t module, uint32_t samplesPerChannel) {
    Module* m = Bus::Get().Find(module);
    return m && m->Advance(samplesPerChannel) ? 0 : 1;
}

QSIM_API int32_t qsim_set_dio_input(int32_t module, uint8_t value) {
    Module* m = Bus::Get().Find(module);
    if (!m)
        return 1;
    m->SetDioInput(value);
    return 0;
}

// The value is handed on without a range check, so 1 means only that the module is unknown.
QSIM_API int32_t qsim_force_status(int32_t module, int32_t statusByte) {
    Module* m = Bus::Get().Find(module);
    if (!m)
        return 1;
    m->ForceStatus(statusByte);
    return 0;
}

QSIM_API int32_t qsim_force_counts(int32_t module, int32_t count0, int32_t count1) {
    Module* m = Bus::Get().Find(module);
    if (!m)
        return 1;
    m->ForceCounts(count0, count1);
    return 0;
}

QSIM_API int32_t qsim_set_full(int32_t module, int32_t samples) {
    Module* m = Bus::Get().Find(module);
    // Negative values are refused before the unsigned cast, which would turn -1 into 4294967295.
    // QSIM_FIFO_SAMPLES itself is accepted.
    if (!m || samples < 0 || samples > QSIM_FIFO_SAMPLES)
        return 1;
    m->SetFull(uint32_t(samples));
    return 0;
}

QSIM_API int32_t qsim_set_bus_timing(double bytesPerSecond, double latencyUs) {
    // The range tests alone would let NaN through, hence isfinite. The rate has no upper limit but
    // being finite; the latency may reach 1000000.
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0.0 || !std::isfinite(latencyUs) ||
        latencyUs < 0.0 || latencyUs > 1000000.0)
        return 1;
    // This is the object WDU_Transfer waits on, whichever module it serves, so the setting is not
    // per module.
    qsim::BusTiming::Get().Set(bytesPerSecond, latencyUs);
    return 0;
}

QSIM_API int32_t qsim_pipe_resets(int32_t module) {
    Module* m = Bus::Get().Find(module);
    return m ? m->PipeResets() : -1;
}

QSIM_API int32_t qsim_log_count(int32_t module) {
    Module* m = Bus::Get().Find(module);
    // An unknown module reads as an empty log here, unlike the -1 of qsim_pipe_resets.
    return m ? m->LogCount() : 0;
}

QSIM_API int32_t qsim_log_get(int32_t module, int32_t index, QsimLogEntry* entry) {
    Module* m = Bus::Get().Find(module);
    return m && entry && m->LogGet(index, entry) ? 0 : 1;
}

QSIM_API void qsim_log_clear(int32_t module) {
    if (Module* m = Bus::Get().Find(module))
        m->LogClear();
}

QSIM_API void qsim_log_enable(int32_t module, int32_t enabled) {
    if (Module* m = Bus::Get().Find(module))
        m->LogEnable(enabled != 0);
}

QSIM_API int32_t qsim_fault(int32_t module, int32_t direction, int32_t command, int32_t fault,
                            int32_t value, int32_t skip) {
    Module* m = Bus::Get().Find(module);
    // The direction needs at least one bit of QSIM_DIR_ANY and none outside it: 0 fails the first
    // test, a stray bit the second.
    if (!m || (direction & QSIM_DIR_ANY) == 0 || direction & ~QSIM_DIR_ANY ||
        fault < QSIM_FAULT_ERROR || fault > QSIM_FAULT_UNPLUG || command > 0xFF)
        return 1;
    // Negative commands are folded into -1, so -5 and -1 arm the same fault, while 0 to 255 pass
    // unchanged. The value and skip arguments go on unchecked.
    m->ArmFault(direction, command < 0 ? -1 : command, fault, value, skip);
    return 0;
}

QSIM_API void qsim_clear_faults(int32_t module) {
    if (Module* m = Bus::Get().Find(module))
        m->ClearFaults();
}

QSIM_API int32_t qsim_blocked(int32_t module) {
    Module* m = Bus::Get().Find(module);
    // 0 also stands for an unknown module.
    return m ? m->Blocked() : 0;
}

QSIM_API void qsim_release(int32_t module) {
    if (Module* m = Bus::Get().Find(module))
        m->Release();
}

}  // extern "C"
