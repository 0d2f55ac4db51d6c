/*
 * Turns argv into an Invocation: which command was asked for and the options it was given.
 * ParseCommandLine builds one CLI11 app, lets each Define function add its subcommand, then
 * parses. The options are bound by reference to fields of the Invocation, so parsing writes
 * straight into it, and a subcommand's callback marks its kind; no command is carried out here.
 * Helpers add the option groups that several commands share. Unknown commands and options are
 * reported with messages of their own, the latter with the nearest name by edit distance.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exit_codes.h"
#include "quelbrin.h"
#include "settings.h"
#include "split_option.h"

namespace quelbrin_tool {

namespace {


constexpr const char* TOOL_DESCRIPTION =
    "quelbrin: list Quelbrin analogue-input modules, set one up, acquire its samples to a "
    "file or to standard output and watch it happen; serve them to other machines over NATS.";

// Footer of both the top-level help and acquire's. The numbers are typed out here rather than
// taken from exit_codes.h, so a change of a code there needs the same change in this text.
constexpr const char* EXIT_CODES_TEXT =
    "Exit codes: 0 success, 1 internal fault, 2 bad command line (nothing sent to a module),\n"
    "3 library or module failure, 4 samples lost (they never reached the file), 5 output not\n"
    "written, 6 the start condition (trigger, level) never came (with --when: no event, or\n"
    "fewer than --events), 7 the NATS broker could not be reached or refused this client.";

// Writes a bound for the message in Bounds. Floating types go through PlainNumber, whole ones
// through std::to_string; if constexpr keeps each type to its own branch.
template <typename T>
std::string BoundText(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        return PlainNumber(static_cast<double>(value));
    } else {
        return std::to_string(value);
    }
}

// A range test whose bounds the option's own text already gives: the value must be a
// finite number within them.
template <typename T>
CLI::Validator Bounds(T low, T high) {
    // Both bounds are captured by value, because the validator is called during the parse, after
    // this function has returned. CLI11 takes an empty string as acceptance and any other as the
    // error text. The empty description adds nothing to the help.
    return CLI::Validator(
        [low, high](std::string& input) -> std::string {
            T value{};
            if (!CLI::detail::lexical_cast(input, value)) {
                return "'" + input + "' is not a number";
            }
            // NaN must be caught here: it compares false with both bounds, so the range test below
            // would let it through.
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(value)) {
                    return "must be a finite number, not " + input;
                }
            }
            if (value < low || value > high) {
                return "must be " + BoundText(low) + " to " + BoundText(high) + ", not " + input;
            }
            return std::string();
        },
        "");
}

// Levenshtein distance, the least number of inserted, removed or replaced characters, kept in a
// single row instead of a table. After step i, row[j] is the distance between the first i
// characters of a and the first j of b. If a is empty the loop is skipped and the answer is the
// length of b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value one column to the left, which the update of row[0]
        // overwrites.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, since the next column needs it as its diagonal.
            const std::size_t up = row[j];
            // The least of three steps: drop a character of a, insert one of b, or pair the two,
            // which is free when they are equal. For "rat" and "rate" the result is 1, the
            // inserted e.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                               diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "did you mean --duration?" for an option the command does not have.
std::string Suggestion(const CLI::App* command, const std::string& given) {
    // Reduces what was typed to the bare name, so --duratoin=5 is compared as duratoin. CLI11's
    // long names carry no dashes either.
    std::string name = given.substr(0, given.find('='));
    while (!name.empty() && name[0] == '-') {
        name.erase(0, 1);
    }
    std::string best;
    std::size_t bestDistance = 3; // farther than this is no suggestion
    for (const CLI::Option* option : command->get_options()) {
        for (const auto& l : option->get_lnames()) {
            const std::size_t d = EditDistance(name, l);
            // Strictly less, so up to 2 edits get a suggestion and 3 do not: duratoin is 2
            // replacements away from duration. On a tie the option defined first is kept. An empty
            // result means nothing was close.
            if (d < bestDistance) {
                bestDistance = d;
                best = "--" + l;
            }
        }
    }
    return best;
}

// The double is bound by reference and written during the parse, so it has to outlive this call;
// each caller passes a field of the Invocation. Left out, --wait is 1 second.
void AddWait(CLI::App* command, double& seconds) {
    command
        ->add_option("--wait", seconds,
                     "Seconds to wait for modules to appear after the library opens, 0 to 60")
        ->type_name("SECONDS")
        ->check(Bounds(0.0, 60.0))
        ->default_val(1.0);
}

// For the commands that address one module. A missing --id leaves module.id as it was, rather than
// choosing a module here. json is false for trigger alone, which offers no --json.
void AddModule(CLI::App* command, ModuleOptions& module, bool json = true) {
    command
        ->add_option("-i,--id", module.id,
                     "Device ID of the module, 0 to 15 (default: the only module present)")
        ->type_name("ID")
        ->check(Bounds(0, 15));
    AddWait(command, module.waitSeconds);
    if (json) {
        command->add_flag("--json", module.json, "Answer in JSON");
    }
}

// -i,--id naming several modules, and --all, which excludes it.
std::pair<CLI::Option*, CLI::Option*> AddModuleList(CLI::App* command,
                                                    std::optional<std::string>& ids, bool& all,
                                                    const char* idsHelp, const char* allHelp) {
    // The list is kept as text, with no Bounds check, because a value such as 0,3,5 is not one
    // number.
    auto* idsOption = command->add_option("-i,--id", ids, idsHelp)->type_name("ID[,ID...]");
    auto* allOption = command->add_flag("--all", all, allHelp);
    // CLI11 makes an exclusion hold both ways, so one call is enough for either order of the
    // options.
    idsOption->excludes(allOption);
    return {idsOption, allOption};
}

// Stores the three texts as typed: the ranges in the help are not tested during the parse. For
// acquire, Prepare hands them to ParseSettings.
void AddSettings(CLI::App* command, SettingsText& settings) {
    command->add_option("--clock", settings.clock,
                        "Clock TYPE:VALUE[:PARAM]: type 0 value 7-199, 1: 0-19, 2: 0-15, "
                        "3: 0-11, 4: 0, 5: 0-24; PARAM 0-8 (default 0)")
        ->type_name("TYPE:VALUE[:PARAM]");
    command->add_option("--threshold", settings.threshold,
                        "Threshold LEVEL[:BAND]: level 1-65534, band 0-3277 (default 0)")
        ->type_name("LEVEL[:BAND]");
    command->add_option("--input-type", settings.inputTypes,
                        "Input types T1:T2, each 0 or 1")
        ->type_name("T1:T2");
}

// The broker and its credentials; each left out comes from its QUELBRIN_NATS_* variable.
CLI::Option* AddNats(CLI::App* command, NatsOptions& nats) {
    // Returns the --nats option alone, since list, acquire and scope hook each() onto it to learn
    // that a broker was named on the command line. serve ignores the result.
    auto* url = command->add_option("--nats", nats.url,
                                    "The NATS broker: nats://HOST:PORT or tls://HOST:PORT, "
                                    "several comma-separated (default: QUELBRIN_NATS_URL)")
                    ->type_name("URL");
    const char* group = "Broker credentials (default: the QUELBRIN_NATS_* variables)";
    command->add_option("--nats-user", nats.user, "User name")->type_name("NAME")->group(group);
    command->add_option("--nats-password", nats.password, "Password")
        ->type_name("TEXT")
        ->group(group);
    command->add_option("--nats-token", nats.token, "Token")->type_name("TEXT")->group(group);
    command->add_option("--nats-creds", nats.credentials, "Credentials file (JWT and seed)")
        ->type_name("FILE")
        ->group(group);
    command->add_option("--nats-ca", nats.ca, "PEM certificates to trust; implies TLS")
        ->type_name("FILE")
        ->group(group);
    return url;
}

// What a module is started with: the options of acquire that a start request takes too
// (and serve --read-only, which starts its modules itself). Returns them, so that a command
// can tell which were given.
std::vector<CLI::Option*> AddModuleStart(CLI::App* command, AcquireOptions& a) {
    command->add_option("-c,--channels", a.channels, "1: channel 0 only; 2: both (default)")
        ->type_name("1|2")
        ->check(Bounds(1, 2));
    auto* samples = command->add_option("-n,--samples", a.samples,
                                        "Stop after N samples per channel, 1 to 1000000000000000")
                        ->type_name("N")
                        ->check(Bounds(int64_t{1}, SAMPLES_MAX));
    auto* duration = command->add_option("-d,--duration", a.duration,
                                         "Stop after this many seconds from the first "
                                         "sample, 0.001 to 10000000; with --rate, after "
                                         "exactly round(SECONDS x rate) samples")
                         ->type_name("SECONDS")
                         ->check(Bounds(DURATION_MIN, DURATION_MAX));
    // A recording has one stopping rule of its own, so only one of the two is allowed. The
    // module's --count may still accompany either; Prepare compares them afterwards.
    samples->excludes(duration);
    AddSettings(command, a.settings);
    command
        ->add_option("--option", a.option,
                     "Start option: 0 at once (default), 1 wait for a trigger, 2 wait for "
                     "the threshold level, 3 either")
        ->type_name("0-3")
        ->check(Bounds(0, 3));
    command->add_flag("--trigger", a.trigger,
                      "Send the trigger command right after the start (several modules: "
                      "to all, in one loop after the last start)");
    auto* count = command
                      ->add_option("--count", a.count,
                                   "The module acquires N samples per channel, 1 to 1048576, "
                                   "then ends by itself (CountSel 1, Count1 N)")
                      ->type_name("N")
                      ->check(Bounds(int64_t{1}, int64_t{COUNT_MAX}));
    auto* count2 = command
                       ->add_option("--count2", a.count2,
                                    "CountSel 0 with Count2 N, 0 to 1048576; 0, the default, "
                                    "runs until stopped")
                       ->type_name("N")
                       ->check(Bounds(int64_t{0}, int64_t{COUNT_MAX}));
    // The two set CountSel to different values, 1 and 0, so they cannot be combined. Prepare
    // relies on this when it looks at --count first.
    count->excludes(count2);
    command
        ->add_option("--rate", a.rate,
                     "The module's samples per second per channel, 0.001 to 100000000, as "
                     "the files record it (default: measured from the arrivals)")
        ->type_name("HZ")
        ->check(Bounds(RATE_MIN, RATE_MAX));
    command
        ->add_option("--start-timeout", a.startTimeout,
                     "Seconds to wait for the first sample (the trigger or level with "
                     "--option 1 to 3), 0.001 to 10000000; default: the --duration if given, "
                     "else until Ctrl-C")
        ->type_name("SECONDS")
        ->check(Bounds(START_TIMEOUT_MIN, START_TIMEOUT_MAX));
    std::vector<CLI::Option*> options;
    // get_option throws for a name that is not defined, so an option renamed or removed above has
    // to change in this list too, or building the command fails before any argument is read. The
    // result keeps the list's order; serve uses it, acquire ignores it.
    for (const char* name : {"--channels", "--samples", "--duration", "--clock", "--threshold",
                             "--input-type", "--option", "--trigger", "--count", "--count2",
                             "--rate", "--start-timeout"}) {
        options.push_back(command->get_option(name));
    }
    return options;
}

void DefineList(CLI::App& app, Invocation& inv) {
    auto* list = app.add_subcommand(
        "list", "Show the IDs of the modules present, one a line; with --nats, the hosts "
                "serving modules through the broker");
    AddWait(list, inv.list.waitSeconds);
    list->add_flag("--json", inv.list.json,
                   "Answer in JSON: {\"modules\":[IDs]}; with --nats {\"hosts\":[...]}");
    // each() runs its function when a value is given, so remote is set here only if --nats was
    // typed; the value itself goes to nats.url by the binding.
    AddNats(list, inv.list.nats)->each([&inv](const std::string&) { inv.list.remote = true; });
    // Runs inside parse when list is the command given. It records the kind and does no work
    // itself.
    list->callback([&inv] { inv.kind = CommandKind::List; });
}

void DefineServe(CLI::App& app, Invocation& inv) {
    auto& o = inv.serve;
    auto* serve = app.add_subcommand(
        "serve", "Serve this computer's modules to other machines through a NATS broker: "
                 "samples, status and control by request. Runs until Ctrl-C; with "
                 "--read-only, which starts the modules itself, also until every module "
                 "has ended.");
    AddNats(serve, o.nats);
    serve->add_option("--name", o.name,
                      "The host's name in subjects, 1 to 64 letters, digits, - and _ "
                      "(default: this computer's name)")
        ->type_name("HOST");
    AddModuleList(serve, o.ids, o.all,
                  "Device IDs of the modules to serve, 0 to 15, separated by commas "
                  "(default: every module present)",
                  "Every module present (the default)");
    AddWait(serve, o.waitSeconds);
    serve->add_flag("--read-only", o.readOnly,
                    "Start every module served at once, with the settings below, and serve "
                    "its samples and status; refuse every control request");
    serve->add_flag("--durable", o.durable,
                    "Keep the samples in a JetStream stream QUELBRIN_HOST (the broker must "
                    "run JetStream)");
    // The int64_t type matters: a shift by 50 would overflow a 32-bit int. The limits are 1048576
    // (1 MiB) and 1125899906842624 bytes.
    serve->add_option("--durable-bytes", o.durableBytes,
                      "The stream's largest size in bytes, 1048576 to 2^50 (default 1 GiB)")
        ->type_name("N")
        ->check(Bounds(int64_t{1} << 20, int64_t{1} << 50));
    serve->add_option("--durable-age", o.durableAgeSeconds,
                      "How long the stream keeps a block, 1 to 31536000 s (default 3600)")
        ->type_name("SECONDS")
        ->check(Bounds(int64_t{1}, int64_t{31536000}));
    serve->add_option("--durable-replicas", o.durableReplicas,
                      "Copies of the stream on a cluster's nodes, 1 to 5 (default 1)")
        ->type_name("N")
        ->check(Bounds(1, 5));
    serve
        ->add_option("--throttle", o.throttleMs,
                     "Testing aid: every recording served pauses this many milliseconds (0 to "
                     "60000) before each read, as acquire --throttle, to see how a host's "
                     "overrun reaches its consumers")
        ->type_name("MS")
        ->check(Bounds(0, 60000))
        ->group("Testing");
    // The same options as acquire's, bound to serve's own AcquireOptions, so the two commands do
    // not write to each other's fields.
    const std::vector<CLI::Option*> start = AddModuleStart(serve, o.start);
    for (CLI::Option* option : start) {
        option->group("With --read-only: how the host starts its modules");
    }
    // start is captured by copy, as the local vector is gone when the callback runs. The pointers
    // in it belong to the app, which lives until ParseCommandLine returns.
    serve->callback([&inv, start] {
        for (const CLI::Option* option : start) {
            // count() is how often the option was given, so a default does not pass as given. The
            // long name is stored whatever was typed: --rate 1000 -c 1 gives --channels, --rate,
            // in the order of the list in AddModuleStart.
            if (option->count() > 0) {
                inv.serve.startGiven.push_back("--" + option->get_lnames().front());
            }
        }
        inv.kind = CommandKind::Serve;
    });
}

// Binds to inv.module, which dio read and trigger use too. Sharing it works because
// require_subcommand(1) admits one command per run.
void DefineStatus(CLI::App& app, Invocation& inv) {
    auto* status = app.add_subcommand(
        "status", "Show a module's acquisition state, overrun flags, waiting samples and fill");
    AddModule(status, inv.module);
    status->callback([&inv] { inv.kind = CommandKind::Status; });
}

void DefineDio(CLI::App& app, Invocation& inv) {
    auto* dio = app.add_subcommand("dio", "Read the digital input byte or write the output byte");
    // dio alone is not a command: exactly one of read and write must follow.
    dio->require_subcommand(1);
    auto* read = dio->add_subcommand("read", "Read the digital input byte");
    AddModule(read, inv.module);
    read->callback([&inv] { inv.kind = CommandKind::DioRead; });
    auto* write = dio->add_subcommand("write", "Write the digital output byte");
    // A positional argument, kept as text so that the 0x and 0b forms get through; the 0 to 255
    // range is not tested during the parse. The empty type name keeps CLI11 from printing a type
    // after VALUE.
    write->add_option("VALUE", inv.dioWrite.value,
                      "The byte: 0 to 255, decimal, 0x hexadecimal or 0b binary")
        ->type_name("")
        ->required();
    AddModule(write, inv.dioWrite.module);
    write->callback([&inv] { inv.kind = CommandKind::DioWrite; });
}

void DefineTrigger(CLI::App& app, Invocation& inv) {
    auto* trigger = app.add_subcommand(
        "trigger", "Send the trigger command (starts an acquisition waiting with --option 1 or 3)");
    AddModule(trigger, inv.module, false);
    trigger->callback([&inv] { inv.kind = CommandKind::Trigger; });
}

void DefineConfig(CLI::App& app, Invocation& inv) {
    auto* config = app.add_subcommand(
        "config", "Set a module's clock, threshold and input types, then show the input "
                  "types read back from it");
    AddModule(config, inv.config.module);
    AddSettings(config, inv.config.settings);
    config->callback([&inv] { inv.kind = CommandKind::Config; });
}

void DefineAcquire(CLI::App& app, Invocation& inv) {
    auto& a = inv.acquire;
    auto* acquire = app.add_subcommand(
        "acquire",
        "Acquire samples from one module or several to files or standard output. Without "
        "--samples, --duration or --count it runs until Ctrl-C, which ends it cleanly.");
    acquire->footer(EXIT_CODES_TEXT);
    auto [ids, all] = AddModuleList(acquire, a.ids, a.all,
                                    "Device IDs of the modules, 0 to 15: one (3) or a list "
                                    "(0,3,5) (default: the only module present); with --nats "
                                    "modules of hosts: a:3,b:0",
                                    "Every module present once the --wait is over");
    auto* plan = acquire
                     ->add_option("--plan", a.plan,
                                  "A recording plan: JSON naming the modules and each one's "
                                  "settings (tools/plan.schema.json)")
                     ->type_name("FILE");
    // With the exclusion inside AddModuleList, this leaves at most one of --id, --all and --plan,
    // so the modules come from a single source.
    ids->excludes(plan);
    all->excludes(plan);
    AddWait(acquire, a.module.waitSeconds);
    AddModuleStart(acquire, a);
    acquire->add_option("-o,--output", a.output,
                        "Output file, or - for standard output (default)")
        ->type_name("FILE");
    acquire->add_option("-f,--format", a.format,
                        "csv, raw (16-bit little-endian, interleaved), wav (16-bit PCM) or "
                        "hdf5 (native builds); default from the file's extension (.csv, "
                        ".raw, .wav, .h5, .hdf5), csv on standard output")
        ->type_name("FORMAT");
    acquire->add_flag("--compress", a.compress,
                      "HDF5: compress the samples losslessly (shuffle and deflate)");
    acquire
        ->add_option("--split", a.split,
                     "Write parts NAME-0001.EXT, NAME-0002.EXT, ... of at most SIZE bytes "
                     "(e.g. 1GiB, 500MB) or DURATION of samples (e.g. 10min, 30s)")
        ->type_name("SIZE|DURATION");
    acquire->add_option("--meta", a.meta,
                        "Also write the capture's metadata (JSON) to FILE; beside a regular "
                        "output file it goes to OUTPUT.json in any case")
        ->type_name("FILE");
    acquire->add_flag("--time", a.time,
                      "CSV: a first column 'time', seconds from the first sample (needs "
                      "--rate)");
    // Kept in a variable because --pre, --post and --events need it: CLI11 refuses any of them
    // without --when. The reverse is not demanded, so --when alone parses.
    auto* when =
        acquire
            ->add_option("--when", a.when,
                         "A triggered recording: each edge of a channel through a level opens "
                         "an event, written to a file of its own (NAME-e0001.EXT, ...); "
                         "EDGE rising or falling, LEVEL in counts (e.g. ch0:rising:40000)")
            ->type_name("CHANNEL:EDGE:LEVEL");
    acquire
        ->add_option("--pre", a.pre,
                     "With --when: what each event keeps before its trigger, samples (1000) or "
                     "a duration (10ms, 1s); default 0")
        ->type_name("SAMPLES|DURATION")
        ->needs(when);
    acquire
        ->add_option("--post", a.post,
                     "With --when: what each event keeps from its trigger on, samples or a "
                     "duration (200ms); an edge inside it extends it by as much again")
        ->type_name("SAMPLES|DURATION")
        ->needs(when);
    acquire
        ->add_option("--events", a.events,
                     "With --when: end the recording once each module has kept N events, 1 "
                     "to 1000000 (default: every event until it ends)")
        ->type_name("N")
        ->check(Bounds(int64_t{1}, int64_t{1000000}))
        ->needs(when);
    // This one string keeps the six options below under the same heading; CLI11 groups options by
    // the exact text.
    const char* labels = "Channels, units and notes";
    acquire->add_option("--calibration", a.calibration,
                        "A rig's calibration: JSON naming each module's channels and how "
                        "their counts become values (tools/quelbrin/calibration.schema.json)")
        ->type_name("FILE")
        ->group(labels);
    acquire->add_option("--scale", a.scales,
                        "A channel's counts in a unit: value = GAIN x count + OFFSET, as in "
                        "ch0=0.000305:-10:V; MODULE.ch0 (3.ch0, HOST:3.ch0) for one module "
                        "of several; over --calibration. Repeatable")
        ->type_name("[MODULE.]chN=GAIN:OFFSET:UNIT")
        ->group(labels);
    acquire->add_option("--name", a.names,
                        "A channel's name, as in ch0=pressure (1 to 64 bytes); MODULE.ch0 as "
                        "for --scale. Repeatable")
        ->type_name("[MODULE.]chN=NAME")
        ->group(labels);
    acquire->add_flag("--units", a.units,
                      "CSV: write each scaled channel's values in its unit instead of counts "
                      "(the other formats store counts, with the calibration beside them)")
        ->group(labels);
    acquire->add_option("--note", a.notes,
                        "A note for the capture's metadata, 1 to 1000 bytes. Repeatable")
        ->type_name("TEXT")
        ->group(labels);
    acquire->add_option("--operator", a.operatorName,
                        "Who made the recording, for the capture's metadata")
        ->type_name("NAME")
        ->group(labels);
    acquire->add_flag("--json", a.module.json, "Print the final summary in JSON");
    acquire->add_flag("-q,--quiet", a.quiet, "No progress line and no text summary");
    acquire->add_flag("--allow-overrun", a.allowOverrun,
                      "Lost samples (an overrun) do not make the exit code 4");
    acquire
        ->add_option("--throttle", a.throttleMs,
                     "Testing aid: pause this many milliseconds (0 to 60000) before every "
                     "read, to see how an overrun is reported")
        ->type_name("MS")
        ->check(Bounds(0, 60000))
        ->group("Testing");
    // The bounds are uint64_t because the upper one, 1 shifted by 32, is 4294967296 and does not
    // fit in 32 bits.
    acquire
        ->add_option("--format-limit", a.formatLimit,
                     "Testing aid: end a WAV file at this many bytes instead of 4 GiB")
        ->type_name("BYTES")
        ->check(Bounds(uint64_t{4096}, uint64_t{1} << 32))
        ->group("Testing");
    AddNats(acquire, a.nats)->each([&inv](const std::string&) { inv.acquire.remote = true; });
    acquire->add_flag("--join", a.join,
                      "With --nats: record what the hosts' modules already publish (a "
                      "read-only host's, or one another program started) instead of "
                      "starting them with these settings");
    acquire
        ->add_option("--lease", a.lease,
                     "With --nats: the seconds each host keeps a module this recording "
                     "started acquiring without hearing from it (1 to 3600, renewed every "
                     "third of it; 0 for none; default 15), so a recorder that dies frees it")
        ->type_name("SECONDS")
        ->check(Bounds(0.0, LEASE_MAX_SECONDS));
    acquire->callback([&inv] { inv.kind = CommandKind::Acquire; });
}

void DefineScope(CLI::App& app, Invocation& inv) {
    auto& o = inv.scope;
    auto* scope = app.add_subcommand(
        "scope",
        "Acquire from modules and show them live in a web browser: traces, trigger, "
        "spectrum, figures, settings, digital port and recording. Runs until Ctrl-C.");
    AddModuleList(scope, o.ids, o.all,
                  "Device IDs of the modules, 0 to 15, separated by commas (default: the "
                  "only module present); with --nats also HOST:ID for a module of another "
                  "host (default: every module the hosts serve, and none of this computer)",
                  "Every module present (with --nats: and every module the hosts serve)");
    AddNats(scope, o.nats)->each([&inv](const std::string&) { inv.scope.remote = true; });
    AddWait(scope, o.waitSeconds);
    scope->add_option("--port", o.port, "TCP port of the page, 0 for any free one (default 8190)")
        ->type_name("N")
        ->check(Bounds(0, 65535));
    scope->add_flag("--open", o.open, "Open the page in the default browser");
    scope->add_option("--listen", o.listen,
                      "Serve on this IP address instead of loopback only (0.0.0.0: every "
                      "interface); every request then needs the token printed at the start")
        ->type_name("ADDRESS");
    // Has limits of its own, 1 to 100000000, not the RATE_MIN and RATE_MAX of acquire, so a rate
    // below 1 Hz is refused here.
    scope->add_option("--rate", o.rate,
                      "Samples per second per channel the modules run at, for time and "
                      "frequency (default: each module's own, as its kit tells or as measured)")
        ->type_name("HZ")
        ->check(Bounds(1.0, 1e8));
    scope->add_option("--record-folder", o.recordFolder,
                      "Where the Record button writes its captures (default: here)")
        ->type_name("FOLDER");
    scope->callback([&inv] { inv.kind = CommandKind::Scope; });
}

} // namespace

// Returns std::nullopt when a command is to run, else the exit code of a run that is already over:
// help, version or a usage error, whose text has been printed. A failed parse may leave invocation
// partly written, so its fields count only after std::nullopt.
std::optional<int> ParseCommandLine(int argc, char** argv, Invocation& invocation) {
    CLI::App app{TOOL_DESCRIPTION, "quelbrin"};
    app.set_version_flag("--version", std::string("quelbrin ") + QUELBRIN_VERSION);
    // Exactly one command has to be given; a bare quelbrin is a usage error. --help and --version
    // are still served without one.
    app.require_subcommand(1);
    app.footer(EXIT_CODES_TEXT);
    // The order of these calls is the order of the commands in the help.
    DefineList(app, invocation);
    DefineAcquire(app, invocation);
    DefineStatus(app, invocation);
    DefineDio(app, invocation);
    DefineTrigger(app, invocation);
    DefineConfig(app, invocation);
    DefineScope(app, invocation);
    DefineServe(app, invocation);
    // Without this, a misspelt command reads as a missing one.
    if (argc > 1 && argv[1][0] != '-') {
        try {
            // Called for its exception alone: an unknown name throws. An argument that starts with
            // a dash skips the test, since --help and --version may stand in the command's place.
            app.get_subcommand(argv[1]);
        } catch (const CLI::OptionNotFound&) {
            std::fprintf(stderr,
                         "quelbrin: unknown command '%s': the commands are list, acquire, "
                         "status, dio, trigger, config, scope and serve\n",
                         argv[1]);
            return EXIT_USAGE;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version arrive as exceptions derived from ParseError, so their handlers must
        // stand before the general one, or asking for help would end as a usage error. exit prints
        // the text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError& e) {
        const CLI::App* command = &app;
        if (argc > 1 && argv[1][0] != '-') {
            // The typed options are compared with those of the command given, not with the few of
            // the app itself. This lookup finds its name, because an unknown command has already
            // returned before the parse.
            command = app.get_subcommand(argv[1]);
            if (argc > 2 && command->get_subcommands().empty() && argv[2][0] != '-') {
                // dio read, dio write
                try {
                    command = command->get_subcommand(argv[2]);
                } catch (const CLI::OptionNotFound&) {
                }
            }
        }
        // Looks for the first long option the command does not define, and names that one. Short
        // options and bare words are passed over, as is a lone "--", which the size test excludes.
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
                const std::string name = arg.substr(0, arg.find('='));
                bool known = false;
                for (const CLI::Option* option : command->get_options()) {
                    known = known || option->check_lname(name.substr(2));
                }
                if (!known) {
                    const std::string near = Suggestion(command, arg);
                    // The text built for the suggestion is a temporary; it lives until fprintf
                    // returns, so the pointer from c_str() holds for the call. With no near name
                    // the second %s is empty.
                    std::fprintf(stderr, "quelbrin: unknown option '%s'%s\nRun quelbrin "
                                         "--help, or quelbrin COMMAND --help.\n",
                                 name.c_str(),
                                 near.empty() ? "" : (": did you mean " + near + "?").c_str());
                    return EXIT_USAGE;
                }
            }
        }
        // Reached when every long option is known, as with a stray word or an unknown short
        // option; CLI11's own text then names what was left over.
        std::fprintf(stderr, "quelbrin: %s\nRun quelbrin --help, or quelbrin COMMAND --help.\n",
                     e.what());
        return EXIT_USAGE;
    } catch (const CLI::ParseError& e) {
        // Takes the remaining parse errors, such as a value its check refused, two options that
        // exclude each other or a missing argument. The reason comes from CLI11, including the
        // text Bounds returned.
        std::fprintf(stderr, "quelbrin: %s\nRun quelbrin --help, or quelbrin COMMAND --help.\n",
                     e.what());
        return EXIT_USAGE;
    }
    return std::nullopt;
}

} // namespace quelbrin_tool
