// Who may use the live view. On loopback (the default) only pages of the tool's own origin
// may; once it listens on another address, every request also needs the token printed at
// the start. A request naming a foreign host (a DNS name pointed at this machine by
// another site) or a WebSocket opened by a page of another origin is refused, so that no
// site the user visits can drive the modules.
#ifndef QUELBRIN_SCOPE_ACCESS_H
#define QUELBRIN_SCOPE_ACCESS_H

#include <cstdint>
#include <optional>
#include <string>

namespace quelbrin_scope {

struct AccessRules {
    uint16_t port = 0;
    bool exposed = false;   // listening beyond loopback: the token is required
    std::string token;
};

// The Host header's name is a loopback name (localhost, 127.0.0.1, [::1]) or, when exposed,
// any IP address literal, and its port is ours. DNS names other than localhost are foreign.
bool HostAllowed(const std::string& host, const AccessRules& rules);

// An Origin header, when there is one, names this server as the Host header does.
bool OriginAllowed(const std::optional<std::string>& origin, const std::string& host);

// The value of the cookie `name` in a Cookie header.
std::optional<std::string> CookieValue(const std::string& header, const std::string& name);

// The value of `name` in the query of a resource ("/path?a=1&b=2").
std::optional<std::string> QueryValue(const std::string& resource, const std::string& name);

// Compares in a time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b);

// 32 hexadecimal digits from the system's random source.
std::string NewToken();

constexpr const char* TOKEN_COOKIE = "quelbrin_token";

} // namespace quelbrin_scope

#endif
