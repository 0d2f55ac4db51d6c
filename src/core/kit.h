// The USB driver kit boundary: every call the library makes into the kit, and the
// callbacks the kit makes into the library. The library never defines these calls;
// the kit it is linked and loaded with does (the vendor's, or our simulated one).
#ifndef QUELBRIN_CORE_KIT_H
#define QUELBRIN_CORE_KIT_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KIT_CALL __stdcall
#elif defined(_WIN32)
#define KIT_CALL
#else
#define KIT_CALL
#endif

// The simulated kit defines KIT_BUILDING when it compiles these calls itself.
#if defined(_WIN32) && defined(KIT_BUILDING)
#define KIT_API __declspec(dllexport)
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

typedef int32_t(KIT_CALL* KitAttachHandler)(void* device, void* description, void* userData);
typedef void(KIT_CALL* KitDetachHandler)(void* device, void* userData);
typedef int32_t(KIT_CALL* KitPowerChangeHandler)(void* device, uint32_t state, void* userData);

typedef struct KitEventTable {
    KitAttachHandler attach;
    KitDetachHandler detach;
    KitPowerChangeHandler powerChange;
    void* userData;
} KitEventTable;

typedef void(KIT_CALL* KitThreadFunction)(void* arg);

KIT_API KitStatus KIT_CALL WDU_Init(void** driver, KitMatchEntry* table, uint32_t count,
                                    KitEventTable* events, const char* license, uint32_t options);
KIT_API void KIT_CALL WDU_Uninit(void* driver);
KIT_API KitStatus KIT_CALL WDU_Transfer(void* device, uint32_t pipe, uint32_t read,
                                        uint32_t options, void* buffer, uint32_t length,
                                        uint32_t* transferred, uint8_t* setupPacket,
                                        uint32_t timeoutMs);
KIT_API KitStatus KIT_CALL WDU_ResetPipe(void* device, uint32_t pipe);
KIT_API KitStatus KIT_CALL ThreadStart(void** thread, KitThreadFunction fn, void* arg);
KIT_API void KIT_CALL ThreadWait(void* thread);
KIT_API KitStatus KIT_CALL OsMutexCreate(void** mutex);
KIT_API KitStatus KIT_CALL OsMutexLock(void* mutex);
KIT_API KitStatus KIT_CALL OsMutexUnlock(void* mutex);
KIT_API void KIT_CALL OsMutexClose(void* mutex);

#ifdef __cplusplus
}
#endif

#endif
