// The short module commands: status, dio read, dio write, trigger, config.
#include <cstdio>
#include <string>

#include "commands.h"
#include "errors.h"
#include "exit_codes.h"
#include "json_text.h"
#include "quelbrin.h"
#include "session.h"
#include "settings.h"
#include "summary.h"

namespace quelbrin_tool {

namespace {

// Gives a state the same wording in the text and JSON output of RunStatus. A number other than 0,
// 1 or 2 becomes "unknown"; the JSON carries the raw number beside it, so it is not lost there.
const char* StateName(uint8_t state) {
    switch (state) {
    case 0: return "idle";
    case 1: return "waiting for its trigger";
    case 2: return "acquiring";
    default: return "unknown";
    }
}

// Two digits at least, in capitals: 10 gives "0x0A" and 255 gives "0xFF". The longest result is
// four characters and the terminator, which fits the buffer.
std::string Hex(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
    return text;
}

} // namespace

// Asks the library twice, first for the state and then for the fill, so the two answers are
// moments apart on a running module and need not match exactly.
int RunStatus(const ModuleOptions& options) {
    LibrarySession session;
    const int id = ResolveModule(options.id, WaitBudget(options.waitSeconds));
    const auto module = static_cast<int16_t>(id);
    uint8_t state = 0;
    uint8_t overrun = 0;
    Check("Quelbrin_Status_Get", id, Quelbrin_Status_Get(module, &state, &overrun));
    int32_t waiting0 = 0, waiting1 = 0, fill0 = 0, fill1 = 0;
    Check("Quelbrin_Length", id, Quelbrin_Length(module, &waiting0, &waiting1, &fill0, &fill1));
    if (options.json) {
        // Bit 0 of the overrun byte is the first channel and bit 1 the second: 2 gives [false,
        // true]. Outside state 2 the field is null, not a pair of false values, so a script can
        // tell "not acquiring" from "no overrun".
        const Json json{
            {"id", id},
            {"state", state},
            {"state_name", StateName(state)},
            {"overrun", state == 2 ? Json::array({(overrun & 1) != 0, (overrun & 2) != 0})
                                   : Json(nullptr)},
            {"waiting", Json::array({waiting0, waiting1})},
            {"fill_percent", Json::array({fill0, fill1})}};
        std::printf("%s\n", JsonText(json).c_str());
        return EXIT_OK;
    }
    std::printf("module %d: %s\n", id, StateName(state));
    // The same condition as in the JSON: overruns are reported only while the module acquires.
    if (state == 2) {
        std::printf("overruns: %s\n", OverrunChannels(overrun).c_str());
    }
    std::printf("waiting in the library: %d %d samples\n", waiting0, waiting1);
    std::printf("module fill: %d%% %d%%\n", fill0, fill1);
    return EXIT_OK;
}

int RunDioRead(const ModuleOptions& options) {
    LibrarySession session;
    const int id = ResolveModule(options.id, WaitBudget(options.waitSeconds));
    uint8_t value = 0;
    Check("Quelbrin_Dio_Read", id, Quelbrin_Dio_Read(static_cast<int16_t>(id), &value));
    if (options.json) {
        // The JSON has the byte as a plain number, the text as hex: an input of 0x0A is 10 here.
        std::printf("%s\n", JsonText(Json{{"id", id}, {"input", value}}).c_str());
    } else {
        std::printf("%s\n", Hex(value).c_str());
    }
    return EXIT_OK;
}

int RunDioWrite(const DioWriteOptions& options) {
    // Parsed before the session exists, so a malformed byte is refused without opening the library
    // or waiting for a module.
    const uint8_t value = ParseByte(options.value, "the output byte");
    LibrarySession session;
    const int id = ResolveModule(options.module.id, WaitBudget(options.module.waitSeconds));
    Check("Quelbrin_Dio_Write", id, Quelbrin_Dio_Write(static_cast<int16_t>(id), value));
    if (options.module.json) {
        std::printf("%s\n", JsonText(Json{{"id", id}, {"output", value}}).c_str());
    } else {
        std::printf("module %d: digital output %s\n", id, Hex(value).c_str());
    }
    return EXIT_OK;
}

// Success means that the library accepted the call. The module's state is not read afterwards, so
// this does not tell whether an acquisition began.
int RunTrigger(const ModuleOptions& options) {
    LibrarySession session;
    const int id = ResolveModule(options.id, WaitBudget(options.waitSeconds));
    Check("Quelbrin_Trigger", id, Quelbrin_Trigger(static_cast<int16_t>(id)));
    std::printf("module %d: trigger sent\n", id);
    return EXIT_OK;
}

int RunConfig(const ConfigOptions& options) {
    // As in RunDioWrite, the text is parsed before the library is opened, and no setting is
    // applied unless all of them parse.
    const ModuleSettings settings = ParseSettings(options.settings);
    LibrarySession session;
    const int id = ResolveModule(options.module.id, WaitBudget(options.module.waitSeconds));
    ApplySettings(id, settings);
    // Read after ApplySettings, so these are the types the module reports with the new settings in
    // place. The clock and threshold printed below are the values asked for, not values read back.
    uint8_t type1 = 0;
    uint8_t type2 = 0;
    Check("Quelbrin_CheckInputType", id,
          Quelbrin_CheckInputType(static_cast<int16_t>(id), &type1, &type2));
    if (options.module.json) {
        // Only the settings given on the command line get a key; "input_types" is present either
        // way.
        Json json{{"id", id}};
        if (settings.clock) {
            json["clock"] = Json::array(
                {settings.clock->type, settings.clock->value, settings.clock->param});
        }
        if (settings.threshold) {
            json["threshold"] = Json::array({settings.threshold->level, settings.threshold->band});
        }
        json["input_types"] = Json::array({type1, type2});
        std::printf("%s\n", JsonText(json).c_str());
        return EXIT_OK;
    }
    // An absent setting prints nothing, so its missing line means that this command left it alone,
    // not that it is zero.
    if (settings.clock) {
        std::printf("clock: type %u, value %u, parameter %u\n",
                    static_cast<unsigned>(settings.clock->type),
                    static_cast<unsigned>(settings.clock->value),
                    static_cast<unsigned>(settings.clock->param));
    }
    if (settings.threshold) {
        std::printf("threshold: level %d, band %d\n", settings.threshold->level,
                    settings.threshold->band);
    }
    std::printf("input types (read back): %u %u\n", static_cast<unsigned>(type1),
                static_cast<unsigned>(type2));
    return EXIT_OK;
}

} // namespace quelbrin_tool
