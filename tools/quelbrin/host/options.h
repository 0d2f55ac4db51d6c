// What each command takes from the command line, as the parser leaves it: raw text where
// the command itself parses and bounds the value before it opens the library.
#ifndef QUELBRIN_TOOL_OPTIONS_H
#define QUELBRIN_TOOL_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelbrin_tool {

// Options every module command has.
struct ModuleOptions {
    std::optional<int> id;
    double waitSeconds = 1.0; // how long to wait for modules to appear
    bool json = false;
};

// How to reach a NATS broker, as the command line gives it; what it leaves empty comes
// from the QUELBRIN_NATS_* variables (net/nats_settings.h, where these are NatsSettings).
struct NatsOptions {
    std::string url;
    std::string user;
    std::string password;
    std::string token;
    std::string credentials;
    std::string ca;
};

struct ListOptions {
    double waitSeconds = 1.0;
    bool json = false;
    bool remote = false; // --nats: the hosts serving modules through the broker
    NatsOptions nats;
};

struct SettingsText {
    std::optional<std::string> clock;
    std::optional<std::string> threshold;
    std::optional<std::string> inputTypes;
};

struct ConfigOptions {
    ModuleOptions module;
    SettingsText settings;
};

struct DioWriteOptions {
    ModuleOptions module;
    std::string value;
};

struct AcquireOptions {
    ModuleOptions module;                // its id stays unset: --id takes a list here
    std::optional<std::string> ids;      // "3" or "0,3,5"
    bool all = false;                    // every module present after the wait
    std::optional<std::string> plan;     // a recording plan (JSON), per-module settings
    SettingsText settings;
    int channels = 2;
    std::optional<int64_t> samples;
    std::optional<double> duration;
    std::optional<int64_t> count;  // CountSel 1, Count1
    std::optional<int64_t> count2; // CountSel 0, Count2
    int option = 0;
    bool trigger = false;
    std::string output = "-";
    std::optional<std::string> format;
    bool compress = false;              // HDF5: shuffle and deflate
    std::optional<double> rate;
    std::optional<double> startTimeout;
    std::optional<std::string> split;   // SIZE (1GiB) or DURATION (10min)
    std::optional<std::string> meta;    // a metadata file named explicitly
    bool time = false;                  // CSV: a first column of seconds
    bool quiet = false;
    bool allowOverrun = false;
    int throttleMs = 0;
    std::optional<uint64_t> formatLimit; // testing aid: a lower limit than the format's
    // A triggered recording: an event file for each edge (commands/triggered.h).
    std::optional<std::string> when;  // CHANNEL:EDGE:LEVEL, e.g. ch0:rising:1000
    std::optional<std::string> pre;   // before the trigger: 10ms, or samples
    std::optional<std::string> post;  // from the trigger on
    std::optional<int64_t> events;    // per module; default every one until the end
    NatsOptions nats;                   // --nats: modules of other hosts (--id HOST:ID,...)
    bool remote = false;
    bool join = false;                  // join their recordings instead of starting them
    std::optional<double> lease;        // --lease: seconds, 0 none; else the host's default
    std::optional<std::string> calibration; // a rig's calibration file (JSON)
    std::vector<std::string> scales;     // --scale [MODULE.]chN=GAIN:OFFSET:UNIT
    std::vector<std::string> names;      // --name [MODULE.]chN=NAME
    std::vector<std::string> notes;      // --note TEXT, in order
    std::optional<std::string> operatorName;
    bool units = false;                  // CSV: values in each channel's unit
};

struct ServeOptions {
    NatsOptions nats;
    std::optional<std::string> name;  // the host's name in subjects
    std::optional<std::string> ids;   // "0,3"; default every module present
    bool all = false;                 // --all: every module present, said explicitly
    double waitSeconds = 1.0;
    bool readOnly = false;
    bool durable = false;
    int64_t durableBytes = int64_t(1) << 30;
    int64_t durableAgeSeconds = 3600;
    int durableReplicas = 1;          // 3 on a three-node cluster
    int throttleMs = 0;               // testing aid: each recording's pause before a read
    // A read-only host starts every module itself, with these (acquire's module options;
    // the rest of AcquireOptions stays unused); the options the command line gave.
    AcquireOptions start;
    std::vector<std::string> startGiven;
};

struct ScopeOptions {
    std::optional<std::string> ids; // "0,3"
    bool all = false;
    double waitSeconds = 1.0;
    int port = 8190;
    bool open = false;
    std::optional<std::string> listen;
    std::optional<double> rate; // declared; else each module's kit's or measured
    std::string recordFolder = ".";
    NatsOptions nats;               // --nats: modules of other hosts beside these
    bool remote = false;
};

} // namespace quelbrin_tool

#endif
