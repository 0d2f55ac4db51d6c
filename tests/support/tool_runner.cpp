/*
 * Starts the command-line program as a child process and collects its exit code and output.
 * StartTool sends the streams to files of their own, or standard output to a caller's pipe, and
 * returns a RunningTool that can be signalled and waited for; Wait reads the files once the
 * process is gone, and the destructor kills a process still running and deletes them. The
 * simulation setting travels through this process's environment, which is changed just around the
 * start, so starts from several threads would disturb one another. The RunTool functions wrap
 * start and wait for the usual cases.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tool_test {

namespace {

namespace fs = std::filesystem;

// The path comes from the running image, not from the working folder, so the program is found
// wherever the tests are started.
fs::path SelfPath() {
#ifdef _WIN32
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
    return fs::path(std::string(self, n));
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// The program sits beside this test program in the build's bin folder.
fs::path ToolPath() {
#ifdef _WIN32
    return SelfPath().parent_path() / "quelbrin.exe";
#else
    return SelfPath().parent_path() / "quelbrin";
#endif
}

// Sets the variable in this process for the child to inherit. Without a value it is removed
// altogether, which is not the same as being empty.
void SetSim(const std::optional<std::string>& sim) {
#ifdef _WIN32
    SetEnvironmentVariableA("QUELBRIN_SIM", sim ? sim->c_str() : nullptr);
#else
    if (sim) {
        setenv("QUELBRIN_SIM", sim->c_str(), 1);
    } else {
        unsetenv("QUELBRIN_SIM");
    }
#endif
}

int ProcessId() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

// The suites of one folder run at once in the same working folder, and each counts its runs
// from 1: a run's outputs are named by the test process as well, so that no other suite
// truncates them before they are read. They are removed once read.
std::string NextCapturePath(const char* stream) {
    // The count goes up per file, not per run: the first start gets -run1.out and -run2.err. Being
    // atomic, it gives each caller a different number.
    static std::atomic<int> serial{0};
    fs::create_directories("tool_runs");
    const std::string name = SelfPath().stem().string() + "-" + std::to_string(ProcessId()) +
                             "-run" + std::to_string(++serial) + "." + stream;
    return (fs::path("tool_runs") / name).string();
}

void RemoveQuietly(const std::string& path) {
    // The overload with an error code does not throw when removal fails, which matters because the
    // destructor calls this.
    std::error_code ignored;
    fs::remove(path, ignored);
}

#ifdef _WIN32
constexpr int START_ATTEMPTS = 5;

// One argument as CreateProcess's command-line parser reads it back.
std::string Quote(const std::string& arg) {
    // An empty argument must be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character is known, because they are special
        // only before a quote. There they are doubled and one more escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before other characters they
        // stay as they are.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows these, so they are doubled too: a quoted path ending in one
    // backslash ends in two.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

HANDLE InheritableFile(const std::string& path, bool write) {
    // The child can use the handle as a standard stream only if it is inheritable. Opening for
    // writing empties an existing file. The caller closes the handle.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

} // namespace

#ifdef _WIN32
struct RunningTool::Process {
    PROCESS_INFORMATION info{};
    bool ended = false;
    std::string startError; // why the program could not be started
};
#else
struct RunningTool::Process {
    // Valid until `ended` is set; after the process has been reaped the system may give the number
    // to another one.
    pid_t pid = -1;
    bool ended = false;
    std::string startError; // why the program could not be started
};
#endif

std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                   const std::optional<std::string>& sim) {
    return StartTool(args, sim, Redirect{});
}

std::unique_ptr<RunningTool> StartTool(const std::vector<std::string>& args,
                                   const std::optional<std::string>& sim,
                                   const Redirect& redirect) {
    auto tool = std::unique_ptr<RunningTool>(new RunningTool());
    tool->process_ = std::make_unique<RunningTool::Process>();
    tool->outPath_ = NextCapturePath("out");
    tool->errPath_ = NextCapturePath("err");
    const std::string program = ToolPath().string();
    // Must come before the process is created, since the child gets the environment as it is at
    // that moment.
    SetSim(sim);
#ifdef _WIN32
    std::string command = Quote(program);
    for (const auto& arg : args) {
        command += " " + Quote(arg);
    }
    // Reading from NUL gives end of file at once, so the program cannot hang waiting for input.
    HANDLE in = InheritableFile("NUL", false);
    HANDLE out = redirect.outPipe != nullptr
                     ? redirect.outPipe
                     : InheritableFile(tool->outPath_, true);
    HANDLE err = InheritableFile(tool->errPath_, true);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // On a loaded machine Wine now and then loses a new process before the program's first
    // instruction, and CreateProcess fails with ERROR_INTERNAL_ERROR: the program never ran,
    // so it is started again. Any other failure, or the same one every time, is reported.
    BOOL created = FALSE;
    DWORD startFailure = 0;
    for (int attempt = 0; attempt < START_ATTEMPTS && !created; ++attempt) {
        if (attempt > 0) {
            std::fprintf(stderr, "tool runner: %s did not start (error %lu), starting it again\n",
                         program.c_str(), static_cast<unsigned long>(startFailure));
            Sleep(100);
        }
        // CreateProcess takes a writable command line, so each attempt gets a fresh copy.
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        // The new process group lets Interrupt address the child without also reaching the test
        // program.
        created = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                                 &tool->process_->info);
        startFailure = created ? 0 : GetLastError();
        // Success leaves 0 here, so this ends the loop after a good start as well as after an
        // error that is not retried.
        if (startFailure != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    // The child holds its own copies by now. A caller's pipe stays open here, as the caller closes
    // it.
    CloseHandle(in);
    if (redirect.outPipe == nullptr) {
        CloseHandle(out);
    }
    CloseHandle(err);
    if (!created) {
        // Marked as ended so that the other methods leave the missing process alone; Wait adds the
        // reason to the error text.
        tool->process_->ended = true;
        tool->process_->startError =
            "the test could not start " + program + ": error " + std::to_string(startFailure);
    }
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (redirect.outPipe >= 0) {
        // File actions run in the child in the order added: the pipe must become descriptor 1
        // before its original number is closed. The child's copy of the read end has to go too, or
        // the pipe would still have a reader after the test closes its end and writes would not
        // fail.
        posix_spawn_file_actions_adddup2(&actions, redirect.outPipe, 1);
        posix_spawn_file_actions_addclose(&actions, redirect.outPipe);
        posix_spawn_file_actions_addclose(&actions, redirect.readEnd);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, tool->outPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, tool->errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With a file size limit the tool starts through a shell that sets it, and ignores the
    // signal a write past it raises, so that the write fails as on a full disk.
    const std::string limitScript =
        "trap '' XFSZ; ulimit -f " + std::to_string(redirect.fileLimitBytes / 512) +
        " && exec \"$0\" \"$@\"";
    std::vector<char*> argv;
    std::string shell = "/bin/sh", dashC = "-c";
    // The shell is called as sh -c script program args, so "$0" is the program and "$@" its
    // arguments. exec keeps the process id, so signals and waits reach the program itself. The
    // limit counts blocks of 512 bytes, rounded down: 10240 bytes give 20 blocks, 1000 give 1.
    if (redirect.fileLimitBytes != 0) {
        argv.push_back(&shell[0]);
        argv.push_back(&dashC[0]);
        argv.push_back(const_cast<char*>(limitScript.c_str()));
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&tool->process_->pid, argv[0], &actions, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        tool->process_->ended = true;
        tool->process_->startError =
            "the test could not start " + program + ": " + std::strerror(spawned);
    }
    posix_spawn_file_actions_destroy(&actions);
#endif
    // The child has its copy, so the variable is removed again; a value it had before StartTool is
    // not restored.
    SetSim(std::nullopt);
    return tool;
}

RunningTool::~RunningTool() {
    // A process that was not waited for is killed and then reaped, so that it neither outlives the
    // test nor remains as a zombie.
    if (process_ && !process_->ended) {
#ifdef _WIN32
        TerminateProcess(process_->info.hProcess, 99);
        WaitForSingleObject(process_->info.hProcess, INFINITE);
#else
        kill(process_->pid, SIGKILL);
        waitpid(process_->pid, nullptr, 0);
#endif
    }
#ifdef _WIN32
    // The handles stay open after the process ends, so they are closed whether or not Wait ran.
    // They are null when the start failed.
    if (process_ && process_->info.hProcess != nullptr) {
        CloseHandle(process_->info.hProcess);
        CloseHandle(process_->info.hThread);
    }
#endif
    // Last, because Windows refuses to delete these files while the process has them open.
    RemoveQuietly(outPath_);
    RemoveQuietly(errPath_);
}

bool RunningTool::Terminate() {
#ifdef _WIN32
    return false;
#else
    // The `ended` check comes first so that no signal goes to a process id that has been reaped
    // and perhaps reused.
    return !process_->ended && kill(process_->pid, SIGTERM) == 0;
#endif
}

bool RunningTool::Kill() {
    if (process_->ended) {
        return false;
    }
#ifdef _WIN32
    // 137 is 128 + 9, the code that Wait reports for SIGKILL on the other platforms. The process
    // still has to be waited for.
    return TerminateProcess(process_->info.hProcess, 137) != 0;
#else
    return kill(process_->pid, SIGKILL) == 0;
#endif
}

bool RunningTool::Interrupt() {
    if (process_->ended) {
        return false;
    }
#ifdef _WIN32
    // The group's id is the child's process id. Ctrl+C is disabled in a new process group, so
    // Ctrl+Break is sent instead.
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_->info.dwProcessId) != 0;
#else
    return kill(process_->pid, SIGINT) == 0;
#endif
}

// Ends the process if the time runs out, and then leaves exitCode at its initial value. A later
// call reads the output again but does not recover the exit code.
RunResult RunningTool::Wait(int timeoutMs) {
    RunResult result;
    if (!process_->ended) {
#ifdef _WIN32
        if (WaitForSingleObject(process_->info.hProcess, static_cast<DWORD>(timeoutMs)) !=
            WAIT_OBJECT_0) {
            TerminateProcess(process_->info.hProcess, 99);
            WaitForSingleObject(process_->info.hProcess, INFINITE);
        } else {
            DWORD code = 0;
            GetExitCodeProcess(process_->info.hProcess, &code);
            result.exitCode = static_cast<int>(code);
        }
#else
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        pid_t done = 0;
        // The state is checked before the clock, so a process that has already finished is
        // reported even with a timeout of 0.
        while ((done = waitpid(process_->pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            // SIGKILL cannot be caught, so the blocking wait that follows comes to an end.
            kill(process_->pid, SIGKILL);
            waitpid(process_->pid, &status, 0);
        } else if (done > 0 && WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else if (done > 0 && WIFSIGNALED(status)) {
            // The shell's convention for a death by signal: SIGKILL, number 9, gives 137.
            result.exitCode = 128 + WTERMSIG(status);
        }
#endif
        process_->ended = true;
    }
    // Read only after the process has ended, when its output is complete. With a redirected
    // standard output nothing was written to this file by the program.
    result.out = ReadFile(outPath_);
    result.err = ReadFile(errPath_) + process_->startError;
    return result;
}

std::string RunResult::Text() const {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Drops a carriage return only when a line feed follows: "a\r\nb\r" becomes "a\nb\r".
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) {
            text += out[i];
        }
    }
    return text;
}

RunResult RunTool(const std::vector<std::string>& args, const std::optional<std::string>& sim) {
    // The temporary tool lives until the result has been made, so its files are read before its
    // destructor removes them.
    return StartTool(args, sim)->Wait();
}

RunResult RunToolIntoHead(const std::vector<std::string>& args,
                          const std::optional<std::string>& sim, int lines) {
    std::string read;
    int seen = 0;
    std::unique_ptr<RunningTool> tool;
    char buffer[4096];
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return RunResult{};
    }
    // The child must not inherit the read end, or the pipe would keep a reader after this side
    // closes it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    Redirect redirect;
    redirect.outPipe = writeEnd;
    tool = StartTool(args, sim, redirect);
    // With this copy left open, the read below would not see the end of the output when the
    // program exits.
    CloseHandle(writeEnd);
    DWORD got = 0;
    // Stops at the wanted line even in mid-buffer: for 2 lines, "a\nb\nc\n" yields "a\nb\n". The
    // leading :: selects the Windows call, not this namespace's ReadFile.
    while (seen < lines && ::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got && seen < lines; ++i) {
            read += buffer[i];
            seen += buffer[i] == '\n' ? 1 : 0;
        }
    }
    CloseHandle(readEnd);
#else
    int fds[2];
    if (pipe(fds) != 0) {
        return RunResult{};
    }
    Redirect redirect;
    redirect.outPipe = fds[1];
    redirect.readEnd = fds[0];
    tool = StartTool(args, sim, redirect);
    // As long as this process held a write end, read() would block instead of returning 0 once the
    // program is done.
    close(fds[1]);
    ssize_t got = 0;
    while (seen < lines && (got = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got && seen < lines; ++i) {
            read += buffer[i];
            seen += buffer[i] == '\n' ? 1 : 0;
        }
    }
    // Closed before the wait: a program still writing then gets an error, where a full pipe nobody
    // reads would block it until the timeout.
    close(fds[0]);
#endif
    RunResult result = tool->Wait();
    // The output went through the pipe, so what was read here takes the place of the capture
    // file's contents.
    result.out = read;
    return result;
}

std::optional<RunResult> RunToolWithFileLimit(const std::vector<std::string>& args,
                                              const std::optional<std::string>& sim,
                                              uint64_t bytes) {
#ifdef _WIN32
    (void)args;
    (void)sim;
    (void)bytes;
    // No limit is applied on this platform, and an empty result tells the test so.
    return std::nullopt;
#else
    Redirect redirect;
    // A value of 0 starts the program without a limit, while 1 to 511 round down to a limit of 0
    // blocks.
    redirect.fileLimitBytes = bytes;
    return StartTool(args, sim, redirect)->Wait();
#endif
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps carriage returns as written. A file that cannot be opened gives an empty
    // string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool FileExists(const std::string& path) { return fs::exists(path); }

std::string TestFile(const std::string& name) {
    // Works only while a test is running; outside one there is no current test to name the file
    // after.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : stem) {
        // Parameterised tests have slashes in their names, which would act as folders:
        // Kits/Run.Opens/0 becomes Kits_Run.Opens_0.
        if (c == '/') {
            c = '_';
        }
    }
    fs::create_directories("tool_runs");
    const fs::path path = fs::path("tool_runs") / (stem + "." + name);
    // Leftovers of an earlier run are removed, with the .json file beside them, so that a test
    // cannot mistake them for its own output.
    fs::remove(path);
    fs::remove(path.string() + ".json");
    return path.string();
}

std::string OnMemoryFileSystem(const std::string& path) {
    if (UnderWine() || !fs::is_directory("/dev/shm")) {
        return path;
    }
    // The hash covers the absolute path, so files of the same name from different folders stay
    // apart in the shared folder, and the same path maps to the same place within a run.
    const std::string where = fs::absolute(path).string();
    return "/dev/shm/quelbrin-test-" + std::to_string(std::hash<std::string>{}(where)) + "-" +
           fs::path(path).filename().string();
}

bool UnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

} // namespace tool_test
