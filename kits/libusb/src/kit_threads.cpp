// The kit's threads and locks: the shared kit calls, with this kit's statuses.
#include "kit_calls.h"
#include "quelbrin_libusb_kit.h"

const kitsupport::KitHook kitsupport::kitHook = {QUSB_STATUS_INVALID_ARGUMENT,
                                                 QUSB_STATUS_NO_RESOURCE, nullptr};
