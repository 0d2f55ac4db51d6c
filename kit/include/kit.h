// The USB driver kit boundary: the ten calls the library makes into the kit and the two
// handlers the kit calls back. The library never defines these calls; the kit it is
// linked and loaded with does (the vendor's, the simulated kit, the libusb kit, the fuzz
// kit, a test's own). Every kit of this project passes the kit conformance suite
// (tests/kit), which checks the contract written here call by call.
//
// Common to every call:
// - Statuses are 32-bit, KIT_STATUS_SUCCESS (0) for success; every other value is the
//   kit's own (QSIM_STATUS_*, QUSB_STATUS_*) and the library only tells 0 from nonzero.
// - Handles are opaque and pointer-sized. A kit refuses a null handle with a nonzero
//   status (or, for a call without a result, by doing nothing) and never follows it.
//   A handle the kit did not make, or one it already released, is the caller's fault;
//   a kit checks what it cheaply can (a tag in the object) and refuses it the same way.
// - An out handle is written only when the call succeeds: after a failure it keeps the
//   value it had.
// - No call throws, aborts or prints: a failure is reported by its status alone.
// - A kit must never call a handler while holding a lock that one of its calls takes,
//   and never run a handler after WDU_Uninit has returned.
#ifndef QUELBRIN_KIT_KIT_H
#define QUELBRIN_KIT_KIT_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KIT_CALL __stdcall
#else
#define KIT_CALL
#endif

// A kit defines KIT_BUILDING when it compiles these calls itself; a program with the kit
// linked into itself, not loaded from a DLL, defines KIT_INSIDE.
#if defined(_WIN32) && defined(KIT_BUILDING)
#define KIT_API __declspec(dllexport)
#elif defined(_WIN32) && defined(KIT_INSIDE)
#define KIT_API
#elif defined(_WIN32)
#define KIT_API __declspec(dllimport)
#elif defined(KIT_BUILDING)
#define KIT_API __attribute__((visibility("default")))
#else
#define KIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KitStatus;  // 0 = success

enum { KIT_STATUS_SUCCESS = 0 };

// One entry of the match table. Zero class fields match any module.
typedef struct KitMatchEntry {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t deviceClass;
    uint8_t deviceSubClass;
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
} KitMatchEntry;

// Attach: called once for each matching module that arrives while the kit is open (and
// for each one already there when it opens). `device` already serves for transfers
// inside the handler. Nonzero takes the module; zero declines it, and a declined module
// gets no detach. The description is the kit's own and valid for this call only.
typedef int32_t(KIT_CALL* KitAttachHandler)(void* device, void* description, void* userData);
// Detach: called once for a taken module that left. The handle stays safe to pass to
// the kit afterwards; its transfers then fail.
typedef void(KIT_CALL* KitDetachHandler)(void* device, void* userData);
typedef int32_t(KIT_CALL* KitPowerChangeHandler)(void* device, uint32_t state, void* userData);

// The handlers run on a thread of the kit's own, one at a time, never on the thread that
// called WDU_Init and never inside a kit call made by the library. They may make
// transfers and take the library's locks; the kit holds none of its own around them.
typedef struct KitEventTable {
    KitAttachHandler attach;
    KitDetachHandler detach;
    KitPowerChangeHandler powerChange;  // may be null; the library gives none
    void* userData;                     // handed back to every handler as it is
} KitEventTable;

typedef void(KIT_CALL* KitThreadFunction)(void* arg);

// Opens the kit: matches modules against `table` (`count` entries) and starts the
// thread that runs `events`. On success writes a nonzero handle to *driver and the
// handlers are in force; on failure writes nothing and no handler ever runs. A null
// `driver` or `events`, or a null `table` with a nonzero `count`, fail. Whether a
// second WDU_Init may open the kit again before WDU_Uninit is the kit's own choice; the
// library opens it once. `license` may be null.
KIT_API KitStatus KIT_CALL WDU_Init(void** driver, KitMatchEntry* table, uint32_t count,
                                    KitEventTable* events, const char* license, uint32_t options);

// Closes the kit opened as `driver`. When it returns, no handler runs and none will; a
// handler under way is waited for (unless WDU_Uninit is called from that handler).
// Does nothing for a null handle or one that is not open.
KIT_API void KIT_CALL WDU_Uninit(void* driver);

// One transfer on a data pipe: writes `length` bytes of `buffer` on the OUT pipe
// (`read` 0) or reads up to `length` bytes into it from the IN pipe (`read` 1); pipes
// and lengths are in kit_wire.h. On success *transferred is the count moved, which for
// a read may be below `length` (0 included) and which never exceeds what landed in the
// buffer; nothing is written past buffer[length - 1]. On failure (a kit error, a module
// gone, `timeoutMs` elapsed with 0 meaning no limit) the status is nonzero and
// *transferred is 0 or the bytes that moved before the failure, never more than
// `length`; the library uses none of them. A null `device`, a null buffer with a nonzero
// length, or a pipe and direction that do not belong together fail without a transfer,
// *transferred 0; the library always passes `transferred`. `setupPacket` is not used on data pipes. Transfers
// on different modules never wait for each other; on one module the kit carries them in
// the order they are made.
KIT_API KitStatus KIT_CALL WDU_Transfer(void* device, uint32_t pipe, uint32_t read,
                                        uint32_t options, void* buffer, uint32_t length,
                                        uint32_t* transferred, uint8_t* setupPacket,
                                        uint32_t timeoutMs);

// Clears the pipe's halt and whatever the module held for it. Nonzero for a null
// `device`, an unknown pipe, or a module gone; the library ignores the status.
KIT_API KitStatus KIT_CALL WDU_ResetPipe(void* device, uint32_t pipe);

// Runs fn(arg) once on a new OS thread. On success writes the thread's handle to
// *thread: on Windows a Win32 thread HANDLE, which the library hands to
// SetThreadPriority. Each handle is released by exactly one ThreadWait. Null `thread` or
// `fn` fail; so does a thread the system cannot make, without writing *thread.
KIT_API KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg);

// Returns once the thread's function has returned, then releases the handle. Called on
// the thread's own handle from inside its function, it cannot wait for itself: it
// releases the handle at once and the thread runs on to the end of its function. Does
// nothing for a null handle.
KIT_API void KIT_CALL ThreadWait(void* thread);

// Makes a free lock and writes its handle to *mutex; nonzero for a null `mutex` or when
// no lock can be made, *mutex then unwritten.
KIT_API KitStatus KIT_CALL OsMutexCreate(void** mutex);

// Exclusion between threads. The library never nests a lock, never takes one it holds
// and always unlocks from the thread that locked; a kit need not support anything else.
// A lock that fails (null or foreign handle, a system error) returns nonzero, holds
// nothing and never throws.
KIT_API KitStatus KIT_CALL OsMutexLock(void* mutex);
KIT_API KitStatus KIT_CALL OsMutexUnlock(void* mutex);

// Destroys a free lock. Does nothing for a null or foreign handle.
KIT_API void KIT_CALL OsMutexClose(void* mutex);

#ifdef __cplusplus
}
#endif

#endif
