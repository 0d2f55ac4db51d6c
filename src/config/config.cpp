// The configuration and digital I/O exports: each bounds its arguments and makes one
// command exchange. The library keeps no copy of any setting; the module holds them.
#include "exports.h"
#include "library.h"
#include "protocol.h"

using namespace quelbrin;

namespace {

constexpr int CLOCK_TYPES = 6;
// Admitted ClockValue range of each clock type; the code sent is 1 << ClockType.
constexpr struct {
    // Both ends are inclusive, so type 0 takes 7 to 199 and type 4 takes nothing but 0.
    uint8_t low, high;
} CLOCK_VALUE_RANGE[CLOCK_TYPES] = {{7, 199}, {0, 19}, {0, 15}, {0, 11}, {0, 0}, {0, 24}};
constexpr uint8_t MAX_CLOCK_PARAM = 8;
constexpr int32_t MIN_LEVEL = 1;
constexpr int32_t MAX_LEVEL = 0xFFFE;
constexpr int32_t MAX_BAND = 0xCCD;

// One exchange of a command whose response is one discarded byte; byte 0 of the request
// names the command, and so its length.
Result Command(DeviceSlot& slot, uint8_t* request) {
    // Transact takes this as the room for the response and returns the received count in it.
    // Neither the count nor the byte is looked at, so ERR_NONE means just that both transfers
    // succeeded.
    int32_t responseLength = int32_t(ResponseLength(request[0]));
    return Transact(slot, request, int32_t(RequestLength(request[0])), &responseLength);
}

}  // namespace

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Dio_Read(IdSlot Id, uint8_t* Value) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    if (Value == nullptr) {
        return ERR_PARAM;
    }
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdDioRead};
    const int32_t expected = int32_t(ResponseLength(CmdDioRead));
    // Goes in as the room for the response and comes back as the bytes received. The response
    // lands over the request in the same buffer, so after a short one buffer[1] could still be the
    // request's 0 and pass for an input value.
    int32_t length = expected;
    // A response without byte 1 carries no input byte.
    if (Transact(*slot, buffer, int32_t(RequestLength(CmdDioRead)), &length) != ERR_NONE ||
        length < expected) {
        return ERR_TRANSFER;
    }
    *Value = buffer[1];
    return ERR_NONE;
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Dio_Write(IdSlot Id, ByteSlot Value) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    // Value has no range check; its low eight bits go out, so 0x1FF is sent as 0xFF.
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdDioWrite, ByteOf(Value)};
    return Command(*slot, buffer);
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Clock_Select(IdSlot Id, ByteSlot ClockType,
                                                           ByteSlot ClockValue,
                                                           ByteSlot ClockParam) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    // The slots are cut to bytes before the checks, so the checks judge what will be sent: a
    // ClockType slot of 0x102 counts as type 2.
    const uint8_t type = ByteOf(ClockType);
    const uint8_t value = ByteOf(ClockValue);
    const uint8_t param = ByteOf(ClockParam);
    // Must come before the range check, which indexes the table by type.
    if (type >= CLOCK_TYPES) {
        return ERR_PARAM;
    }
    if (value < CLOCK_VALUE_RANGE[type].low || value > CLOCK_VALUE_RANGE[type].high) {
        return ERR_PARAM;
    }
    if (param > MAX_CLOCK_PARAM) {
        return ERR_PARAM;
    }
    // The type goes out as a single set bit, which fits a byte because type is at most 5. Type 3
    // with value 11 and param 8 gives 0x08, 0x0B, 0x08 after the command byte.
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdClockSelect, static_cast<uint8_t>(1u << type),
                                            value, param};
    return Command(*slot, buffer);
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_ThLevel_Set(IdSlot Id, int32_t Level, int32_t Band) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    // Level and Band are compared at their full 32 bits, before any narrowing, so a Level of
    // 0x10001 is refused instead of going out as 1.
    if (Level < MIN_LEVEL || Level > MAX_LEVEL) {
        return ERR_PARAM;
    }
    if (Band < 0 || Band > MAX_BAND) {
        return ERR_PARAM;
    }
    // High byte first: Level 0x1234 with Band 0xCCD goes out as 0x12, 0x34, 0x0C, 0xCD.
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {
        CmdThLevelSet, static_cast<uint8_t>(Level >> 8), static_cast<uint8_t>(Level),
        static_cast<uint8_t>(Band >> 8), static_cast<uint8_t>(Band)};
    return Command(*slot, buffer);
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_InputType(IdSlot Id, ByteSlot Type1, ByteSlot Type2) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    const uint8_t type1 = ByteOf(Type1);
    const uint8_t type2 = ByteOf(Type2);
    if (type1 > 1) {
        return ERR_PARAM;
    }
    if (type2 > 1) {
        return ERR_PARAM;
    }
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdInputType, type1, type2};
    return Command(*slot, buffer);
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_CheckInputType(IdSlot Id, uint8_t* Type1,
                                                             uint8_t* Type2) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    if (Type1 == nullptr || Type2 == nullptr) {
        return ERR_PARAM;
    }
    // Bytes 1 and 2 of the request carry no field; they go out as 0.
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdCheckInputType, 0, 0};
    const int32_t expected = int32_t(ResponseLength(CmdCheckInputType));
    int32_t length = expected;
    // Both outputs are written after this test or not at all. A short response could leave the
    // request's zeros in the buffer, and they would read as type 0.
    if (Transact(*slot, buffer, int32_t(RequestLength(CmdCheckInputType)), &length) !=
            ERR_NONE ||
        length < expected) {
        return ERR_TRANSFER;
    }
    *Type1 = buffer[1];
    *Type2 = buffer[2];
    return ERR_NONE;
}

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Trigger(IdSlot Id) {
    DeviceSlot* slot = nullptr;
    const Result guard = Guard(Id, &slot);
    if (guard != ERR_NONE) {
        return guard;
    }
    // There is no argument to check, so the command goes out as soon as Guard passes.
    uint8_t buffer[EXCHANGE_BUFFER_SIZE] = {CmdTrigger};
    return Command(*slot, buffer);
}
