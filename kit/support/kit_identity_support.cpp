/*
 * Answers a kit's identity query in order: argument checks, fit checks on both texts, then the
 * copies.
 */
#include "kit_identity_support.h"

#include <cstring>

namespace kitsupport {

int32_t WriteIdentity(const char* ownName, const char* ownVersion, bool ownSimulated,
                      char* name, int32_t nameSize, char* version, int32_t versionSize,
                      int32_t* simulated) {
    // Negative sizes must be turned away first, because the size_t casts below would make -1 a
    // huge capacity.
    if (nameSize < 0 || versionSize < 0 || (name == nullptr && nameSize != 0) ||
        (version == nullptr && versionSize != 0)) {
        return KIT_IDENTITY_INVALID;
    }
    const size_t nameLength = std::strlen(ownName);
    const size_t versionLength = std::strlen(ownVersion);
    // Checked before anything is written: a short buffer leaves every output as it was.
    if ((name != nullptr && nameLength >= size_t(nameSize)) ||
        (version != nullptr && versionLength >= size_t(versionSize))) {
        // The NUL needs room too: "simulated" has 9 characters, so a nameSize of 9 ends here and
        // 10 passes.
        return KIT_IDENTITY_SHORT_BUFFER;
    }
    if (name != nullptr) {
        std::memcpy(name, ownName, nameLength + 1);
    }
    if (version != nullptr) {
        std::memcpy(version, ownVersion, versionLength + 1);
    }
    if (simulated != nullptr) {
        *simulated = ownSimulated ? 1 : 0;
    }
    return KIT_IDENTITY_OK;
}

}  // namespace kitsupport
