/* quelbrin_remote: modules that `quelbrin serve` publishes over NATS, read from any language
 * that can call C (the Python package's quelbrin.remote loads it with ctypes).
 *
 * A client is one connection to a broker. Through it a program finds hosts and their
 * modules, sends control requests to a module, measures a host's clock, and opens readers:
 * a reader starts a module's recording (or joins one running) and hands on its frames in
 * order, numbered from 0, each loss at the frame before which it lies, with its cause. It is
 * the tool's own remote source (`quelbrin acquire --nats`), so both read alike.
 *
 * Every call returns QBR_OK or an error code; the text of the last failure on the calling
 * thread is qbr_last_error(). No text this library gives (errors, URLs) holds a password or
 * token: URLs are masked and the client library's texts scrubbed.
 *
 * Texts the library hands out (JSON, errors) are allocated by it and released with
 * qbr_free(). Each call may come from any thread; a reader's calls from one thread at a time.
 */
#ifndef QUELBRIN_REMOTE_H
#define QUELBRIN_REMOTE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calls this library exports; everything else in it stays inside. */
#define QBR_API __attribute__((visibility("default")))

/* The version of this interface; a caller refuses a library of another one. */
#define QBR_ABI_VERSION 3

enum {
    QBR_OK = 0,
    QBR_ERROR_ARGUMENT = 1,   /* a null handle or buffer, a module outside 0..15, a bad host */
    QBR_ERROR_SETTINGS = 2,   /* the connection settings are incomplete or contradict */
    QBR_ERROR_NETWORK = 3,    /* the broker cannot be reached, refused us, or the link failed */
    QBR_ERROR_NO_REPLY = 4,   /* nobody answered a request in time */
    QBR_ERROR_REFUSED = 5     /* the host answered with an error (control requests) */
};

/* Loss causes, the bits of qbr_loss.causes. The first three are the host's own account
 * (the sample message's header); the last is what this reader saw. */
enum {
    QBR_LOSS_MODULE_OVERRUN = 1,     /* the module's FIFO overran */
    QBR_LOSS_LIBRARY_RING = 2,       /* the host library's ring was full */
    QBR_LOSS_PUBLISHING_BACKLOG = 4, /* the host dropped frames it could not publish in time */
    QBR_LOSS_NETWORK = 8             /* published, never received: the broker or link went
                                        away, or this reader fell behind (its queue was full) */
};

typedef struct qbr_client qbr_client;
typedef struct qbr_reader qbr_reader;

/* One loss, placed before frame `frame` of the reading (lost frames take no number, as for
 * a module of this computer). `frames` is how many frames are missing there; overrun and
 * ring losses give the samples the host counted instead, or 0 when it could not count them.
 * `channels`: bit 0 channel 0, bit 1 channel 1, for overrun and ring losses (0 otherwise).
 * An overrun or ring loss is a range, as the host placed it: every frame before `frame` is
 * whole, and its gap lies just before a frame from `frame` to `last_frame`; it is handed on
 * once the reading reaches `frame`, or at once when it came after that. Other losses have
 * `last_frame` equal to `frame`. `later_undetectable` (0 or 1): further losses of its kind
 * on its channel cannot be seen until the module's next start (the host's overrun flag
 * stays set). */
typedef struct qbr_loss {
    uint64_t frame;
    uint64_t frames;
    uint32_t causes;
    uint32_t channels;
    uint64_t last_frame;
    uint32_t later_undetectable;
    uint32_t reserved; /* 0 */
} qbr_loss;

QBR_API int qbr_abi_version(void);

/* The text of the calling thread's last failure ("" when none); copied into `text` of
 * `size` bytes, cut short if need be and always terminated. */
QBR_API void qbr_last_error(char* text, int size);

QBR_API void qbr_free(char* text);

/* Connects. Each of the settings may be null or "" and is then taken from its
 * QUELBRIN_NATS_* variable (URL, USER, PASSWORD, TOKEN, CREDS, CA), as `quelbrin` takes them.
 * `timeout_ms` bounds the first connection; afterwards the client reconnects by itself. */
