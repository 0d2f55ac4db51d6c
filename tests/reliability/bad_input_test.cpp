// Bad input, as one table: every export with every out-of-range or junk argument, in each
// state of the guard. Each row must give its defined result, write nothing the caller
// owns, send nothing to the module and start nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace {

using quelbrin_test::SimTest;

// Any value an export stores over a sentinel shows up in Outputs::Untouched. 0x5A5A5A5A needs more
// than 16 bits, so a 16-bit sample stored in a word cannot pass for it.
constexpr uint8_t BYTE_SENTINEL = 0xA5;
constexpr int32_t WORD_SENTINEL = 0x5A5A5A5A;
// SetUp plugs its module under this ID.
constexpr int16_t PRESENT = 0;
// Inside the 0 to 15 ID range but never plugged in these tests, so an open library must answer "no
// device" for it, not "bad ID".
constexpr int16_t ABSENT = 9;

// Everything an export could write, filled with sentinels before each call.
struct Outputs {
    // The sizes follow the rows below: two bytes for the exports with two byte outputs, four words
    // for Length, and eight data words to match the length of 8 that the Data_Get rows pass.
    uint8_t byte[2];
    int32_t word[4];
    int32_t data[8];
    int32_t length;    // Data_Get's in/out length
    int32_t lengthIn;  // what the call put in it

    Outputs() {
        std::memset(byte, BYTE_SENTINEL, sizeof byte);
        for (int32_t& w : word) {
            w = WORD_SENTINEL;
        }
        for (int32_t& d : data) {
            d = WORD_SENTINEL;
        }
        // Both start equal, so the length test in Untouched also holds for rows that never go
        // through DataGet.
        length = lengthIn = WORD_SENTINEL;
    }
    bool Untouched() const {
        for (uint8_t b : byte) {
            if (b != BYTE_SENTINEL) {
                return false;
            }
        }
        for (int32_t w : word) {
            if (w != WORD_SENTINEL) {
                return false;
            }
        }
        for (int32_t d : data) {
            if (d != WORD_SENTINEL) {
                return false;
            }
        }
        // Compared with what the call put in, not with the sentinel, because DataGet replaces the
        // sentinel with the row's own length.
        return length == lengthIn;
    }
};

using Call = std::function<uint16_t(int16_t id, Outputs& out)>;

// Runs Data_Get on the buffers in `out`, with either pointer swapped for null on request. The
// export is told that `data` holds `length` words, so a call that may succeed must not pass more
// than 8.
uint16_t DataGet(Outputs& out, int16_t id, uint8_t channel, bool nullData, bool nullLength,
                 int32_t length) {
    // Both are set before the call, so any change the export makes to `length` leaves it different
    // from `lengthIn`.
    out.length = out.lengthIn = length;
    return Quelbrin_Data_Get(id, channel, nullData ? nullptr : out.data,
                             nullLength ? nullptr : &out.length);
}

// A call whose own arguments are all in range: only the guard can refuse it.
struct GuardedCall {
    // Not owned: it must point at a literal or at a string that lives as long as the tables.
    const char* name;
    Call call;
};

