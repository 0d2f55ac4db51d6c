// Control API of the simulated USB kit: a bus of virtual modules that tests and tools
// plug, unplug, configure, step and break. The kit calls themselves (WDU_*, Thread*,
// OsMutex*) are declared in the library's kit boundary header; this header is only the
// simulator's own side door. Every function is safe to call from any thread.
#ifndef QUELBRIN_SIM_H
#define QUELBRIN_SIM_H

#include <stdint.h>

#if defined(_WIN32) && defined(QSIM_BUILDING)
#define QSIM_API __declspec(dllexport)
#elif defined(_WIN32)
#define QSIM_API __declspec(dllimport)
#elif defined(QSIM_BUILDING)
#define QSIM_API __attribute__((visibility("default")))
#else
#define QSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// USB identity the simulated modules carry unless told otherwise; the library's default
// match table uses the same values.
#define QSIM_DEFAULT_VENDOR_ID 0x1D50u
#define QSIM_DEFAULT_PRODUCT_ID 0x6A71u

#define QSIM_FIFO_SAMPLES 1048576  // per channel
#define QSIM_DEFAULT_RATE 100000.0 // samples per second per channel

// Kit status values the simulator returns.
#define QSIM_STATUS_ERROR 0x20000001u      // injected transfer error, bad argument
#define QSIM_STATUS_TIMEOUT 0x20000002u    // the transfer's time-out elapsed
#define QSIM_STATUS_DETACHED 0x20000003u   // the module is not on the bus
#define QSIM_STATUS_NO_RESOURCE 0x20000004u // lock or thread could not be made

typedef enum QsimSource {
    QSIM_SOURCE_COUNTER = 0,  // sample n of the channel = n mod 65536
    QSIM_SOURCE_SINE = 1,     // offset + amplitude * sin(2 pi f t)
    QSIM_SOURCE_SQUARE = 2,   // offset +/- amplitude at frequency f
    QSIM_SOURCE_NOISE = 3,    // uniform in offset +/- amplitude, seeded
    QSIM_SOURCE_CONSTANT = 4, // offset
    QSIM_SOURCE_FILE = 5      // replay of a capture (path in QsimSignal.path)
} QsimSource;

typedef struct QsimSignal {
    int32_t source;      // QsimSource
    double frequency;    // Hz, for sine and square
    double amplitude;    // counts
    double offset;       // counts, also the constant's value
    uint32_t seed;       // noise
    char path[260];      // file source: a WAV capture, or a raw one with "<path>.json" beside
                         // it, as quelbrin acquire writes them; read when the signal is set
    int32_t loop;        // file source: 1 = loop, 0 = play once (then the acquisition ends
                         // as when its count is reached)
    int32_t channel;     // file source: which channel of the capture feeds this one
} QsimSignal;

// A module configuration's sampleRate that asks for the rate its file sources recorded.
#define QSIM_RATE_OF_FILE (-1.0)

typedef struct QsimModuleConfig {
    uint32_t reportedId;  // what the module answers to the ID query (sent as one byte)
    uint16_t vendorId;
    uint16_t productId;
    double sampleRate;    // samples per second per channel when no clock has been selected;
                          // 0 = manual clock (samples appear only through qsim_advance)
    QsimSignal signal[2];
    uint8_t dioInput;     // digital input byte the module reports
    int32_t dioLoopback;  // 1: the digital input reads back the last output byte
    int32_t failIdQuery;  // 1: the module never answers the ID query (transfer error)
} QsimModuleConfig;

// The module's view of what the library set and where its acquisition stands.
typedef struct QsimModuleState {
    int32_t plugged;
    uint8_t clockCode, clockValue, clockParam; // last CmdClockSelect; clockCode 0 = never set
    int32_t level, band;                       // last CmdThLevelSet; -1 = never set
    uint8_t inputType[2];                      // last CmdInputType
    uint8_t dioOutput;                         // last CmdDioWrite
    uint8_t statusByte;                        // what CmdStatus would report now
    int32_t fifoCount[2];                      // samples the module holds per channel
    int32_t overrun[2];                        // the module dropped samples on that channel
    uint32_t count1, count2;                   // of the last CmdAdcStart
    uint8_t option, countSel;
    double sampleRate;                         // current production rate (0 = manual)
    uint64_t produced[2];                      // samples generated since the last start
    uint64_t delivered[2];                     // samples handed out by CmdDataRead
} QsimModuleState;

