// quelbrin list: the IDs of the modules present.
#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "json.h"
#include "session.h"

namespace quelbrin_tool {

// With --json an empty result is still a document, {"modules":[]}, and no message is printed; the
// text form leaves standard output empty and tells standard error. Either way the code is EXIT_OK,
// so finding no module is not a failure.
int RunList(const ListOptions& options) {
    LibrarySession session;
    const auto ids = WaitForModules(WaitBudget(options.waitSeconds));
    if (options.json) {
        JsonWriter json;
        json.BeginObject().Key("modules").BeginArray();
        for (const int id : ids) {
            json.Integer(id);
        }
        json.EndArray().EndObject();
        std::printf("%s\n", json.Text().c_str());
    } else {
        for (const int id : ids) {
            std::printf("%d\n", id);
        }
        if (ids.empty()) {
            std::fprintf(stderr, "quelbrin: no module is present\n");
        }
    }
    return EXIT_OK;
}

} // namespace quelbrin_tool
