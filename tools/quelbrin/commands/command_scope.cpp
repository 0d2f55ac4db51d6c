// quelbrin scope: starts the acquisition on the chosen modules and serves the live view
// until Ctrl-C; then stops every module, completes any recording and says where it went.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "module_feed.h"
#include "scope_server.h"
#include "session.h"
#include "settings.h"
#include "terminal.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace quelbrin_tool {

namespace {

constexpr std::size_t HISTORY_FRAMES = std::size_t{1} << 20;

std::vector<int> ParseIds(const std::string& text) {
    std::vector<int> ids;
    std::set<int> seen;
    std::size_t i = 0;
    while (i <= text.size()) {
        const auto end = std::min(text.find(',', i), text.size());
        const std::string item = text.substr(i, end - i);
        const auto value = ParseInteger(item);
        if (!value || *value < 0 || *value > 15) {
            throw UsageError("--id: '" + item + "' is not a device ID (0 to 15)");
        }
        if (!seen.insert(static_cast<int>(*value)).second) {
            throw UsageError("--id: module " + item + " is named twice");
        }
        ids.push_back(static_cast<int>(*value));
        i = end + 1;
    }
    return ids;
}

// The browser is started without a shell, so nothing in the address is interpreted.
void OpenBrowser(const std::string& url) {
#ifdef _WIN32
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    pid_t pid = 0;
    char program[] = "xdg-open";
    std::string arg = url;
    char* argv[] = {program, arg.data(), nullptr};
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "quelbrin: could not start xdg-open; open the address yourself\n");
        return;
    }
    // Reaped on its own thread: xdg-open returns once the browser has been handed the URL.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
#endif
}

} // namespace

int RunScope(const ScopeOptions& options) {
    std::vector<int> wanted;
    if (options.ids) {
        wanted = ParseIds(*options.ids);
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(options.recordFolder, ec)) {
        throw UsageError("--record-folder: '" + options.recordFolder + "' is not a folder");
    }
    if (options.listen) {
        quelbrin_scope::ScopeServer::CheckAddress(*options.listen);
    }
    // A reader of the printed address that goes away (quelbrin scope | head -1) must not
    // end the program before it has stopped the modules.
    IgnoreBrokenPipe();
    InstallInterruptHandler();
    LibrarySession library;
    const auto budget = WaitBudget(options.waitSeconds);
    std::vector<int> ids;
    if (options.all) {
        ids = WaitForModules(budget);
        if (ids.empty()) {
            throw ToolError(EXIT_DEVICE, "no module is present: plug one in, or see quelbrin list");
        }
    } else if (!wanted.empty()) {
        for (const int id : wanted) {
            ids.push_back(ResolveModule(id, budget));
        }
    } else {
        ids.push_back(ResolveModule(std::nullopt, budget));
    }

    std::vector<std::unique_ptr<quelbrin_scope::ModuleFeed>> feeds;
    std::vector<quelbrin_scope::Feed*> pointers;
    for (const int id : ids) {
        feeds.push_back(std::make_unique<quelbrin_scope::ModuleFeed>(id, HISTORY_FRAMES));
        pointers.push_back(feeds.back().get());
    }
    quelbrin_scope::ServerOptions server;
    if (options.listen) {
        server.address = *options.listen;
    }
    server.port = static_cast<uint16_t>(options.port);
    server.rate = options.rate;
    server.recordFolder = options.recordFolder;
    quelbrin_scope::ScopeServer scope(pointers, server);
    scope.Start();
    for (auto& feed : feeds) {
        feed->Begin(true);
    }
    const std::string url = scope.Url();
    std::printf("quelbrin scope: modules");
    for (const int id : ids) {
        std::printf(" %d", id);
    }
    std::printf(" at %s\n", url.c_str());
    if (scope.Exposed()) {
        std::printf("The page takes the token from this address once, then keeps it in a "
                    "cookie. Anyone with it can control the modules.\n");
        if (options.listen && (*options.listen == "0.0.0.0" || *options.listen == "::")) {
            std::printf("From another machine, put this machine's IP address in place of "
                        "the loopback one.\n");
        }
    }
    std::printf("Ctrl-C ends it.\n");
    std::fflush(stdout);
    if (options.open) {
        OpenBrowser(url);
    }
    while (!Interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    scope.Stop();
    int code = EXIT_OK;
    for (auto& feed : feeds) {
        if (const auto r = feed->StopRecording()) {
            std::printf("module %d: recording %s: %llu frames%s\n", feed->Id(), r->path.c_str(),
                        static_cast<unsigned long long>(r->frames),
                        r->Complete() ? "" : " (incomplete: see the page's message)");
        }
        feed->End();
    }
    std::printf("quelbrin scope: ended\n");
    return code;
}

} // namespace quelbrin_tool