// Direction selector of fault injection.
#define QSIM_DIR_WRITE 1
#define QSIM_DIR_READ 2
#define QSIM_DIR_ANY 3

typedef enum QsimFault {
    QSIM_FAULT_ERROR = 1,      // the transfer fails with QSIM_STATUS_ERROR, moves nothing
    QSIM_FAULT_SHORT = 2,      // success, but only `value` bytes move (write or read)
    QSIM_FAULT_LONG = 3,       // read: success, reports `value` bytes more than asked
                               // (nothing is written past the buffer)
    QSIM_FAULT_TIMEOUT = 4,    // fails with QSIM_STATUS_TIMEOUT at once, as if it elapsed
    QSIM_FAULT_BLOCK = 5,      // waits until qsim_release or unplug, then carries on
                               // (after an unplug it fails with QSIM_STATUS_DETACHED); a
                               // nonzero time-out of the transfer that passes first fails
                               // it with QSIM_STATUS_TIMEOUT
    QSIM_FAULT_UNPLUG = 6      // the module is unplugged during this transfer, which fails
} QsimFault;

// --- bus -------------------------------------------------------------------------------
QSIM_API void qsim_default_config(QsimModuleConfig* config); // ID 0, counter on both, 100 kS/s
// Plugs a module; returns its handle (1 and up, never reused) or 0 when the bus is full
// (64 modules) or the config is invalid. The attach handler runs later on the kit's thread.
QSIM_API int32_t qsim_plug(const QsimModuleConfig* config);
// The check qsim_plug makes (a file source's capture is read): 0 when the configuration
// would be plugged, else 1 with the reason (naming the file) in `error` if not null.
QSIM_API int32_t qsim_check_config(const QsimModuleConfig* config, char* error,
                                   int32_t errorSize);
QSIM_API int32_t qsim_unplug(int32_t module);   // 0 done, 1 no such plugged module
// Returns to a bare bus: unplugs everything, clears every fault, no module plugged.
// It also stops the automatic configuration from QUELBRIN_SIM and turns always-full mode
// and the bus timing off.
QSIM_API void qsim_reset(void);
// Waits until every queued attach and detach has been handled; 0 done, 1 time-out.
QSIM_API int32_t qsim_wait_idle(int32_t timeoutMs);
// Plugs the modules a configuration text describes (the QUELBRIN_SIM syntax); 0 on
// success; on error nothing is plugged and `error` (if not null) gets a message.
QSIM_API int32_t qsim_configure(const char* text, char* error, int32_t errorSize);
// Handles of the modules plugged now, up to `capacity`; returns how many there are.
QSIM_API int32_t qsim_modules(int32_t* handles, int32_t capacity);
// Whether the last WDU_Init failed because QUELBRIN_SIM was refused (an invalid text, a
// file that cannot be read, too little memory): 1, with the message it printed on
// standard error in `error` (if not null); 0 when the last WDU_Init did not fail for
// that reason, or none was made. Lets a program tell a refused configuration from a kit
// that cannot start.
QSIM_API int32_t qsim_environment_error(char* error, int32_t errorSize);