QBR_API int qbr_connect(const char* url, const char* user, const char* password, const char* token,
                const char* credentials, const char* ca, int timeout_ms, qbr_client** client);

/* Closes the connection. Every reader of it must have been closed before. */
QBR_API void qbr_close(qbr_client* client);

/* The broker's URL with secrets masked (nats://user:***@host:4222). */
QBR_API int qbr_url(qbr_client* client, char** text);

/* {"connected":bool,"disconnects":n,"reconnects":n,"slow_consumer_signals":n} */
QBR_API int qbr_connection(qbr_client* client, char** text);

/* The hosts that answer discovery within `wait_ms`, as `quelbrin list --nats --json` prints
 * them: {"hosts":[{"host":..,"modules":[{"id":..,"running":..}],"read_only":..,"durable":..}]} */
QBR_API int qbr_discover(qbr_client* client, int wait_ms, char** json);

/* One control request to a module (a JSON object with "op", as `quelbrin serve` takes them)
 * and its reply. The reply is handed on whether it says ok or not; QBR_ERROR_REFUSED comes
 * with the reply when it says {"ok":false}, and qbr_last_error() then holds its error. */
QBR_API int qbr_request(qbr_client* client, const char* host, int module, const char* request,
                int timeout_ms, char** reply);

/* The host's clock offset from ours by `exchanges` request-and-reply exchanges, the `keep`
 * shortest kept: {"offset_ns":..,"uncertainty_ns":..,"consistent":bool,
 * "exchanges":[{"sent_ns","received_ns","remote_ns","remote_monotonic_ns"}]}. */
QBR_API int qbr_clock(qbr_client* client, const char* host, int exchanges, int keep, int timeout_ms,
              char** json);

/* Subscribes to one module's samples and status, then sends `start_request` (a control
 * request {"op":"start",...}) and opens the reader on the recording it starts, from its first
 * frame; with `start_request` null it joins the recording running there from the first
 * message that arrives. `channels` (1 or 2) is what the recording sends; `durable` reads
 * from the host's JetStream stream (a host serving --durable), which keeps every block.
 * A refused start is QBR_ERROR_REFUSED with the host's reason. */
QBR_API int qbr_open_reader(qbr_client* client, const char* host, int module, int channels,
                            const char* start_request, int durable, qbr_reader** reader);

/* Stops the recording the reader started (a joined one goes on there: the reader only stops
 * taking more); waits for the frames the host sent. What arrived stays readable. */
QBR_API int qbr_stop_reader(qbr_reader* reader);

QBR_API void qbr_close_reader(qbr_reader* reader);

/* Takes up to `max_frames` frames, waiting up to `timeout_ms` for the first of them. The
 * frames go to `ch0` and `ch1` (int32, one sample each; `ch1` is left alone for a module
 * sending one channel). `first` is the reading's number of the first frame given,
 * `got` how many were given. The read stops before a loss: `*loss` is then 1 and
 * qbr_take_losses() hands the loss (or losses) that stand there. */
QBR_API int qbr_read(qbr_reader* reader, int32_t* ch0, int32_t* ch1, int64_t max_frames, int timeout_ms,
             uint64_t* first, int64_t* got, int* loss);

/* The losses standing before the next frame to read, up to `max` of them, taken, in the
 * order of their frames; `count` how many were taken. */
QBR_API int qbr_take_losses(qbr_reader* reader, qbr_loss* losses, int max, int* count);

/* What the reader knows, as JSON: {"channels":n,"frames":n (handed on),"buffered_frames":n,
 * "lost_frames":n,"state":"idle"|"waiting"|"acquiring","ended":bool,
 * "fault":text|null,"rate":hz,"rate_source":"declared"|"kit"|"measured"|"unknown",
 * "first_host_frame":n|null,"clock_pair":{"frame","host_frame","utc_ns","monotonic_ns"}|null}.
 * "ended": the recording has ended and every frame of it has been read or reported lost;
 * "fault": it ended otherwise (the host stopped answering, its messages contradict it). */
QBR_API int qbr_reader_state(qbr_reader* reader, char** json);

#ifdef __cplusplus
}
#endif

#endif
