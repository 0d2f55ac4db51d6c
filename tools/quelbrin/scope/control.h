// The pages' control messages: the hello every page gets first, and each request read,
// checked and carried out on the modules, the view or the Record button, answered by one
// reply that says whether it was done and, if not, why. A request that fails, for any
// reason, changes nothing and is answered; none ends the server.
#ifndef QUELBRIN_SCOPE_CONTROL_H
#define QUELBRIN_SCOPE_CONTROL_H

#include <cstdint>
#include <string>
#include <vector>

#include "feed.h"
#include "capture_model.h"
#include "message.h"
#include "view.h"

namespace quelbrin_scope {

struct ControlOptions {
    double pageRate = 0;            // the time base of a module whose rate is not known
    std::string recordFolder = "."; // where the Record button's captures go
};

class Control {
public:
    Control(std::vector<Feed*> feeds, SharedView& view, quelbrin_tool::KitIdentity kit,
            ControlOptions options);

    // The first message to a page: the modules, the kit, the view and its limits.
    std::string Hello() const;

    // The reply to one message from a page. A request for samples sets `measured`: the
    // modules (a bit each) whose samples go to that page.
    std::string Answer(const std::string& payload, bool isText, uint32_t& measured);

private:
    Feed* FeedOf(int id) const;
    Feed& ModuleOf(const Json& request) const;
    uint32_t MeasuredModules(const Json& request) const;
    void Handle(const Json& request, Json& reply);

    const std::vector<Feed*> feeds_;
    SharedView& view_;
    const quelbrin_tool::KitIdentity kit_;
    const ControlOptions options_;
};

} // namespace quelbrin_scope

#endif
