// Definitions-side declarations of the 15 exports. Every argument arrives in a slot of
// its own, at least 32 bits wide; the narrow parameters (the 16-bit Id, the bytes) are
// cut from the low bits of their slot here, so whatever a caller leaves in the upper bits
// never reaches the library. Callers see the narrow types of the public header instead;
// the two are the same call at the machine level.
#ifndef QUELBRIN_CORE_EXPORTS_H
#define QUELBRIN_CORE_EXPORTS_H

#include <cstdint>

#include "result_codes.h"

#define QUELBRIN_EXPORT extern "C" QUELBRIN_API

namespace quelbrin {

using IdSlot = uint32_t;
using ByteSlot = uint32_t;

inline int16_t IdOf(IdSlot slot) { return static_cast<int16_t>(static_cast<uint16_t>(slot)); }
inline uint8_t ByteOf(ByteSlot slot) { return static_cast<uint8_t>(slot); }

}  // namespace quelbrin

using quelbrin::ByteSlot;
using quelbrin::IdSlot;
using quelbrin::Result;

QUELBRIN_EXPORT uint32_t QUELBRIN_CALL Quelbrin_Load(void);
QUELBRIN_EXPORT void QUELBRIN_CALL Quelbrin_Unload(void);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Chk(IdSlot Id);

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Dio_Read(IdSlot Id, uint8_t* Value);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Dio_Write(IdSlot Id, ByteSlot Value);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Clock_Select(IdSlot Id, ByteSlot ClockType,
                                                           ByteSlot ClockValue,
                                                           ByteSlot ClockParam);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_ThLevel_Set(IdSlot Id, int32_t Level, int32_t Band);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_InputType(IdSlot Id, ByteSlot Type1, ByteSlot Type2);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_CheckInputType(IdSlot Id, uint8_t* Type1,
                                                             uint8_t* Type2);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Trigger(IdSlot Id);

QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Adc_Start(IdSlot Id, int32_t Count1, int32_t Count2,
                                                        ByteSlot Option, ByteSlot CountSel,
                                                        ByteSlot ChannelMode);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Adc_Stop(IdSlot Id);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Status_Get(IdSlot Id, uint8_t* State,
                                                         uint8_t* Overrun);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Data_Get(IdSlot Id, ByteSlot Channel, int32_t* Data,
                                                       int32_t* Length);
QUELBRIN_EXPORT Result QUELBRIN_CALL Quelbrin_Length(IdSlot Id, int32_t* Length0, int32_t* Length1,
                                                     int32_t* Fill0, int32_t* Fill1);

#endif
