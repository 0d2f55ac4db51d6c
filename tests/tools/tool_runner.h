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

struct RunResult {
    int exitCode = -1; // -1: it did not end in time and was killed
    std::string out;
    std::string err;

    // Standard output as text: Windows ends printed lines with CR LF.
    std::string Text() const;
};

// A run in the background, for a test that interrupts it.
class RunningTool {
public:
    ~RunningTool();
    // Sends Ctrl-C (SIGINT; on Windows Ctrl-Break to the tool's own process group).
    // False when the platform could not deliver it.
    bool Interrupt();
    // Waits for the end and collects the outputs.
    RunResult Wait(int timeoutMs = RUN_TIMEOUT_MS);

private:
    friend std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                              const std::optional<std::string>& sim);
    struct Process;
    std::unique_ptr<Process> process_;
    std::string outPath_, errPath_;
};

// `sim` is the QUELBRIN_SIM the tool gets; nullopt leaves it unset (the default module).
std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                   const std::optional<std::string>& sim);
RunResult RunTool(const std::vector<std::string>& args, const std::optional<std::string>& sim);

// The whole content of a file; empty when it does not exist.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// A fresh path for a file of the running test, under the runs folder; nothing is there yet.
std::string TestFile(const std::string& name);

// True when the test runs under Wine.
bool UnderWine();

} // namespace tool_test

#endif
