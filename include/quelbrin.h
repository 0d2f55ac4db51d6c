/*
 * quelbrin.h - host library for USB analogue-input modules.
 *
 * Each module has two 16-bit sample channels, a digital input byte and a digital
 * output byte, a selectable clock, a threshold level and two input-type selections.
 * Up to 16 modules are used at once, each addressed by the device ID (0 to 15) that
 * the module itself reports when it is plugged in.
 *
 * Open the library with Quelbrin_Load, close it with Quelbrin_Unload; every other
 * function takes a device ID first and returns a 16-bit result code (QUELBRIN_ERR_*).
 * Outputs are written only when the result is QUELBRIN_ERR_NONE.
 *
 * Threads: call Quelbrin_Load and Quelbrin_Unload while no other function of the
 * library runs. The other functions may be called from any application thread; for
 * one module, call Quelbrin_Adc_Start and Quelbrin_Adc_Stop from one thread at a time.
 */
#ifndef QUELBRIN_H
#define QUELBRIN_H

#include <stdint.h>

#define QUELBRIN_VERSION_MAJOR 1
#define QUELBRIN_VERSION_MINOR 0
#define QUELBRIN_VERSION_PATCH 0
#define QUELBRIN_VERSION "1.1.0"

/* Limits. Device IDs run from 0 to QUELBRIN_MAX_MODULES - 1. */
#define QUELBRIN_MAX_MODULES 16
/* The largest Count1 or Count2 that Quelbrin_Adc_Start takes. */
#define QUELBRIN_MAX_COUNT 1048576
/* Samples the library holds per channel until Quelbrin_Data_Get takes them; samples that
 * find it full are lost, and Quelbrin_Status_Get's *Overrun says so. */
#define QUELBRIN_RING_CAPACITY 2097152

/* The standard calling convention of 32-bit Windows libraries: the callee pops its
 * arguments, each argument takes one 32-bit stack slot. Elsewhere: the platform's. */
#if defined(_WIN32) && !defined(_WIN64)
#define QUELBRIN_CALL __stdcall
#else
#define QUELBRIN_CALL
#endif

#if defined(_WIN32) && defined(QUELBRIN_BUILDING)
#define QUELBRIN_API /* exported by quelbrin.def, with its ordinals */
#elif defined(_WIN32) && !defined(QUELBRIN_STATIC)
#define QUELBRIN_API __declspec(dllimport)
#elif defined(__GNUC__) && !defined(_WIN32)
#define QUELBRIN_API __attribute__((visibility("default")))
#else
#define QUELBRIN_API
#endif

/* Result codes of the 13 functions that take a device ID; each function's comment below
 * names the ones it gives. The values are stable: every version of the library gives
 * each code the same number and the same meaning. */
#define QUELBRIN_ERR_NONE 0        /* success; for Quelbrin_Chk: the module is present */
#define QUELBRIN_ERR_ID 1          /* Id is outside 0 to 15 */
#define QUELBRIN_ERR_NOT_LOADED 2  /* the library is not open */
#define QUELBRIN_ERR_NO_DEVICE 6   /* no module with this ID is present */
#define QUELBRIN_ERR_PARAM 8       /* a parameter is out of range (Quelbrin_Chk: the Id) */
#define QUELBRIN_ERR_TRANSFER 9    /* the USB exchange with the module failed */
#define QUELBRIN_ERR_THREAD 99     /* the acquisition could not be started */

/* Quelbrin_Load's status when memory for the library's state cannot be obtained.
 * Any other nonzero status is the USB kit's own. */
#define QUELBRIN_STATUS_NO_MEMORY 0xC0000017u

#if defined(_MSC_VER) && !defined(__cplusplus)
#define QUELBRIN_INLINE static __inline
#else
#define QUELBRIN_INLINE static inline
#endif

/* What a result code means, in a few words (a static helper, not an export). */
QUELBRIN_INLINE const char* quelbrin_result_text(unsigned code) {
    switch (code) {
    case QUELBRIN_ERR_NONE: return "success";
    case QUELBRIN_ERR_ID: return "device ID outside 0 to 15";
    case QUELBRIN_ERR_NOT_LOADED: return "library not open (call Quelbrin_Load first)";
    case QUELBRIN_ERR_NO_DEVICE: return "no module with this ID is present";
    case QUELBRIN_ERR_PARAM: return "parameter out of range";
    case QUELBRIN_ERR_TRANSFER: return "USB exchange with the module failed";
    case QUELBRIN_ERR_THREAD: return "acquisition could not be started";
    default: return "unknown result code";
    }
}

