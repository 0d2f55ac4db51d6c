/*
 * Turns outcomes into the kit's status values, and those values into text. The two translators
 * match the two places where libusb reports a result: the return code of a call and the status of
 * a finished transfer. Both map many values to few and fall back to the I/O status, so an unlisted
 * value comes out as a failure and never as success. The exported functions keep no state.
 */
#include "kit_status.h"

#include "kit_identity.h"
#include "kit_identity_support.h"
#include "quelbrin_libusb_kit.h"

namespace qusb {

KitStatus FromError(int error) {
    switch (error) {
    case LIBUSB_SUCCESS:
        return KIT_STATUS_SUCCESS;
    case LIBUSB_ERROR_INVALID_PARAM:
        return QUSB_STATUS_INVALID_ARGUMENT;
    case LIBUSB_ERROR_ACCESS:
        return QUSB_STATUS_ACCESS;
    // Both codes share one status, so a caller cannot tell from it whether the device left or
    // libusb did not find what was asked for.
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return QUSB_STATUS_DETACHED;
    case LIBUSB_ERROR_BUSY:
        return QUSB_STATUS_BUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return QUSB_STATUS_TIMEOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return QUSB_STATUS_OVERFLOW;
    case LIBUSB_ERROR_PIPE:
        return QUSB_STATUS_STALL;
    case LIBUSB_ERROR_NO_MEM:
        return QUSB_STATUS_NO_RESOURCE;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return QUSB_STATUS_UNAVAILABLE;
    default:  // LIBUSB_ERROR_IO, _INTERRUPTED, _OTHER and any later addition
        return QUSB_STATUS_IO;
    }
}

KitStatus FromTransferStatus(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return KIT_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return QUSB_STATUS_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return QUSB_STATUS_STALL;
    case LIBUSB_TRANSFER_NO_DEVICE:
    case LIBUSB_TRANSFER_CANCELLED:  // the kit cancels only for a departure or its closing
        return QUSB_STATUS_DETACHED;
    case LIBUSB_TRANSFER_OVERFLOW:
        return QUSB_STATUS_OVERFLOW;
    // LIBUSB_TRANSFER_ERROR ends up here, as would a value outside the enum.
    default:
        return QUSB_STATUS_IO;
    }
}

}  // namespace qusb

extern "C" {

// Each result is a string literal: the caller must not free it and may keep it. An unlisted number
// gives "unknown status" rather than null.
QUSB_API const char* qusb_status_name(uint32_t status) {
    switch (status) {
    case KIT_STATUS_SUCCESS:
        return "success";
    case QUSB_STATUS_INVALID_ARGUMENT:
        return "QUSB_STATUS_INVALID_ARGUMENT";
    case QUSB_STATUS_IO:
        return "QUSB_STATUS_IO";
    case QUSB_STATUS_TIMEOUT:
        return "QUSB_STATUS_TIMEOUT";
    case QUSB_STATUS_STALL:
        return "QUSB_STATUS_STALL";
    case QUSB_STATUS_DETACHED:
        return "QUSB_STATUS_DETACHED";
    case QUSB_STATUS_OVERFLOW:
        return "QUSB_STATUS_OVERFLOW";
    case QUSB_STATUS_NO_RESOURCE:
        return "QUSB_STATUS_NO_RESOURCE";
    case QUSB_STATUS_ACCESS:
        return "QUSB_STATUS_ACCESS";
    case QUSB_STATUS_BUSY:
        return "QUSB_STATUS_BUSY";
    case QUSB_STATUS_UNAVAILABLE:
        return "QUSB_STATUS_UNAVAILABLE";
    default:
        return "unknown status";
    }
}

// The two literals are joined at compile time, so QUSB_VERSION has to be a string literal macro.
QUSB_API const char* qusb_kit_version(void) { return "quelbrin libusb kit " QUSB_VERSION; }

// Real modules on a USB bus: nothing here is simulated.
KIT_API int32_t quelbrin_kit_identity(char* name, int32_t nameSize, char* version,
                                      int32_t versionSize, int32_t* simulated) {
    return kitsupport::WriteIdentity("libusb", QUSB_VERSION, false, name, nameSize, version,
                                     versionSize, simulated);
}

}  // extern "C"
