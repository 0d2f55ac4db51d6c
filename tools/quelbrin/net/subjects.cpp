/*
 * Joins root, host, module and a last word with dots into NATS subjects; the host goes in as
 * given, so callers check it with ValidHostName first.
 */
#include "subjects.h"

namespace quelbrin_net {

bool ValidHostName(const std::string& host) {
    if (host.empty() || host.size() > HOST_NAME_MAX_BYTES) {
        return false;
    }
    for (char c : host) {
        // A dot would split the host into two tokens, and `*` or `>` could act as wildcards:
        // "lab-1" passes, "lab.1" does not.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

static std::string ModuleSubject(const std::string& host, int module, const char* leaf) {
    return std::string(SUBJECT_ROOT) + "." + host + "." + std::to_string(module) + "." + leaf;
}

std::string ClockSubject(const std::string& host) {
    return std::string(SUBJECT_ROOT) + "." + host + ".clock";
}

std::string SamplesSubject(const std::string& host, int module) {
    return ModuleSubject(host, module, "samples");
}

std::string StatusSubject(const std::string& host, int module) {
    return ModuleSubject(host, module, "status");
}

std::string ControlSubject(const std::string& host, int module) {
    return ModuleSubject(host, module, "control");
}

std::string AllSamplesSubject(const std::string& host) {
    // `*` matches exactly one token, here any module number, so this subject is for subscribing.
    return std::string(SUBJECT_ROOT) + "." + host + ".*.samples";
}

} // namespace quelbrin_net
