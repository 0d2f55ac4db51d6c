/*
 * Moves data between a caller and the simulated module, with armed faults applied and requests
 * logged on the way. Transfer checks the pipe and buffer, then the plug, then asks TakeFault for a
 * fault, and only then passes a write to Command or answers a read from the pending response. Each
 * of its exits goes through finish, which sets the moved count and writes the log entry. The first
 * byte of a write stays in lastCommand_, so that the following read is matched against the same
 * command.
 */
#include "module.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "module_internal.h"

namespace qsim {
// The encoding only: what each command does is this model's own.
using namespace quelbrin::wire;

// Faults fire once each, in arming order; every armed fault that matches a transfer counts
// it against its own skip, and the first one whose skip is used up fires.
const Module::Fault* Module::TakeFault(int32_t direction, int32_t command, Fault* fired) {
    bool found = false;
    for (auto it = faults_.begin(); it != faults_.end();) {
        // The direction is a bit mask, so one fault can cover both ways; a negative command
        // matches any transfer.
        bool match = (it->direction & direction) && (it->command < 0 || it->command == command);
        if (match && it->skip > 0) {
            --it->skip;
        } else if (match && !found) {
            *fired = *it;
            found = true;
            // The entry is copied out before the erase destroys it, and the loop goes on so that
            // later matches still count down. With skips 0 and 2 armed, the first transfer fires
            // one fault and the third fires the other.
            it = faults_.erase(it);
            continue;
        }
        ++it;
    }
    return found ? fired : nullptr;
}

void Module::Log(uint32_t pipe, uint32_t length, uint32_t moved, KitStatus status,
                 const uint8_t* written) {
    if (!logEnabled_)
        return;
    QsimLogEntry e{};
    e.pipe = pipe;
    e.length = length;
    e.moved = moved;
    e.status = status;
    if (written && length > 0)
        std::memcpy(e.bytes, written, std::min<uint32_t>(length, sizeof e.bytes));
    // The log grows to kLogCapacity and from then on overwrites its oldest entry, the one at
    // logNext_.
    if (log_.size() < kLogCapacity) {
        log_.push_back(e);
    } else {
        log_[logNext_] = e;
        logNext_ = (logNext_ + 1) % kLogCapacity;
    }
}

KitStatus Module::Transfer(uint32_t pipe, uint32_t read, uint8_t* buffer, uint32_t length,
                           uint32_t* transferred, uint32_t timeoutMs, bool* unplugged) {
    kitsupport::MutexLock lock(mutex_);
    uint32_t moved = 0;
    const uint8_t* written = read ? nullptr : buffer;
    // A failed transfer reports zero bytes moved, whatever had been copied. The caller may pass a
    // null transferred.
    auto finish = [&](KitStatus status) QB_REQUIRES(mutex_) {
        if (status != KIT_STATUS_SUCCESS)
            moved = 0;
        if (transferred)
            *transferred = moved;
        Log(pipe, length, moved, status, written);
        return status;
    };

    bool isWrite = pipe == PIPE_OUT && read == 0;
    bool isRead = pipe == PIPE_IN && read == 1;
    if ((!isWrite && !isRead) || (!buffer && length > 0)) {
        // Clearing this keeps the payload of a refused request out of its log entry.
        written = nullptr;
        return finish(QSIM_STATUS_ERROR);
    }
    if (!plugged_.load(std::memory_order_relaxed))
        return finish(QSIM_STATUS_DETACHED);

    // An empty write has no command byte and counts as -1, so only faults armed for any command
    // match it. The value is stored before faults are applied, so even a write that fails decides
    // what the next read is matched against.
    int32_t command = isWrite ? (length > 0 ? buffer[0] : -1) : lastCommand_;
    if (isWrite)
        lastCommand_ = command;

    // The fault lives in this frame, so a ClearFaults that runs during a blocked wait cannot
    // invalidate it.
    Fault storage;
    const Fault* fault = TakeFault(isWrite ? QSIM_DIR_WRITE : QSIM_DIR_READ, command, &storage);
    uint32_t limit = length;
    int64_t extra = 0;
    if (fault) {
        // Error and timeout faults return before any work is done: a write never reaches Command,
        // and a read leaves its response pending for the next read.
        switch (fault->kind) {
            case QSIM_FAULT_ERROR:
                return finish(QSIM_STATUS_ERROR);
            case QSIM_FAULT_TIMEOUT:
                return finish(QSIM_STATUS_TIMEOUT);
            case QSIM_FAULT_UNPLUG:
                *unplugged = UnplugLocked();
                return finish(QSIM_STATUS_DETACHED);
            case QSIM_FAULT_SHORT:
                // A value of 10 on a 64-byte write passes only 10 bytes to Command; a negative
                // value passes none, and Command is not called.
                limit = static_cast<uint32_t>(std::clamp<int64_t>(fault->value, 0, length));
                break;
            case QSIM_FAULT_LONG:
                // A value of 8 on a 64-byte transfer reports 72 bytes moved; a negative value adds
                // nothing.
                extra = std::max(fault->value, 0);
                break;
            case QSIM_FAULT_BLOCK: {
                // Release and Unplug both need mutex_, so the wait has to give it up while it
                // sleeps. A timeout of 0 waits without limit.
                uint64_t seen = releases_;
                ++blocked_;
                auto released = [&]() QB_REQUIRES(mutex_) {
                    return releases_ != seen || !plugged_.load();
                };
                bool woke = true;
                if (timeoutMs == 0)
                    lock.Wait(wake_, released);
                else
                    woke = lock.WaitFor(wake_, std::chrono::milliseconds(timeoutMs), released);
                --blocked_;
                // Tested before the timeout, so a module unplugged during the wait reports
                // detached. After a release the transfer goes on as usual, against whatever state
                // the module has by then.
                if (!plugged_.load())
                    return finish(QSIM_STATUS_DETACHED);
                if (!woke)
                    return finish(QSIM_STATUS_TIMEOUT);
                break;
            }
            default:
                break;
        }
    }

    if (isWrite) {
        moved = limit;
        // A read with nothing pending falls through both branches and succeeds with zero bytes.
        if (moved > 0)
            Command(buffer, moved);
    } else if (pending_) {
        if (pendingData_) {
            moved = ServeData(buffer, length, limit);
        } else if (lastCommand_ == CmdIdRead && config_.failIdQuery) {
            pending_ = false;
            return finish(QSIM_STATUS_ERROR);
        } else {
            // A response is served once: if 6 bytes are held and the limit is 4, the last 2 are
            // dropped with pending_.
            moved = std::min(responseLength_, limit);
            std::memcpy(buffer, response_, moved);
        }
        pending_ = false;
    }
    // A long transfer reports more than was asked, but nothing lands past the buffer.
    if (extra > 0)
        moved = static_cast<uint32_t>(std::min<int64_t>(int64_t(length) + extra, 0xFFFFFFFF));
    return finish(KIT_STATUS_SUCCESS);
}

KitStatus Module::ResetPipe(uint32_t pipe) {
    kitsupport::MutexLock lock(mutex_);
    if (pipe != PIPE_IN && pipe != PIPE_OUT)
        return QSIM_STATUS_ERROR;
    if (!plugged_.load(std::memory_order_relaxed))
        return QSIM_STATUS_DETACHED;
    ++pipeResets_;
    if (pipe == PIPE_IN)
        pending_ = false;  // a reset IN pipe drops the response it held
    return KIT_STATUS_SUCCESS;
}

// The caller must hold mutex_. The exchange lets only the first call do the teardown; later ones
// return false.
bool Module::UnplugLocked() {
    if (!plugged_.exchange(false))
        return false;
    for (Channel& ch : channel_) {
        ch.bytes = nullptr;
        ch.head = ch.count = 0;
    }
    storage_.reset();
    acq_ = Acq::Idle;
    pending_ = false;
    // Wakes blocked transfers, which see plugged_ false and return detached.
    wake_.notify_all();
    return true;
}

bool Module::Unplug() {
    kitsupport::MutexLock lock(mutex_);
    return UnplugLocked();
}

}  // namespace qsim
