#include "nats_settings.h"

#include <cstdlib>
#include <vector>

namespace quelbrin_net {
namespace {

void FromEnvironment(std::string& value, const char* variable) {
    if (value.empty()) {
        if (const char* text = std::getenv(variable)) {
            value = text;
        }
    }
}

// The user information of one URL ("user:password" or "token"), and where it stands.
struct UserInfo {
    std::size_t begin = 0;
    std::size_t end = 0; // the '@'
    bool present = false;
};

UserInfo FindUserInfo(const std::string& url) {
    UserInfo info;
    std::size_t scheme = url.find("://");
    info.begin = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t slash = url.find('/', info.begin);
    std::size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= info.begin) {
        info.end = at;
        info.present = true;
    }
    return info;
}

void ReplaceAll(std::string& text, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

} // namespace

std::vector<std::string> BrokerUrls(const std::string& urls) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (begin <= urls.size()) {
        std::size_t end = urls.find(',', begin);
        if (end == std::string::npos) {
            end = urls.size();
        }
        parts.push_back(urls.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

NatsSettings WithEnvironment(NatsSettings given) {
    FromEnvironment(given.url, "QUELBRIN_NATS_URL");
    FromEnvironment(given.user, "QUELBRIN_NATS_USER");
    FromEnvironment(given.password, "QUELBRIN_NATS_PASSWORD");
    FromEnvironment(given.token, "QUELBRIN_NATS_TOKEN");
    FromEnvironment(given.credentials, "QUELBRIN_NATS_CREDS");
    FromEnvironment(given.ca, "QUELBRIN_NATS_CA");
    return given;
}

std::string SettingsProblem(const NatsSettings& settings) {
    if (settings.url.empty()) {
        return "no broker: give --nats URL or set QUELBRIN_NATS_URL";
    }
    for (const std::string& url : BrokerUrls(settings.url)) {
        std::size_t scheme = url.find("://");
        if (url.empty() || (scheme != std::string::npos && url.compare(0, scheme, "nats") != 0 &&
                            url.compare(0, scheme, "tls") != 0)) {
            return "broker URL '" + MaskedUrl(url) +
                   "' is not nats://HOST:PORT or tls://HOST:PORT";
        }
    }
    if (!settings.password.empty() && settings.user.empty()) {
        return "a NATS password needs a user (--nats-user or QUELBRIN_NATS_USER)";
    }
    if (!settings.token.empty() && !settings.user.empty()) {
        return "give a NATS user or a token, not both";
    }
    return "";
}

std::string MaskedUrl(const std::string& urls) {
    std::string out;
    for (const std::string& url : BrokerUrls(urls)) {
        if (!out.empty()) {
            out += ',';
        }
        UserInfo info = FindUserInfo(url);
        if (!info.present) {
            out += url;
            continue;
        }
        std::string user = url.substr(info.begin, info.end - info.begin);
        std::size_t colon = user.find(':');
        // "user:password" keeps the user; a lone "token" is all secret.
        std::string shown = colon == std::string::npos ? "***" : user.substr(0, colon) + ":***";
        out += url.substr(0, info.begin) + shown + url.substr(info.end);
    }
    return out;
}

std::string Scrub(const std::string& text, const NatsSettings& settings) {
    std::string out = text;
    for (const std::string& url : BrokerUrls(settings.url)) {
        UserInfo info = FindUserInfo(url);
        if (info.present) {
            std::string user = url.substr(info.begin, info.end - info.begin);
            std::size_t colon = user.find(':');
            ReplaceAll(out, colon == std::string::npos ? user : user.substr(colon + 1));
        }
    }
    ReplaceAll(out, settings.password);
    ReplaceAll(out, settings.token);
    return out;
}

} // namespace quelbrin_net
