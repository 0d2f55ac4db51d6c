// Translation of libusb's results into the kit's status values.
#ifndef QUELBRIN_LIBUSB_KIT_STATUS_H
#define QUELBRIN_LIBUSB_KIT_STATUS_H

#include <libusb.h>

#include "kit.h"

namespace qusb {

// A libusb error code (LIBUSB_ERROR_*, or 0) as a kit status.
KitStatus FromError(int error);

// How a finished transfer ended, as a kit status.
KitStatus FromTransferStatus(libusb_transfer_status status);

}  // namespace qusb

#endif
