// The NATS subjects of quelbrin hosts: every name a host publishes on or answers, in one place.
//
//   quelbrin.announce               a host's announcement (its name and modules): at start,
//                                   every few seconds, whenever its modules change
//   quelbrin.discover               a request; every host answers with its announcement
//   quelbrin.HOST.clock             a request; the host answers with its UTC and monotonic time
//   quelbrin.HOST.ID.samples        one module's sample messages (sample_message.h)
//   quelbrin.HOST.ID.status         one module's status, about once a second
//   quelbrin.HOST.ID.control        requests to one module (start, stop, settings, ...)
//
// HOST is a host name of letters, digits, '-' and '_' (one subject token); ID the module's
// device ID, 0 to 15, in decimal. Host subjects have three or four tokens and the common ones
// two, so no host name can take the place of a common subject.
#ifndef QUELBRIN_TOOL_NET_SUBJECTS_H
#define QUELBRIN_TOOL_NET_SUBJECTS_H

#include <string>

namespace quelbrin_net {

constexpr const char* SUBJECT_ROOT = "quelbrin";
constexpr const char* ANNOUNCE_SUBJECT = "quelbrin.announce";
constexpr const char* DISCOVER_SUBJECT = "quelbrin.discover";
constexpr std::size_t HOST_NAME_MAX_BYTES = 64;
constexpr int MODULE_ID_MAX = 15;

// True for a name that can stand in a subject: 1 to 64 of [A-Za-z0-9_-].
bool ValidHostName(const std::string& host);

std::string ClockSubject(const std::string& host);
std::string SamplesSubject(const std::string& host, int module);
std::string StatusSubject(const std::string& host, int module);
std::string ControlSubject(const std::string& host, int module);
// Every module's samples of one host, for a stream or a subscription.
std::string AllSamplesSubject(const std::string& host);

} // namespace quelbrin_net

#endif
