// quelbrin list: the IDs of the modules present.
#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "json_text.h"
#include "session.h"

namespace quelbrin_tool {

int RunList(const ListOptions& options) {
    LibrarySession session;
    const auto ids = WaitForModules(WaitBudget(options.waitSeconds));
    if (options.json) {
        std::printf("%s\n", JsonText(Json{{"modules", ids}}).c_str());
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