// Most numeric arguments sit on the last accepted value, whose neighbour is refused in BadCalls:
// level 65534 against 65535, band 3277 against 3278, count1 1048576 against 1048577. These rows
// run only against a closed library, a junk ID or an empty slot, so none of them reaches the
// module.
const std::vector<GuardedCall>& ValidCalls() {
    // Built once and returned by reference, so the list keeps one address for the whole run.
    static const std::vector<GuardedCall> calls = {
        {"Dio_Read", [](int16_t id, Outputs& o) { return Quelbrin_Dio_Read(id, &o.byte[0]); }},
        {"Dio_Write", [](int16_t id, Outputs&) { return Quelbrin_Dio_Write(id, 0xFF); }},
        {"Clock_Select", [](int16_t id, Outputs&) { return Quelbrin_Clock_Select(id, 5, 24, 8); }},
        {"ThLevel_Set", [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 65534, 3277); }},
        {"InputType", [](int16_t id, Outputs&) { return Quelbrin_InputType(id, 1, 1); }},
        {"CheckInputType",
         [](int16_t id, Outputs& o) { return Quelbrin_CheckInputType(id, &o.byte[0], &o.byte[1]); }},
        {"Trigger", [](int16_t id, Outputs&) { return Quelbrin_Trigger(id); }},
        {"Adc_Start",
         [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1048576, 0, 3, 1, 1); }},
        {"Adc_Stop", [](int16_t id, Outputs&) { return Quelbrin_Adc_Stop(id); }},
        {"Status_Get",
         [](int16_t id, Outputs& o) { return Quelbrin_Status_Get(id, &o.byte[0], &o.byte[1]); }},
        {"Data_Get", [](int16_t id, Outputs& o) { return DataGet(o, id, 1, false, false, 8); }},
        {"Length",
         [](int16_t id, Outputs& o) {
             // Each output gets its own word, so a stray write to any of the four is seen.
             return Quelbrin_Length(id, &o.word[0], &o.word[1], &o.word[2], &o.word[3]);
         }},
    };
    return calls;
}

