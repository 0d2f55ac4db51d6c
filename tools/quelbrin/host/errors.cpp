/*
 * Turns a library result code into an exception that ends the command. Check lets
 * QUELBRIN_ERR_NONE through and throws for the rest; DeviceErrorText builds the message that the
 * exception carries, and Advice picks its opening words by result code.
 */
#include "errors.h"

#include "quelbrin.h"

namespace quelbrin_tool {

namespace {

std::string Advice(int id, unsigned resultCode) {
    const std::string module = "module " + std::to_string(id);
    switch (resultCode) {
    case QUELBRIN_ERR_ID:
        return "device IDs are 0 to 15";
    case QUELBRIN_ERR_NOT_LOADED:
        return "the library closed unexpectedly; run the command again";
    case QUELBRIN_ERR_NO_DEVICE:
        return module + " is not present: see quelbrin list";
    case QUELBRIN_ERR_PARAM:
        return "the library refused a setting; see the command's --help for the ranges";
    case QUELBRIN_ERR_TRANSFER:
        return "the USB exchange with " + module +
               " failed: check its cable and power, then try again";
    case QUELBRIN_ERR_THREAD:
        return module + " was told to start but no acquisition thread could be started; " +
               "close other programs using the library and try again";
    default:
        return "unexpected result from the library";
    }
}

} // namespace

std::string DeviceErrorText(const char* call, int id, unsigned resultCode) {
    // The advice leads and the technical detail follows in parentheses, so a bad ID reads "device
    // IDs are 0 to 15 (" and then the call, the number and its meaning.
    return Advice(id, resultCode) + " (" + call + " gave result " + std::to_string(resultCode) +
           ": " + quelbrin_result_text(resultCode) + ")";
}

void Check(const char* call, int id, uint16_t resultCode) {
    if (resultCode != QUELBRIN_ERR_NONE) {
        throw DeviceError(call, id, resultCode);
    }
}

} // namespace quelbrin_tool
