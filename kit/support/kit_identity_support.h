// The identity call's rules (kit_identity.h) once for every kit of this project: each kit
// passes its own name, version and whether it simulates, and gets the argument checks and
// the bounded, all-or-nothing writes.
#ifndef QUELBRIN_KIT_SUPPORT_KIT_IDENTITY_SUPPORT_H
#define QUELBRIN_KIT_SUPPORT_KIT_IDENTITY_SUPPORT_H

#include <cstdint>

#include "kit_identity.h"

namespace kitsupport {

int32_t WriteIdentity(const char* ownName, const char* ownVersion, bool ownSimulated,
                      char* name, int32_t nameSize, char* version, int32_t versionSize,
                      int32_t* simulated);

}  // namespace kitsupport

#endif
