// The JetStream stream of `quelbrin serve --durable`: every module's samples of one host,
// kept by the broker within limits of size and age, duplicates (the same Nats-Msg-Id within
// two minutes) stored once.
#ifndef QUELBRIN_TOOL_NET_NATS_STREAM_H
#define QUELBRIN_TOOL_NET_NATS_STREAM_H

#include <cstdint>
#include <string>

namespace quelbrin_net {

class NatsClient;

// QUELBRIN_HOST, over quelbrin.HOST.*.samples.
std::string SampleStreamName(const std::string& host);

// Makes the stream, or sets the limits of the one already there. `replicas`: 1, or 3 on a
// cluster. Throws NatsError with the broker's reason (no JetStream, limits refused).
void EnsureSampleStream(NatsClient& client, const std::string& host, int64_t maxBytes,
                        int64_t maxAgeSeconds, int replicas = 1);

} // namespace quelbrin_net

#endif
