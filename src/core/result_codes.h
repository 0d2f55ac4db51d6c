// Result codes of the exports, under the names the library uses internally. The values
// come from the public header, so the two can never disagree.
#ifndef QUELBRIN_CORE_RESULT_CODES_H
#define QUELBRIN_CORE_RESULT_CODES_H

#include <cstdint>

#define QUELBRIN_NO_PROTOTYPES
#include "quelbrin.h"

namespace quelbrin {

using Result = uint16_t;

constexpr Result ERR_NONE = QUELBRIN_ERR_NONE;
constexpr Result ERR_ID = QUELBRIN_ERR_ID;
constexpr Result ERR_NOT_LOADED = QUELBRIN_ERR_NOT_LOADED;
constexpr Result ERR_NO_DEVICE = QUELBRIN_ERR_NO_DEVICE;
constexpr Result ERR_PARAM = QUELBRIN_ERR_PARAM;
constexpr Result ERR_TRANSFER = QUELBRIN_ERR_TRANSFER;
constexpr Result ERR_THREAD = QUELBRIN_ERR_THREAD;

}  // namespace quelbrin

#endif
