// Runs the quelbrin program as a user would: a child process with its own QUELBRIN_SIM, its
// standard output and error caught in files, its exit code returned.
#ifndef QUELBRIN_TESTS_TOOL_RUNNER_H
#define QUELBRIN_TESTS_TOOL_RUNNER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tool_test {

// How long any one run may take before the test kills it and fails.
constexpr int RUN_TIMEOUT_MS = 120000;

// The exit codes as the README documents them for scripts, written out rather than taken
// from the program so that a changed one fails the tests.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_DEVICE = 3;
constexpr int EXIT_DATA_LOSS = 4;
constexpr int EXIT_OUTPUT = 5;
constexpr int EXIT_NOT_STARTED = 6;

// Whether a program's output holds `part`.
inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct RunResult {
    int exitCode = -1; // -1: it did not end in time and was killed, or never started (see err)
    std::string out;
    std::string err;

    // Standard output as text: Windows ends printed lines with CR LF.
    std::string Text() const;
};

#ifdef _WIN32
using PipeEnd = void*; // a HANDLE
constexpr PipeEnd NO_PIPE = nullptr;
#else
using PipeEnd = int;
constexpr PipeEnd NO_PIPE = -1;
#endif

// Where a run's standard output goes, and the limits it runs under.
struct Redirect {
    PipeEnd outPipe = NO_PIPE; // standard output into this pipe, else into a file
    PipeEnd readEnd = NO_PIPE; // the pipe's other end, which the tool must not inherit
    uint64_t fileLimitBytes = 0; // POSIX: files may not grow past this (a multiple of 512)
};

// A run in the background, for a test that interrupts it.
class RunningTool {
public:
    ~RunningTool();
    // Sends SIGTERM; false where there is none (Windows).
    bool Terminate();
    // Ends the tool at once, as kill -9 does (TerminateProcess on Windows).
    bool Kill();
    // Sends Ctrl-C (SIGINT; on Windows Ctrl-Break to the tool's own process group).
    // False when the platform could not deliver it.
    bool Interrupt();
    // Waits for the end and collects the outputs.
    RunResult Wait(int timeoutMs = RUN_TIMEOUT_MS);

private:
    friend std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                              const std::optional<std::string>& sim,
                                              const Redirect& redirect);
    struct Process;
    std::unique_ptr<Process> process_;
    std::string outPath_, errPath_;
};

// `sim` is the QUELBRIN_SIM the tool gets; nullopt leaves it unset (the default module).
std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                   const std::optional<std::string>& sim);
std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                   const std::optional<std::string>& sim,
                                   const Redirect& redirect);
RunResult RunTool(const std::vector<std::string>& args, const std::optional<std::string>& sim);
// Standard output into a pipe that is closed after `lines` lines have been read, as
// `quelbrin ... | head -3` does; `out` holds what was read.
RunResult RunToolIntoHead(const std::vector<std::string>& args,
                          const std::optional<std::string>& sim, int lines);
// A run whose files may not grow past `bytes` (a multiple of 512): its writes fail there as
// on a full disk. nullopt where the platform cannot set such a limit (Windows).
std::optional<RunResult> RunToolWithFileLimit(const std::vector<std::string>& args,
                                              const std::optional<std::string>& sim,
                                              uint64_t bytes);

// The whole content of a file; empty when it does not exist.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// A fresh path for a file of the running test, under the runs folder; nothing is there yet.
std::string TestFile(const std::string& name);

// `path` moved to the memory file system where there is one (Linux's /dev/shm; not under
// Wine), named by a hash of its absolute path, so that the same test of two builds testing at
// once writes two files; elsewhere `path` itself.
std::string OnMemoryFileSystem(const std::string& path);

// True when the test runs under Wine.
bool UnderWine();

} // namespace tool_test

#endif
