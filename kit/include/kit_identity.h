// Which kit serves the modules: one call that every kit of this project exports beside
// the ten calls of kit.h, so that a program can say where its samples come from (the
// simulated kit, the libusb kit, the fuzz kit) and whether they are simulated.
//
// The library never calls it and never imports it: the kit it loads need not have it,
// and the vendor's kit does not. Whoever wants the answer looks the call up at run time
// by its name, KIT_IDENTITY_NAME (dlsym on the loaded kit, GetProcAddress on the loaded
// WDAPI1021.dll, which exports it undecorated), and calls it through KitIdentityCall.
// A kit without the call is the vendor's kit, and whether its modules are simulated is
// then not said by the kit: a caller reports exactly that, never a guess from a file name.
//
// quelbrin_kit_identity(name, nameSize, version, versionSize, simulated)
// - name, nameSize: receives the kit's name, a short word that stays the same in every
//   version ("simulated", "libusb", "fuzz"), NUL-terminated.
// - version, versionSize: receives the kit's version ("1.1.0"), NUL-terminated.
// - simulated: receives 1 when the kit's modules are simulated (no hardware behind them),
//   0 when they are real modules on a bus. May be null: then it is not written.
// - Either text buffer may be null with its size 0: that text is then not written.
// Results:
// - KIT_IDENTITY_OK: every field asked for is written in full.
// - KIT_IDENTITY_SHORT_BUFFER: a text with its NUL does not fit its buffer; nothing at all
//   is written, so a cut name is never taken for a whole one. Buffers of
//   KIT_IDENTITY_TEXT_MAX bytes always suffice.
// - KIT_IDENTITY_INVALID: a null text buffer with a nonzero size, or a negative size;
//   nothing is written.
// The call is a plain C function (cdecl on 32-bit Windows, unlike the ten stdcall kit
// calls), takes no lock, may be called from any thread at any time, before WDU_Init and
// after WDU_Uninit included, and always gives the same answer in one process.
#ifndef QUELBRIN_KIT_KIT_IDENTITY_H
#define QUELBRIN_KIT_KIT_IDENTITY_H

#include <stdint.h>

#include "kit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KIT_IDENTITY_OK = 0,
    KIT_IDENTITY_SHORT_BUFFER = 1,
    KIT_IDENTITY_INVALID = 2,
};

// The most bytes, NUL included, a kit's name or version takes.
enum { KIT_IDENTITY_TEXT_MAX = 64 };

#define KIT_IDENTITY_NAME "quelbrin_kit_identity"

typedef int32_t (*KitIdentityCall)(char* name, int32_t nameSize, char* version,
                                   int32_t versionSize, int32_t* simulated);

KIT_API int32_t quelbrin_kit_identity(char* name, int32_t nameSize, char* version,
                                      int32_t versionSize, int32_t* simulated);

#ifdef __cplusplus
}
#endif

#endif
