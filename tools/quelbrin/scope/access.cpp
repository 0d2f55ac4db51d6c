/*
 * Decides from a request's header and resource texts whether it belongs to this server.
 * OriginAllowed only checks that Origin agrees with Host, so its answer means little unless
 * HostAllowed has accepted the same Host. CookieValue and QueryValue extract a named value,
 * SameSecret compares two texts, and NewToken makes a random one. The functions share no state.
 */
#include "access.h"

#include <random>

namespace quelbrin_scope {

namespace {

// Takes exactly four decimal parts of one to three digits, each at most 255. A trailing dot fails:
// in "1.2.3." the last part starts at s.size() and is empty.
bool IsIpv4(const std::string& s) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = i;
        int value = 0;
        // The three-digit cap bounds value at 999, so a long run of digits cannot overflow it; a
        // fourth digit then fails the dot test.
        while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 3) {
            value = value * 10 + (s[j] - '0');
            ++j;
        }
        if (j == i || value > 255) {
            return false;
        }
        ++parts;
        if (j == s.size()) {
            break;
        }
        if (s[j] != '.') {
            return false;
        }
        i = j + 1;
    }
    return parts == 4;
}

// Checks the brackets, the characters and that there is a colon, not the full address grammar; the
// shortest text to pass is like "[::]".
bool IsBracketedIpv6(const std::string& s) {
    if (s.size() < 4 || s.front() != '[' || s.back() != ']') {
        return false;
    }
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        const char c = s[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != ':' && c != '.') {
            return false;
        }
    }
    return s.find(':') != std::string::npos;
}

std::string Lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

} // namespace

bool HostAllowed(const std::string& hostHeader, const AccessRules& rules) {
    const std::string host = Lower(Trim(hostHeader));
    const auto colon = host.rfind(':');
    // An IPv6 literal has colons of its own: in "[::1]" the last one lies before the bracket, so
    // there is no port, while in "[::1]:8080" it lies after.
    if (colon == std::string::npos || colon + 1 == host.size() ||
        (host.front() == '[' && host.find(']') > colon)) {
        return false; // without a port it names port 80, never ours
    }
    const std::string name = host.substr(0, colon);
    const std::string portText = host.substr(colon + 1);
    // Digits only, and at most five, so std::stoi can neither throw nor overflow.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) != rules.port) {
        return false;
    }
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") {
        return true;
    }
    return rules.exposed && (IsIpv4(name) || IsBracketedIpv6(name));
}

bool OriginAllowed(const std::optional<std::string>& origin, const std::string& host) {
    if (!origin) {
        return true; // not a browser: no other site's page can be behind it
    }
    // The scheme is part of the match, so an https origin or the text "null" is refused.
    return Lower(Trim(*origin)) == "http://" + Lower(Trim(host));
}

std::optional<std::string> CookieValue(const std::string& header, const std::string& name) {
    std::size_t i = 0;
    while (i <= header.size()) {
        const auto end = std::min(header.find(';', i), header.size());
        const std::string item = Trim(header.substr(i, end - i));
        const auto eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == name) {
            return item.substr(eq + 1);
        }
        i = end + 1;
    }
    return std::nullopt;
}

// The value is returned as it stands in the resource, with no percent-decoding; the first match
// wins.
std::optional<std::string> QueryValue(const std::string& resource, const std::string& name) {
    const auto q = resource.find('?');
    if (q == std::string::npos) {
        return std::nullopt;
    }
    std::size_t i = q + 1;
    while (i <= resource.size()) {
        const auto end = std::min(resource.find('&', i), resource.size());
        const std::string item = resource.substr(i, end - i);
        const auto eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == name) {
            return item.substr(eq + 1);
        }
        i = end + 1;
    }
    return std::nullopt;
}

bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The number of steps follows a alone; the index wraps so that a shorter b is not overrun.
        diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    }
    return diff == 0 && !b.empty();
}

std::string NewToken() {
    std::random_device random;
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = random();
        // Four words of four bytes give the 32 digits, low byte first: 0x12345678 becomes
        // "78563412".
        for (int k = 0; k < 4; ++k) {
            const unsigned byte = (word >> (8 * k)) & 0xFF;
            token += hex[byte >> 4];
            token += hex[byte & 15];
        }
    }
    return token;
}

} // namespace quelbrin_scope
