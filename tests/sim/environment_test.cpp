// QUELBRIN_SIM: the bus a process gets at its first WDU_Init when the control API has not
// set one up. That happens once per process, so CTest runs each case in a process of its
// own; in a shared process only the first case runs and the others skip.
#include "sim_kit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sim_test {
namespace {

const char* const kVariable = "QUELBRIN_SIM";
const char* const kFile = "sim_environment_test.cfg";

void SetVariable(const char* value)  // null: unset
{
#ifdef _WIN32
    SetEnvironmentVariableA(kVariable, value);
#else
    if (value)
        setenv(kVariable, value, 1);
    else
        unsetenv(kVariable);
#endif
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

#ifndef _WIN32
// A FIFO that nobody writes to: opening it for reading the usual way waits forever.
std::string Fifo() {
    const std::string path = "sim_environment_test.fifo";
    ::unlink(path.c_str());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}
#endif

bool g_processUsed = false;

// A module as the library would see it after the kit offered it.
struct Offered {
    int id;
    std::vector<uint16_t> ch0, ch1;  // first samples under the manual clock
};

class Environment : public SimKit {
protected:
    void SetUp() override {
        if (g_processUsed)
            GTEST_SKIP() << "the first WDU_Init of this process has been made";
        g_processUsed = true;
        InstallHandlers();  // and no qsim_reset, which would turn QUELBRIN_SIM off
    }

    std::vector<Offered> OpenAndLook() {
        std::vector<Offered> out;
        EXPECT_EQ(Open(), KIT_STATUS_SUCCESS);
        EXPECT_EQ(qsim_wait_idle(kWaitMs), 0);
        std::vector<int32_t> handles(70);
        handles.resize(size_t(qsim_modules(handles.data(), int32_t(handles.size()))));
        std::vector<HandlerCall> attaches = recorder_.Attaches();
        EXPECT_EQ(attaches.size(), handles.size());
        for (size_t i = 0; i < attaches.size() && i < handles.size(); ++i) {
            QsimModuleState st;
            EXPECT_EQ(qsim_state(handles[i], &st), 0);
            rates_.push_back(st.sampleRate);
            qsim_set_rate(handles[i], 0.0);
            Exchange(attaches[i].device, AdcStart(0, 0, 0, 0), 1);
            qsim_advance(handles[i], 2);
            out.push_back({attaches[i].id, ReadSamples(attaches[i].device, 0, 2),
                           ReadSamples(attaches[i].device, 1, 2)});
        }
        return out;
    }

    std::vector<double> rates_;
};

TEST_F(Environment, UnsetGivesOneModuleWithASineAndACounter) {
    SetVariable(nullptr);
    std::vector<Offered> seen = OpenAndLook();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 0);
    EXPECT_EQ(rates_[0], QSIM_DEFAULT_RATE);
    ASSERT_EQ(seen[0].ch0.size(), 2u);
    EXPECT_EQ(seen[0].ch0[0], 32768) << "a sine starts at its offset";
    EXPECT_GT(seen[0].ch0[1], 32768 + 1000);
    EXPECT_EQ(seen[0].ch1, (std::vector<uint16_t>{0, 1}));
}

TEST_F(Environment, EmptyGivesTheDefaultToo) {
    SetVariable("  ");
    std::vector<Offered> seen = OpenAndLook();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ch1, (std::vector<uint16_t>{0, 1}));
}

TEST_F(Environment, NoneGivesABareBus) {
    SetVariable("none");
    EXPECT_TRUE(OpenAndLook().empty());
}

TEST_F(Environment, TextDescribesTheModules) {
    SetVariable("id=3,ch0=constant:1234;id=4,rate=manual");
    std::vector<Offered> seen = OpenAndLook();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 3);
    EXPECT_EQ(seen[0].ch0, (std::vector<uint16_t>{1234, 1234}));
    EXPECT_EQ(seen[1].id, 4);
    EXPECT_EQ(rates_[1], 0.0);
}

TEST_F(Environment, AtNamesAFileHoldingTheText) {
    std::FILE* f = std::fopen(kFile, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("# two modules\r\nid=7\nid=8, ch1=constant:9  # the second\n", f);
    std::fclose(f);
    SetVariable((std::string("@") + kFile).c_str());
    std::vector<Offered> seen = OpenAndLook();
    std::remove(kFile);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 7);
    EXPECT_EQ(seen[1].id, 8);
    EXPECT_EQ(seen[1].ch1, (std::vector<uint16_t>{9, 9}));
}

// Whatever the variable names, WDU_Init answers with a status (no abort, no hang: a FIFO
// without a writer would block this case until CTest's time-out), plugs nothing, and
// qsim_environment_error gives the message it printed.
TEST_F(Environment, AnInvalidValueFailsTheInit) {
    const std::string folder = "sim_environment_test.folder";
    const std::string big = "sim_environment_test.big.cfg";
    const std::string nul = "sim_environment_test.nul.cfg";
    std::filesystem::create_directories(folder);
    WriteFile(big, std::string(1048577, ';'));
    WriteFile(nul, std::string("id=1,ch0=file:ok.wav\0junk", 25));
    struct Case {
        std::string value;
        const char* says;
    } cases[] = {
        {"id=1,bogus=2", "module id=1: unknown key 'bogus'"},
        {"id=1;id=2,rat=5", "module id=2: unknown key 'rat'"},
        {"@no-such-file.cfg", "cannot read 'no-such-file.cfg'"},
        {"@" + folder, "it is a folder, not a regular file"},
        {"@" + big, "at most 1048576"},
        {"@" + nul, "NUL"},
#ifdef _WIN32
        {"@NUL", "it is a device, not a regular file"},
#else
        {"@/dev/zero", "it is a device, not a regular file"},
        {"@" + Fifo(), "it is a FIFO, not a regular file"},
        {std::string(1048577, ';'), "at most 1048576"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 60));
        SetVariable(c.value.c_str());
        EXPECT_EQ(Open(), QSIM_STATUS_ERROR);
        EXPECT_EQ(qsim_init_count(), 0);
        EXPECT_EQ(qsim_modules(nullptr, 0), 0);
        char error[512] = "";
        EXPECT_EQ(qsim_environment_error(error, sizeof error), 1);
        EXPECT_NE(std::string(error).find("simulated kit: QUELBRIN_SIM: "), std::string::npos)
            << error;
        EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
    }
    std::filesystem::remove(folder);
    std::remove(big.c_str());
    std::remove(nul.c_str());
#ifndef _WIN32
    ::unlink("sim_environment_test.fifo");
#endif

    // A kit that fails for another reason is not a refused configuration.
    SetVariable("id=4");
    qsim_fail_init(QSIM_STATUS_NO_RESOURCE);
    EXPECT_EQ(Open(), QSIM_STATUS_NO_RESOURCE);
    EXPECT_EQ(qsim_environment_error(nullptr, 0), 0);
    driver_ = nullptr;
    ASSERT_EQ(Open(), KIT_STATUS_SUCCESS);
    EXPECT_EQ(qsim_environment_error(nullptr, 0), 0);
    EXPECT_EQ(qsim_modules(nullptr, 0), 1);
}

TEST_F(Environment, IsIgnoredOnceTheControlApiSetTheBus) {
    SetVariable("id=3");
    QsimModuleConfig c = Config(9);
    ASSERT_NE(qsim_plug(&c), 0);
    std::vector<Offered> seen = OpenAndLook();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 9);
}

}  // namespace
}  // namespace sim_test
