#include "protocol.h"

namespace quelbrin {

int PipeWrite(DeviceSlot& slot, uint8_t* buffer, int32_t length) {
    uint32_t written = 0;
    uint8_t setup[8] = {};  // the data pipes do not use the setup packet's contents
    const KitStatus status =
        WDU_Transfer(slot.device.load(std::memory_order_acquire), PIPE_OUT, 0, 0, buffer,
                     static_cast<uint32_t>(length), &written, setup, TRANSFER_TIMEOUT_MS);
    if (status != KIT_STATUS_SUCCESS) {
        return 1;
    }
    return written == static_cast<uint32_t>(length) ? 0 : 1;
}

int PipeRead(DeviceSlot& slot, uint8_t* buffer, int32_t length, int32_t* received) {
    uint32_t got = 0;
    uint8_t setup[8] = {};
    const KitStatus status =
        WDU_Transfer(slot.device.load(std::memory_order_acquire), PIPE_IN, 1, 0, buffer,
                     static_cast<uint32_t>(length), &got, setup, TRANSFER_TIMEOUT_MS);
    if (status != KIT_STATUS_SUCCESS) {
        return 1;
    }
    // A kit that reports more than it was asked for cannot have put it in the buffer.
    if (got > static_cast<uint32_t>(length)) {
        got = static_cast<uint32_t>(length);
    }
    *received = static_cast<int32_t>(got);
    return 0;
}

Result Transact(DeviceSlot& slot, uint8_t* buffer, int32_t requestLength, int32_t* responseLength) {
    OsMutexLock(slot.deviceLock);
    if (PipeWrite(slot, buffer, requestLength) != 0) {
        OsMutexUnlock(slot.deviceLock);
        return ERR_TRANSFER;
    }
    int32_t received = 0;
    if (PipeRead(slot, buffer, *responseLength, &received) != 0) {
        OsMutexUnlock(slot.deviceLock);
        return ERR_TRANSFER;
    }
    OsMutexUnlock(slot.deviceLock);
    *responseLength = received;
    return ERR_NONE;
}

int QueryId(DeviceSlot& slot, uint8_t* id) {
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdIdRead};
    if (PipeWrite(slot, buffer, 1) != 0) {
        return 1;
    }
    int32_t received = 0;
    // Without byte 1 there is no ID, only what the request left in the buffer.
    if (PipeRead(slot, buffer, 2, &received) != 0 || received < 2) {
        return 1;
    }
    *id = buffer[1];
    return 0;
}

Result QueryStatus(DeviceSlot& slot, uint8_t* flags, int32_t* count0, int32_t* count1) {
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdStatus};
    int32_t length = STATUS_RESPONSE_LENGTH;
    if (Transact(slot, buffer, 1, &length) != ERR_NONE || length < STATUS_RESPONSE_LENGTH) {
        return ERR_TRANSFER;
    }
    *flags = buffer[1];
    *count0 = (buffer[2] << 16) | (buffer[3] << 8) | buffer[4];
    *count1 = (buffer[5] << 16) | (buffer[6] << 8) | buffer[7];
    return ERR_NONE;
}

void DecodeSamples(const uint8_t* wire, int32_t n, int32_t* samples) {
    for (int32_t i = 0; i < n; ++i) {
        samples[i] = (static_cast<int32_t>(wire[2 * i]) << 8) | wire[2 * i + 1];
    }
}

Result ReadBlock(DeviceSlot& slot, uint8_t channel, int32_t* samples, int32_t* count,
                 uint8_t* wire) {
    const int32_t n = *count;
    wire[0] = CmdDataRead;
    wire[1] = static_cast<uint8_t>(n >> 16);
    wire[2] = static_cast<uint8_t>(n >> 8);
    wire[3] = static_cast<uint8_t>(n);
    wire[4] = channel;
    OsMutexLock(slot.deviceLock);
    if (PipeWrite(slot, wire, 5) != 0) {
        OsMutexUnlock(slot.deviceLock);
        return ERR_TRANSFER;
    }
    int32_t received = 0;
    if (PipeRead(slot, wire, 2 * n, &received) != 0) {
        OsMutexUnlock(slot.deviceLock);
        return ERR_TRANSFER;
    }
    OsMutexUnlock(slot.deviceLock);
    const int32_t got = received / 2;
    DecodeSamples(wire, got, samples);
    *count = got;
    return ERR_NONE;
}

}  // namespace quelbrin
