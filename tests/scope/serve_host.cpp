// A live view with no module behind it, under a limit of open descriptors given as its
// argument: prints "port N", then serves until its standard input ends. The accept tests
// run it as a child so that the limit is its own.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "scope_server.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        rlimit r{};
        getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = static_cast<rlim_t>(std::atoi(argv[1]));
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
            std::perror("serve host: setrlimit");
            return 1;
        }
    }
    try {
        quelbrin_scope::ServerOptions options;
        options.port = 0;
        quelbrin_scope::ScopeServer server({}, options);
        server.Start();
        std::printf("port %u\n", static_cast<unsigned>(server.Port()));
        std::fflush(stdout);
        char c = 0;
        while (read(0, &c, 1) > 0) {
        }
        server.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "serve host: %s\n", e.what());
        return 1;
    }
    return 0;
}