#ifndef QUELBRIN_NO_PROTOTYPES
#ifdef __cplusplus
extern "C" {
#endif

/* Opens the library: creates its state and starts watching for modules. Returns 0 when
 * the library is open, otherwise the nonzero status of what failed; the library then
 * stays closed. Calling it while the library is open returns 0 and changes nothing.
 *
 * Modules appear shortly after the call returns, as the USB kit reports them on a thread
 * of its own: until then every function answers 6 (no module) for them. To wait for a
 * module, poll Quelbrin_Chk(Id) until it returns 0, pausing a few milliseconds between
 * calls, and give up after a time limit of your own (a second is ample for a module that
 * is plugged in). */
QUELBRIN_API uint32_t QUELBRIN_CALL Quelbrin_Load(void);

/* Closes the library: stops every acquisition worker (the modules are not told to
 * stop), forgets every module and frees everything. Does nothing when closed. */
QUELBRIN_API void QUELBRIN_CALL Quelbrin_Unload(void);

/* Is a module with this ID present? 0 yes, 6 no, 2 library closed, 8 Id outside 0..15.
 * Sends nothing to the module. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Chk(int16_t Id);

/* Every function below begins with the same guard: 2 when the library is closed,
 * then 1 when Id is outside 0..15, then 6 when no module has that ID; then its own
 * parameter tests (8); then one exchange with the module (9 when it fails). */

/* Reads the digital input byte into *Value. Results 0, 1, 2, 6, 8 (Value null), 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Dio_Read(int16_t Id, uint8_t* Value);

/* Writes the digital output byte. Results 0, 1, 2, 6, 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Dio_Write(int16_t Id, uint8_t Value);

/* Selects the clock. ClockType 0..5 with ClockValue in 7..199, 0..19, 0..15, 0..11,
 * 0 only, 0..24 respectively; ClockParam 0..8. Results 0, 1, 2, 6, 8, 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Clock_Select(int16_t Id, uint8_t ClockType,
                                                          uint8_t ClockValue,
                                                          uint8_t ClockParam);

/* Sets the threshold Level (1..65534) and its Band (0..3277). Results 0, 1, 2, 6, 8, 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_ThLevel_Set(int16_t Id, int32_t Level,
                                                         int32_t Band);

/* Sets the two input-type selections, each 0 or 1. Results 0, 1, 2, 6, 8, 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_InputType(int16_t Id, uint8_t Type1,
                                                       uint8_t Type2);

/* Reads the two input-type selections back from the module into *Type1 and *Type2.
 * Results 0, 1, 2, 6, 8 (a pointer null), 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_CheckInputType(int16_t Id, uint8_t* Type1,
                                                            uint8_t* Type2);

/* Issues the trigger command. Results 0, 1, 2, 6, 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Trigger(int16_t Id);

/* Starts an acquisition. CountSel 1: Count1 (1..1048576) is sent, Count2 ignored;
 * CountSel 0: Count2 (0..1048576) is sent, Count1 ignored. Option 0..3. ChannelMode 0
 * acquires both channels, 1 only channel 0 (it is taken even when a later test fails).
 * Discards the samples of the previous acquisition, then starts the module's worker
 * thread; a worker still recorded for the module is stopped first. Results 0, 1, 2, 6,
 * 8, 9, 99 (no worker could be started: the module was told to start).
 * Result 9 over a running acquisition (a failed restart) leaves it running: its samples
 * stay in the library and a worker goes on taking the module's samples in behind them,
 * so nothing the module holds is lost; only ChannelMode has taken its new value. When
 * the module did receive the command before the exchange failed, it acquires afresh. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Adc_Start(int16_t Id, int32_t Count1,
                                                       int32_t Count2, uint8_t Option,
                                                       uint8_t CountSel,
                                                       uint8_t ChannelMode);

/* Tells the module to stop, then waits until the worker has ended. Samples already
 * taken in stay available until the next start. Results 0, 1, 2, 6, 9 (nothing
 * changed: the call may be repeated). */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Adc_Stop(int16_t Id);

/* Asks the module for its acquisition state: *State 0 idle, 1 started and waiting,
 * 2 acquiring. Only with state 2 is *Overrun written: bit 0 channel 0 lost samples,
 * bit 1 channel 1 (in the module or in the library). Results 0, 1, 2, 6, 8 (State
 * null, or Overrun null when it must be written), 9. */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Status_Get(int16_t Id, uint8_t* State,
                                                        uint8_t* Overrun);

/* Takes up to *Length samples (0..65535 each) of Channel (0 or 1), oldest first, into
 * Data, and sets *Length to how many it took. A *Length of 0 or less takes none and sets
 * *Length to 0; Data may then be null. Results 0, 1, 2, 6, 8 (Channel not 0 or 1, Length
 * null, or Data null with *Length above 0). */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Data_Get(int16_t Id, uint8_t Channel,
                                                      int32_t* Data, int32_t* Length);

/* Samples waiting in the library per channel, and the module's own fill (0..100 %)
 * as the worker last saw it. No exchange. Results 0, 1, 2, 6, 8 (a pointer null). */
QUELBRIN_API uint16_t QUELBRIN_CALL Quelbrin_Length(int16_t Id, int32_t* Length0,
                                                    int32_t* Length1, int32_t* Fill0,
                                                    int32_t* Fill1);

#ifdef __cplusplus
}
#endif
#endif /* QUELBRIN_NO_PROTOTYPES */

#endif /* QUELBRIN_H */
