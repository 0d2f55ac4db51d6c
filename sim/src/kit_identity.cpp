// The simulated kit says what it is: its modules are simulated, whatever IDs they carry.
#include "kit_identity.h"
#include "kit_identity_support.h"

extern "C" KIT_API int32_t quelbrin_kit_identity(char* name, int32_t nameSize, char* version,
                                                 int32_t versionSize, int32_t* simulated) {
    return kitsupport::WriteIdentity("simulated", QSIM_KIT_VERSION, true, name, nameSize,
                                     version, versionSize, simulated);
}