// Calls with one argument out of range, junk or null. The guard answers them before their
// own tests; with the module present they give ERR_PARAM.
const std::vector<GuardedCall>& BadCalls() {
    // The lambda runs once, on the first call, so that the generated clock rows can join the
    // literal ones before the list becomes const.
    static const std::vector<GuardedCall> calls = [] {
        std::vector<GuardedCall> c = {
            {"Dio_Read(null)", [](int16_t id, Outputs&) { return Quelbrin_Dio_Read(id, nullptr); }},
            {"CheckInputType(null, ok)",
             [](int16_t id, Outputs& o) { return Quelbrin_CheckInputType(id, nullptr, &o.byte[1]); }},
            {"CheckInputType(ok, null)",
             [](int16_t id, Outputs& o) { return Quelbrin_CheckInputType(id, &o.byte[0], nullptr); }},
            {"CheckInputType(null, null)",
             [](int16_t id, Outputs&) { return Quelbrin_CheckInputType(id, nullptr, nullptr); }},
            {"Status_Get(null, ok)",
             [](int16_t id, Outputs& o) { return Quelbrin_Status_Get(id, nullptr, &o.byte[1]); }},
            {"Status_Get(null, null)",
             [](int16_t id, Outputs&) { return Quelbrin_Status_Get(id, nullptr, nullptr); }},
            {"Length(null, ...)",
             [](int16_t id, Outputs& o) {
                 // The other three pointers are good, so an export that filled some words before
                 // noticing the null would fail Untouched.
                 return Quelbrin_Length(id, nullptr, &o.word[1], &o.word[2], &o.word[3]);
             }},
            {"Length(.., null, ..)",
             [](int16_t id, Outputs& o) {
                 return Quelbrin_Length(id, &o.word[0], nullptr, &o.word[2], &o.word[3]);
             }},
            {"Length(..., null, .)",
             [](int16_t id, Outputs& o) {
                 return Quelbrin_Length(id, &o.word[0], &o.word[1], nullptr, &o.word[3]);
             }},
            {"Length(..., null)",
             [](int16_t id, Outputs& o) {
                 return Quelbrin_Length(id, &o.word[0], &o.word[1], &o.word[2], nullptr);
             }},
            {"Data_Get(channel 2)",
             [](int16_t id, Outputs& o) { return DataGet(o, id, 2, false, false, 8); }},
            {"Data_Get(channel 255)",
             [](int16_t id, Outputs& o) { return DataGet(o, id, 255, false, false, 8); }},
            {"Data_Get(null data)",
             [](int16_t id, Outputs& o) { return DataGet(o, id, 0, true, false, 8); }},
            {"Data_Get(null length)",
             [](int16_t id, Outputs& o) { return DataGet(o, id, 0, false, true, 8); }},
            {"Clock_Select(type 6)",
             [](int16_t id, Outputs&) { return Quelbrin_Clock_Select(id, 6, 0, 0); }},
            {"Clock_Select(type 255)",
             [](int16_t id, Outputs&) { return Quelbrin_Clock_Select(id, 255, 255, 255); }},
            {"Clock_Select(type 0, value 6)",
             [](int16_t id, Outputs&) { return Quelbrin_Clock_Select(id, 0, 6, 0); }},
            {"Clock_Select(type 0, param 9)",
             [](int16_t id, Outputs&) { return Quelbrin_Clock_Select(id, 0, 7, 9); }},
            {"Clock_Select(type 5, param 255)",
             [](int16_t id, Outputs&) { return Quelbrin_Clock_Select(id, 5, 0, 255); }},
            {"ThLevel_Set(level 0)", [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 0, 0); }},
            {"ThLevel_Set(level 65535)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 65535, 0); }},
            {"ThLevel_Set(level -1)", [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, -1, 0); }},
            {"ThLevel_Set(level INT32_MIN)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, INT32_MIN, 0); }},
            {"ThLevel_Set(level INT32_MAX)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, INT32_MAX, 0); }},
            {"ThLevel_Set(level 65537, low 16 bits 1)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 65537, 0); }},
            {"ThLevel_Set(band -1)", [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 1, -1); }},
            {"ThLevel_Set(band 3278)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 1, 3278); }},
            {"ThLevel_Set(band INT32_MIN)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 1, INT32_MIN); }},
            {"ThLevel_Set(band INT32_MAX)",
             [](int16_t id, Outputs&) { return Quelbrin_ThLevel_Set(id, 1, INT32_MAX); }},
            {"InputType(2, 0)", [](int16_t id, Outputs&) { return Quelbrin_InputType(id, 2, 0); }},
            {"InputType(0, 2)", [](int16_t id, Outputs&) { return Quelbrin_InputType(id, 0, 2); }},
            {"InputType(255, 255)", [](int16_t id, Outputs&) { return Quelbrin_InputType(id, 255, 255); }},
            {"Adc_Start(countsel 2)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 0, 0, 2, 0); }},
            {"Adc_Start(countsel 255)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 0, 0, 255, 0); }},
            {"Adc_Start(count1 0)", [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 0, 0, 0, 1, 0); }},
            {"Adc_Start(count1 -1)", [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, -1, 0, 0, 1, 0); }},
            {"Adc_Start(count1 1048577)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1048577, 0, 0, 1, 0); }},
            {"Adc_Start(count1 INT32_MIN)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, INT32_MIN, 0, 0, 1, 0); }},
            {"Adc_Start(count1 INT32_MAX)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, INT32_MAX, 0, 0, 1, 0); }},
            {"Adc_Start(count2 -1)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, -1, 0, 0, 0); }},
            {"Adc_Start(count2 1048577)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 1048577, 0, 0, 0); }},
            {"Adc_Start(count2 INT32_MIN)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, INT32_MIN, 0, 0, 0); }},
            {"Adc_Start(option 4)", [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 0, 4, 1, 0); }},
            {"Adc_Start(option 255)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 0, 255, 1, 0); }},
            {"Adc_Start(channelmode 2)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 0, 0, 1, 2); }},
            {"Adc_Start(channelmode 255)",
             [](int16_t id, Outputs&) { return Quelbrin_Adc_Start(id, 1, 0, 0, 1, 255); }},
        };
        // Each clock type's value one past either end of its range.
        static const struct {
            uint8_t type, low, high;
        } ranges[] = {{0, 7, 199}, {1, 0, 19}, {2, 0, 15}, {3, 0, 11}, {4, 0, 0}, {5, 0, 24}};
        // Static because the rows keep only c_str() pointers into these strings, and the rows last
        // until the program ends.
        static std::vector<std::string> names;
        // Six ranges with two names each. Growing the vector would move the strings and could
        // leave earlier c_str() pointers dangling, so a new range needs two more places here.
        names.reserve(12);
        for (const auto& r : ranges) {
            names.push_back("Clock_Select(type " + std::to_string(r.type) + ", value " +
                            std::to_string(r.high + 1) + ")");
            // The lambda runs long after this loop has ended, so it captures plain copies.
            const uint8_t type = r.type;
            // The sum is an int and is narrowed back to a byte: type 0 gives 199 + 1 = 200, type 5
            // gives 25. A range ending at 255 would wrap to 0 and must not be added here.
            const uint8_t value = static_cast<uint8_t>(r.high + 1);
            c.push_back({names.back().c_str(), [type, value](int16_t id, Outputs&) {
                             return Quelbrin_Clock_Select(id, type, value, 0);
                         }});
            // 255 is the largest byte and lies above every range's upper end. The last argument
            // stays 0, so the value alone is at fault.
            names.push_back("Clock_Select(type " + std::to_string(r.type) + ", value 255)");
            c.push_back({names.back().c_str(), [type](int16_t id, Outputs&) {
                             return Quelbrin_Clock_Select(id, type, 255, 0);
                         }});
        }
        // The name pointers refer to the static strings, not to this vector, so handing the vector
        // over leaves them valid.
        return c;
    }();
    return calls;
}

// All lie outside 0 to 15, with 16 just past the end. In 16, -16 and INT16_MIN the low four bits
// are zero, so an export that masked the ID instead of testing it would hit slot 0, where the
// module is.
const int16_t JUNK_IDS[] = {16, -1, INT16_MIN, INT16_MAX, 255, -16};

// One call paired with one ID and the result due in one guard state. The call is copied, so one
// GuardedCall can serve many rows.
struct Row {
    std::string name;
    int16_t id;
    Call call;
    uint16_t expected;
};

class BadInputTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // The handle is for the simulator's qsim_ functions; the exports take the ID instead.
        // Plugging comes before the test body opens the library.
        module_ = Plug(PRESENT);
    }

    // Runs every row; each must give its result, write nothing, send nothing, start nothing.
    void RunTable(const std::vector<Row>& rows) {
        // Drops whatever was logged before the table, so that the first row is judged on its own
        // traffic.
        qsim_log_clear(module_);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + " with Id " + std::to_string(row.id));
            // New for each row, so one row's stray write cannot fail the next.
            Outputs out;
            EXPECT_EQ(row.call(row.id, out), row.expected);
            EXPECT_TRUE(out.Untouched()) << "an output was written";
            EXPECT_EQ(qsim_log_count(module_), 0) << "something was sent to the module";
            // The checks are EXPECTs, so the table runs on after a failure. A worker left running
            // would fail later rows too, which makes the first row reported the one to look at.
            EXPECT_EQ(qsim_live_threads(), 0) << "a worker was started";
            // Cleared again so that traffic from a failing row is not counted against the
            // following one.
            qsim_log_clear(module_);
            ++rowsRun_;
        }
    }

    int32_t module_ = 0;
    // Adds up over all RunTable calls in a test.
    int rowsRun_ = 0;
};

// Every call, valid or not, in every guard state: 2 closed, then 1 for a junk Id, then 6
// for an absent module, then 8 for the call's own bad argument.
TEST_F(BadInputTest, EveryExportEveryBadArgument) {
    std::vector<Row> closed;
    std::vector<Row> open;
    for (const auto* list : {&ValidCalls(), &BadCalls()}) {
        // Told apart by address, which works because both functions return a reference to a single
        // static list.
        const bool bad = list == &BadCalls();
        for (const GuardedCall& c : *list) {
            // A closed library must give the same answer whether or not a module sits under the
            // ID.
            for (int16_t id : {PRESENT, ABSENT}) {
                closed.push_back({c.name, id, c.call, QUELBRIN_ERR_NOT_LOADED});
            }
            for (int16_t id : JUNK_IDS) {
                closed.push_back({c.name, id, c.call, QUELBRIN_ERR_NOT_LOADED});
                open.push_back({c.name, id, c.call, QUELBRIN_ERR_ID});
            }
            open.push_back({c.name, ABSENT, c.call, QUELBRIN_ERR_NO_DEVICE});
            // 15 is the last valid ID, the neighbour of junk ID 16, and has no module either.
            open.push_back({c.name, 15, c.call, QUELBRIN_ERR_NO_DEVICE});
            // Valid calls get no row for the present module: they would succeed, and could write
            // outputs or send traffic, which RunTable forbids.
            if (bad) {
                open.push_back({c.name, PRESENT, c.call, QUELBRIN_ERR_PARAM});
            }
        }
    }
    // Chk takes nothing but an ID and is kept out of the lists because it answers a junk ID with
    // ERR_PARAM, where the other exports give ERR_ID.
    const Call chk = [](int16_t id, Outputs&) { return Quelbrin_Chk(id); };
    for (int16_t id : JUNK_IDS) {
        closed.push_back({"Chk", id, chk, QUELBRIN_ERR_NOT_LOADED});
        open.push_back({"Chk", id, chk, QUELBRIN_ERR_PARAM});
    }
    closed.push_back({"Chk", PRESENT, chk, QUELBRIN_ERR_NOT_LOADED});
    open.push_back({"Chk", ABSENT, chk, QUELBRIN_ERR_NO_DEVICE});

    // Closing a closed library does nothing, twice over.
    Quelbrin_Unload();
    Quelbrin_Unload();
    // The closed table runs both before the first opening and after the close below, so a library
    // that has been open must refuse just as one that has not.
    RunTable(closed);
    Load();
    RunTable(open);
    // The table ran against a live module that still answers.
    EXPECT_EQ(Quelbrin_Dio_Write(PRESENT, 1), QUELBRIN_ERR_NONE);
    Quelbrin_Unload();
    RunTable(closed);
    RecordProperty("rows", rowsRun_);
    // Guards against a table that shrinks unnoticed. The 70 listed calls and Chk now make 567
    // closed rows, run twice, and 625 open ones: 1759 in all.
    EXPECT_GT(rowsRun_, 1000);
}

// Rows whose defined result is not a refusal: they may write one named output only.
TEST_F(BadInputTest, LengthsOfZeroOrLessTakeNothing) {
    Load();
    // Comes after Load, so traffic from opening the library does not count.
    qsim_log_clear(module_);
    for (int32_t length : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(length);
        Outputs out;
        EXPECT_EQ(DataGet(out, PRESENT, 0, false, false, length), QUELBRIN_ERR_NONE);
        // The length is written back as the number of samples taken, so even INT32_MIN comes back
        // as 0.
        EXPECT_EQ(out.length, 0);
        // Puts back the one output the call may change, so that Untouched then judges the data,
        // bytes and words alone.
        out.length = out.lengthIn;
        EXPECT_TRUE(out.Untouched());
    }
    // Covers all three calls together, as the log is not cleared between them.
    EXPECT_EQ(qsim_log_count(module_), 0);
}

// Overrun must be written in state 2; without room for it the call refuses, after the one
// status exchange that told it so, and writes neither output.
TEST_F(BadInputTest, NullOverrunInStateTwo) {
    Load();
    qsim_force_status(module_, 0x0F);
    // Cleared after the status is forced, so the count below holds only what Status_Get itself
    // sends.
    qsim_log_clear(module_);
    uint8_t state = BYTE_SENTINEL;
    // This refusal cannot be a table row: it comes after an exchange with the module, while
    // RunTable demands an empty log.
    EXPECT_EQ(Quelbrin_Status_Get(PRESENT, &state, nullptr), QUELBRIN_ERR_PARAM);
    EXPECT_EQ(state, BYTE_SENTINEL);
    EXPECT_EQ(Writes(module_).size(), 1u);
    // The same null pointer is now accepted, which shows that the state decides the refusal, not
    // the pointer alone.
    qsim_force_status(module_, 0x01);
    EXPECT_EQ(Quelbrin_Status_Get(PRESENT, &state, nullptr), QUELBRIN_ERR_NONE);
    EXPECT_EQ(state, 1) << "Overrun is not needed in state 1";
}

}  // namespace
