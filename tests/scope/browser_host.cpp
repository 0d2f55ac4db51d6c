// The live view over simulated modules for the browser test: prints the page's address,
// then answers commands on standard input, one a line, so that the test can look into and
// change the simulated bus while the page runs:
//   state ID   -> the module's state as JSON (threshold, digital output, plugged)
//   unplug ID  -> "ok" once the module is gone
//   plug ID    -> "ok" once a default module with that ID is back
//   quit
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "module_feed.h"
#include "quelbrin.h"
#include "quelbrin_sim.h"
#include "scope_server.h"
#include "session.h"

using namespace quelbrin_scope;

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : ".";
    const double rate = argc > 2 ? std::atof(argv[2]) : 100000.0;
    try {
        quelbrin_tool::LibrarySession library;
        const std::vector<int> ids = quelbrin_tool::WaitForModules(std::chrono::seconds(5));
        // Handles of the modules as QUELBRIN_SIM plugged them: in the order of its text,
        // which the test writes in the order of the IDs.
        std::map<int, int32_t> handles;
        {
            int32_t list[64];
            const int32_t n = qsim_modules(list, 64);
            for (int32_t i = 0; i < n && i < static_cast<int32_t>(ids.size()); ++i) {
                handles[ids[static_cast<std::size_t>(i)]] = list[i];
            }
        }
        std::vector<std::unique_ptr<ModuleFeed>> feeds;
        std::vector<Feed*> pointers;
        for (const int id : ids) {
            feeds.push_back(std::make_unique<ModuleFeed>(id, std::size_t{1} << 20));
            pointers.push_back(feeds.back().get());
        }
        ServerOptions options;
        options.port = 0;
        options.rate = rate;
        options.recordFolder = folder;
        ScopeServer server(pointers, options);
        server.Start();
        for (auto& f : feeds) {
            f->Begin(true);
        }
        std::printf("url %s\n", server.Url().c_str());
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string command;
            int id = -1;
            in >> command >> id;
            if (command == "quit") {
                break;
            }
            const auto h = handles.find(id);
            if (command == "state" && h != handles.end()) {
                QsimModuleState s{};
                qsim_state(h->second, &s);
                std::printf("{\"plugged\":%d,\"level\":%d,\"band\":%d,\"dioOutput\":%u}\n",
                            s.plugged, s.level, s.band, s.dioOutput);
            } else if (command == "unplug" && h != handles.end()) {
                qsim_unplug(h->second);
                qsim_wait_idle(10000);
                std::printf("ok\n");
            } else if (command == "plug" && id >= 0) {
                QsimModuleConfig config;
                qsim_default_config(&config);
                config.reportedId = static_cast<uint32_t>(id);
                config.sampleRate = rate;
                config.signal[0].source = QSIM_SOURCE_SINE;
                config.signal[0].frequency = 1000;
                config.signal[0].amplitude = 20000;
                config.signal[0].offset = 32768;
                handles[id] = qsim_plug(&config);
                qsim_wait_idle(10000);
                std::printf("ok\n");
            } else {
                std::printf("error: unknown command '%s'\n", line.c_str());
            }
            std::fflush(stdout);
        }
        server.Stop();
        for (auto& f : feeds) {
            f->End();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "browser host: %s\n", e.what());
        return 1;
    }
    return 0;
}
