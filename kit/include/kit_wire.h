// The module protocol's wire encoding: pipes, command codes, request and response
// lengths, status bits, the 24-bit big-endian counts and 16-bit big-endian samples.
//
// The library and every emulation of the module (the simulated kit's module, the libusb
// tests' emulated bus, the fuzz kit) share this encoding and nothing else: each
// emulation decides on its own what a command does, so that it can catch a library that
// gets the protocol wrong.
#ifndef QUELBRIN_KIT_KIT_WIRE_H
#define QUELBRIN_KIT_KIT_WIRE_H

#include <cstdint>

namespace quelbrin::wire {

// Every request goes out in one transfer on PIPE_OUT, every response comes back in one
// transfer on PIPE_IN.
constexpr uint32_t PIPE_OUT = 0x02;
constexpr uint32_t PIPE_IN = 0x81;
// The time-out the library gives every transfer.
constexpr uint32_t TRANSFER_TIMEOUT_MS = 30000;

// Commands, named by the first byte of their request.
constexpr uint8_t CmdDioRead = 0x10;
constexpr uint8_t CmdDioWrite = 0x20;
constexpr uint8_t CmdAdcStart = 0x30;
constexpr uint8_t CmdAdcStop = 0x40;
constexpr uint8_t CmdStatus = 0x50;
constexpr uint8_t CmdDataRead = 0x60;
constexpr uint8_t CmdClockSelect = 0x70;
constexpr uint8_t CmdThLevelSet = 0x80;
constexpr uint8_t CmdInputType = 0x90;
constexpr uint8_t CmdTrigger = 0xA0;
constexpr uint8_t CmdCheckInputType = 0xB0;
constexpr uint8_t CmdIdRead = 0xF0;

constexpr uint8_t COMMANDS[] = {CmdDioRead,     CmdDioWrite,   CmdAdcStart,  CmdAdcStop,
                                CmdStatus,      CmdDataRead,   CmdClockSelect, CmdThLevelSet,
                                CmdInputType,   CmdTrigger,    CmdCheckInputType, CmdIdRead};

constexpr bool IsCommand(uint8_t code) {
    for (uint8_t c : COMMANDS) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// Bytes of each request; 0 for a byte that names no command.
constexpr uint32_t RequestLength(uint8_t code) {
    switch (code) {
        case CmdDioWrite: return 2;
        case CmdAdcStart: return 9;
        case CmdDataRead: return 5;
        case CmdClockSelect: return 4;
        case CmdThLevelSet: return 5;
        case CmdInputType: return 3;
        case CmdCheckInputType: return 3;
        default: return IsCommand(code) ? 1 : 0;
    }
}

// Bytes of each short response; byte 0 is a leading byte the library does not read. The
// response to CmdDataRead is a sample block (DataResponseLength) instead.
constexpr uint32_t ResponseLength(uint8_t code) {
    switch (code) {
        case CmdDioRead: return 2;
        case CmdStatus: return 8;
        case CmdCheckInputType: return 3;
        case CmdIdRead: return 2;
        case CmdDataRead: return 0;
        default: return IsCommand(code) ? 1 : 0;
    }
}

// The longest request and the longest short response.
constexpr uint32_t MAX_REQUEST_LENGTH = 9;
constexpr uint32_t MAX_SHORT_RESPONSE_LENGTH = 8;

// CmdAdcStart's request: the two counts, Option, CountSel.
constexpr uint32_t ADC_START_FIRST_COUNT = 1;
constexpr uint32_t ADC_START_SECOND_COUNT = 4;
constexpr uint32_t ADC_START_OPTION = 7;
constexpr uint32_t ADC_START_COUNT_SEL = 8;
// CmdDataRead's request: the number of samples asked for, then the channel.
constexpr uint32_t DATA_READ_COUNT = 1;
constexpr uint32_t DATA_READ_CHANNEL = 4;
// CmdStatus's response: the flags, then each channel's count of samples held.
constexpr uint32_t STATUS_FLAGS = 1;
constexpr uint32_t STATUS_COUNT0 = 2;
constexpr uint32_t STATUS_COUNT1 = 5;

// Status flags. STATUS_STARTED alone: started and waiting for the trigger; with
// STATUS_ACQUIRING: acquiring; neither: idle. The overrun bits are swapped against the
// channel numbers: channel 0's is the higher one.
constexpr uint8_t STATUS_STARTED = 0x01;
constexpr uint8_t STATUS_ACQUIRING = 0x02;
constexpr uint8_t STATUS_OVERRUN_CH1 = 0x04;
constexpr uint8_t STATUS_OVERRUN_CH0 = 0x08;

// The acquisition state that the status flags give (0 idle, 1 waiting, 2 acquiring).
constexpr uint8_t AcquisitionState(uint8_t flags) {
    return (flags & STATUS_STARTED) == 0 ? 0 : (flags & STATUS_ACQUIRING) == 0 ? 1 : 2;
}
// The status flags of a state, without overrun bits.
constexpr uint8_t StateFlags(uint8_t state) {
    return state == 0 ? 0 : state == 1 ? STATUS_STARTED : uint8_t(STATUS_STARTED | STATUS_ACQUIRING);
}

// Counts travel as unsigned 24-bit big-endian numbers.
constexpr uint32_t MAX_COUNT24 = 0xFFFFFF;
constexpr uint32_t Get24(const uint8_t* p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}
// Values above MAX_COUNT24 are sent as MAX_COUNT24.
inline void Put24(uint8_t* p, uint32_t value) {
    const uint32_t v = value < MAX_COUNT24 ? value : MAX_COUNT24;
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

// Samples travel as unsigned 16-bit big-endian values, two bytes each.
constexpr uint32_t SAMPLE_BYTES = 2;
constexpr uint16_t Get16(const uint8_t* p) { return uint16_t((uint32_t(p[0]) << 8) | p[1]); }
inline void Put16(uint8_t* p, uint16_t value) {
    p[0] = uint8_t(value >> 8);
    p[1] = uint8_t(value);
}
constexpr uint32_t DataResponseLength(uint32_t samples) { return SAMPLE_BYTES * samples; }

// The largest block the library asks for in one CmdDataRead.
constexpr int32_t MAX_BLOCK_SAMPLES = 50000;

}  // namespace quelbrin::wire

#endif