// --- module ----------------------------------------------------------------------------
QSIM_API int32_t qsim_state(int32_t module, QsimModuleState* state); // 0 or 1 unknown
// The ID the module answers to the ID query (the low byte of its reportedId, as sent);
// -1 for an unknown handle. Lets a program find the handle of the module an ID names.
QSIM_API int32_t qsim_reported_id(int32_t module);
QSIM_API int32_t qsim_set_signal(int32_t module, int32_t channel, const QsimSignal* signal);
QSIM_API int32_t qsim_set_rate(int32_t module, double samplesPerSecond); // 0 = manual
// Steps the manual clock by that many sample periods; 1 when the module is unknown or runs
// in real time (rate above 0).
QSIM_API int32_t qsim_advance(int32_t module, uint32_t samplesPerChannel);
QSIM_API int32_t qsim_set_dio_input(int32_t module, uint8_t value);
// Overrides the status byte CmdStatus reports (-1 back to the model's own).
QSIM_API int32_t qsim_force_status(int32_t module, int32_t statusByte);
// Overrides the counts CmdStatus reports (-1 for either: the model's own). The data read
// then serves what the FIFO really holds.
QSIM_API int32_t qsim_force_counts(int32_t module, int32_t count0, int32_t count1);
// Always-full mode, for measuring the host's cost alone: with `samples` from 1 to
// QSIM_FIFO_SAMPLES, while an acquisition runs (start to stop) both channels hold that many
// samples whatever is read, served from a prepared counter (sample = delivered count mod
// 65536) with no generation cost; the start's option and count are ignored. 0 returns to the
// model. 1 for an unknown module or a count out of range.
QSIM_API int32_t qsim_set_full(int32_t module, int32_t samples);
// WDU_ResetPipe calls that succeeded on the module, either pipe; -1 for an unknown module.
QSIM_API int32_t qsim_pipe_resets(int32_t module);

// --- bus timing --------------------------------------------------------------------------
// One bus timing for all modules: a successful transfer returns after `latencyUs` plus the
// time its bytes (whole 512-byte packets, at least one) take at the bandwidth they get,
// the bus' `bytesPerSecond` shared equally by all transfers moving bytes at once. USB 2.0
// high speed bulk: 53248000 (13 packets of 512 bytes per 125 us). 0 bytes per second turns
// the timing off (the default; qsim_reset too); transfers waiting in it return at once.
// 1 when a value is negative, not finite, or the latency above 1 s.
QSIM_API int32_t qsim_set_bus_timing(double bytesPerSecond, double latencyUs);

// --- request log -------------------------------------------------------------------------
// Every transfer on a module is logged: the bytes written, or for a read the length asked.
typedef struct QsimLogEntry {
    uint32_t pipe;
    uint32_t length;   // bytes asked to move
    uint32_t moved;    // bytes the kit reported moved
    uint32_t status;   // kit status returned
    uint8_t bytes[16]; // first bytes written (writes only)
} QsimLogEntry;
QSIM_API int32_t qsim_log_count(int32_t module);
QSIM_API int32_t qsim_log_get(int32_t module, int32_t index, QsimLogEntry* entry); // 0 or 1
QSIM_API void qsim_log_clear(int32_t module);
QSIM_API void qsim_log_enable(int32_t module, int32_t enabled); // on by default (bounded)

// --- faults ------------------------------------------------------------------------------
// Arms one fault on `module` for a transfer in `direction`; `command` (-1: any) restricts it
// to the exchange whose request starts with that byte (a read belongs to the request
// written before it); `skip` matching transfers pass first. Faults fire once, in arming order.
QSIM_API int32_t qsim_fault(int32_t module, int32_t direction, int32_t command, int32_t fault,
                            int32_t value, int32_t skip);
QSIM_API void qsim_clear_faults(int32_t module);
QSIM_API int32_t qsim_blocked(int32_t module);   // transfers waiting in a BLOCK fault now
QSIM_API void qsim_release(int32_t module);      // lets every blocked transfer carry on
QSIM_API void qsim_fail_init(uint32_t status);           // next WDU_Init returns this
QSIM_API void qsim_fail_mutex_create(int32_t nth);       // the nth OsMutexCreate from now
QSIM_API void qsim_fail_thread_start(int32_t nth);       // the nth ThreadStart from now
QSIM_API int32_t qsim_live_mutexes(void);
QSIM_API int32_t qsim_live_threads(void);  // started by ThreadStart and not yet waited for
QSIM_API int32_t qsim_init_count(void);    // WDU_Init calls that succeeded and are open

#ifdef __cplusplus
}
#endif

#endif
