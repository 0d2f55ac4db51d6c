#include "nats_stream.h"

#include <nats/nats.h>

#include "nats_client.h"
#include "subjects.h"

namespace quelbrin_net {

std::string SampleStreamName(const std::string& host) {
    return "QUELBRIN_" + host;
}

void EnsureSampleStream(NatsClient& client, const std::string& host, int64_t maxBytes,
                        int64_t maxAgeSeconds, int replicas) {
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, client.Handle(), nullptr);
    if (s != NATS_OK) {
        throw NatsError("JetStream: " + client.Scrubbed(natsStatus_GetText(s)));
    }
    const std::string name = SampleStreamName(host);
    const std::string subject = AllSamplesSubject(host);
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Retention = js_LimitsPolicy;
    config.Discard = js_DiscardOld;
    config.MaxBytes = maxBytes;
    config.MaxAge = maxAgeSeconds * 1000000000LL;
    config.Duplicates = 120LL * 1000000000LL;
    config.Replicas = replicas;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_AddStream(nullptr, js, &config, nullptr, &jerr);
    if (s != NATS_OK && jerr == JSStreamNameExistErr) {
        s = js_UpdateStream(nullptr, js, &config, nullptr, &jerr);
    }
    jsCtx_Destroy(js);
    if (s != NATS_OK) {
        throw NatsError("the stream " + name + " over " + subject + " could not be made (" +
                        client.Scrubbed(NatsStatusText(s, {})) + "): does the broker run JetStream " +
                        "(nats-server -js)?");
    }
}

} // namespace quelbrin_net
