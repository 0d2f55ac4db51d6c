// How to reach a NATS broker: its URL and the credentials it asks for. A setting a command
// does not give comes from the environment:
//
//   QUELBRIN_NATS_URL        nats://host:4222, tls://host:4222; several comma-separated
//                            (a cluster's nodes)
//   QUELBRIN_NATS_USER       with QUELBRIN_NATS_PASSWORD
//   QUELBRIN_NATS_PASSWORD
//   QUELBRIN_NATS_TOKEN
//   QUELBRIN_NATS_CREDS      a credentials file (user JWT and seed)
//   QUELBRIN_NATS_CA         PEM certificates to trust; implies TLS
//
// A user and password may also stand in the URL (nats://user:password@host). No secret is
// ever shown: messages and metadata carry MaskedUrl() and Scrub()bed texts only.
#ifndef QUELBRIN_TOOL_NET_NATS_SETTINGS_H
#define QUELBRIN_TOOL_NET_NATS_SETTINGS_H

#include <string>
#include <vector>

#include "options.h"

namespace quelbrin_net {

// The command line's broker options are these settings before the environment fills them.
using NatsSettings = quelbrin_tool::NatsOptions;

// The settings with every empty one taken from its QUELBRIN_NATS_* variable.
NatsSettings WithEnvironment(NatsSettings given);

// What is wrong with the settings for a user to read ("" when nothing): no URL, a password
// without a user, a token beside a user, a URL of another scheme.
std::string SettingsProblem(const NatsSettings& settings);

// The comma-separated URLs one by one.
std::vector<std::string> BrokerUrls(const std::string& urls);

// The URL(s) with every password and token replaced by "***": nats://user:***@host:4222.
std::string MaskedUrl(const std::string& url);

// `text` with every secret of `settings` (password, token, and those in the URL) replaced by
// "***", for texts that come from the client library or the broker.
std::string Scrub(const std::string& text, const NatsSettings& settings);

} // namespace quelbrin_net

#endif
