// The libusb kit: the ten kit calls over libusb-1.0 on Linux, built as libwdapi1021.so so
// that it stands in for the simulated kit without rebuilding the library.
//
// The kit calls themselves are declared in the library's kit boundary header (kit.h).
// This header adds what the kit's users may want to know beyond that boundary: the status
// values its calls return, the description the attach handler receives, and two helpers.
//
// Status values: 0 is success; every failure has one of the values below. They are stable:
// a value keeps its meaning in every later version of the kit.
#ifndef QUELBRIN_LIBUSB_KIT_H
#define QUELBRIN_LIBUSB_KIT_H

#include <stdint.h>

#if defined(QUSB_BUILDING)
#define QUSB_API __attribute__((visibility("default")))
#else
#define QUSB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Status values --------------------------------------------------------------------
// A bad argument: a null pointer, a handle this kit did not make (or already closed), a
// pipe other than 0x02 (write) and 0x81 (read), a read flag that does not match the pipe,
// a match table over QUSB_MAX_MATCH_ENTRIES.
#define QUSB_STATUS_INVALID_ARGUMENT 0x30000001u
// An input/output error on the bus (libusb's LIBUSB_ERROR_IO, a transfer that ended in
// error, anything libusb reports that no other value names).
#define QUSB_STATUS_IO 0x30000002u
// The transfer did not end within its time-out. The count reports the bytes that did move.
#define QUSB_STATUS_TIMEOUT 0x30000003u
// The endpoint is halted (stalled). WDU_ResetPipe clears the halt.
#define QUSB_STATUS_STALL 0x30000004u
// The module is not on the bus any more (unplugged), or the kit is closing. From the moment
// the kit sees the departure, every transfer on the module fails with this at once.
#define QUSB_STATUS_DETACHED 0x30000005u
// The module sent more data than the buffer holds; the buffer holds what fitted.
#define QUSB_STATUS_OVERFLOW 0x30000006u
// Memory, a thread or a lock could not be had.
#define QUSB_STATUS_NO_RESOURCE 0x30000007u
// No permission to open the module's device node (see the udev rules file beside the kit).
#define QUSB_STATUS_ACCESS 0x30000008u
// The module's interface is held by another program or driver that would not let go.
#define QUSB_STATUS_BUSY 0x30000009u
// libusb could not be started (WDU_Init), or the operation is not supported here.
#define QUSB_STATUS_UNAVAILABLE 0x3000000Au

// The most match-table entries WDU_Init accepts.
#define QUSB_MAX_MATCH_ENTRIES 64u

// ---- The attach handler's description ---------------------------------------------------
// What the attach handler's second argument points to. Valid during that call only.
typedef struct QusbDeviceDescription {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t deviceClass;
    uint8_t deviceSubClass;
    uint8_t interfaceClass;    // of interface 0, the one the kit claims
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint8_t busNumber;         // where the module sits: bus and device address
    uint8_t deviceAddress;
} QusbDeviceDescription;

// ---- Helpers ----------------------------------------------------------------------------
// The name of a status value ("QUSB_STATUS_TIMEOUT", "success", ...); never null. An
// unknown value gives "unknown status".
QUSB_API const char* qusb_status_name(uint32_t status);

// The kit's version string; also what tells a program that this kit, and not another one
// of the same file name, is loaded.
QUSB_API const char* qusb_kit_version(void);

#ifdef __cplusplus
}
#endif

#endif
