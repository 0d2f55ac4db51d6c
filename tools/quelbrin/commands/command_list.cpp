// quelbrin list: the IDs of the modules present.
#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "json_text.h"
#include "kit_control.h"
#include "metadata.h"
#include "session.h"

namespace quelbrin_tool {

int RunList(const ListOptions& options) {
    if (options.remote) {
        return RunRemoteList(options);
    }
    LibrarySession session;
    const auto ids = WaitForModules(WaitBudget(options.waitSeconds));
    const KitIdentity kit = ServingKit();
    if (options.json) {
        std::printf("%s\n", JsonText(Json{{"modules", ids}, {"kit", KitJson(kit)}}).c_str());
    } else {
        // The IDs alone on standard output, one a line, for scripts; who serves them beside.
        for (const int id : ids) {
            std::printf("%d\n", id);
        }
        if (ids.empty()) {
            std::fprintf(stderr, "quelbrin: no module is present; kit: %s\n",
                         KitText(kit).c_str());
        } else {
            std::fprintf(stderr, "quelbrin: kit: %s\n", KitText(kit).c_str());
        }
    }
    return EXIT_OK;
}

} // namespace quelbrin_tool
