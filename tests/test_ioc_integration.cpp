// The library loaded into an IOC process: its shell commands, its registration function
// and the watchdog self-test against the simulated bus coupler on port 502.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

#include "Capture.h"
#include "ModbusSimServer.h"
#include "Zephrun.h"
#include "drvZephrun.h"
#include "iocsh.h"
#include "dbStaticLib.h"

// Declared by hand with C linkage, which must match the definition for the name to link.
extern "C" int Zephrun_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// The self-test always talks to port 502; each test takes a loopback address of its own
// so that the tests run in parallel.
const char healthyAddress[] = "127.0.4.1";
// No simulator is started at this address, so that a connection is refused.
const char closedAddress[] = "127.0.4.2";
const char exceptionAddress[] = "127.0.4.3";
const char debugAddress[] = "127.0.4.4";

// Builds the seven lines of a self-test run, three of them blank. The arguments are the lines for
// the first read, the read after disabling, and the reset.
std::string selfTestLines(const std::string &first, const std::string &now, const std::string &reset)
{
    return first + "\n\nDisable Watchdog...\n\n" + now + "\n\n" + reset + "\n";
}

// What a run prints when neither read succeeds. With no original value known, the last line
// reports that nothing was reset.
const std::string unreadLines = selfTestLines("Watchdog timeout could not be read!",
                                              "Watchdog timeout could not be read back!",
                                              "Original watchdog timeout unknown: not reset");

// With mapped false the simulator answers watchdog requests with an exception. Binding port 502
// can need extra rights on some systems, so the tests assert listening() before they start the
// simulator.
SimOptions simAt(const char *address, uint16_t watchdog = 1234, bool mapped = true)
{
    SimOptions options;
    options.address = address;
    options.port = 502;
    options.watchdog = watchdog;
    options.watchdogMapped = mapped;
    return options;
}

// Runs one shell line and returns what it wrote to standard output, and its error output through
// err if asked. The capture is stopped before either text is read.
std::string runShell(const std::string &line, std::string *err = nullptr)
{
    Capture capture;
    iocshCmd(line.c_str());
    capture.stop();
    if (err)
        *err = capture.err();
    return capture.out();
}

class DebugFlag : public ::testing::Test {
protected:
    // The flag is global to the process. Clearing it here also covers a test that stops at a
    // failed assertion, so debug lines cannot get into the output that later tests compare.
    void TearDown() override { ZPR_DRV_DEBUG = 0; }
};

TEST_F(DebugFlag, CommandStoresTheValueUnchanged)
{
    // The number's prefix sets its base: 0x10 is 16 and 010 is 8. A missing argument counts as 0.
    const struct {
        const char *line;
        int flag;
    } cases[] = {
        {"ZPR_DRV_DEBUG 5", 5},     {"ZPR_DRV_DEBUG 0", 0},   {"ZPR_DRV_DEBUG -3", -3},
        {"ZPR_DRV_DEBUG 0x10", 16}, {"ZPR_DRV_DEBUG 010", 8}, {"ZPR_DRV_DEBUG", 0},
    };
    for (const auto &c : cases) {
        // None of the cases expects 77, so a command that stores nothing is noticed, even where
        // the expected value is 0.
        ZPR_DRV_DEBUG = 77;
        EXPECT_EQ(runShell(c.line), "") << c.line;
        EXPECT_EQ(ZPR_DRV_DEBUG, c.flag) << c.line;
    }
    std::string err;
    ZPR_DRV_DEBUG = 77;
    runShell("ZPR_DRV_DEBUG 5x", &err);
    // EPICS 7's iocshCmd adds a line of its own for the failed command.
    const std::string epics7Status = "iocsh Error: Break\n";
    // Removes the status line only if it ends the text and something stands before it, so that the
    // comparison below holds with and without it.
    if (err.size() > epics7Status.size() && err.compare(err.size() - epics7Status.size(),
                                                        epics7Status.size(), epics7Status) == 0)
        err.erase(err.size() - epics7Status.size());
    EXPECT_EQ(err, "Illegal integer '5x'\n");
    EXPECT_EQ(ZPR_DRV_DEBUG, 77);
}

TEST_F(DebugFlag, SelfTestShowsDebugLinesBetweenItsOwn)
{
    ModbusSimServer sim(simAt(debugAddress));
    ASSERT_TRUE(sim.listening()) << sim.error();
    sim.start();
    runShell("ZPR_DRV_DEBUG 5");
    std::string out = runShell(std::string("ZPR_Test ") + debugAddress);
    runShell("ZPR_DRV_DEBUG 0");
    std::string quiet = runShell(std::string("ZPR_Test ") + debugAddress);

    // Debug lines come between these, so the whole output cannot be compared. Each search starts
    // behind the previous match, which checks the order as well.
    const char *const ownLines[] = {"Watchdog timeout is 1234ms!\n", "\nDisable Watchdog...\n",
                                    "Watchdog timeout is now 0ms!\n",
                                    "\nReset watchdog to original timeout of 1234ms\n"};
    size_t at = 0;
    for (const char *line : ownLines) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found + strlen(line);
    }
    EXPECT_NE(out.find("MBAP_HDR 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("First data PDU F3: 1234\n"), std::string::npos) << out;
    // The second run still reads 1234ms, so the first one put the original timeout back, and with
    // the flag at 0 no debug line is left.
    EXPECT_EQ(quiet, selfTestLines("Watchdog timeout is 1234ms!", "Watchdog timeout is now 0ms!",
                                   "Reset watchdog to original timeout of 1234ms"));
}

TEST(SelfTest, HealthyDevicePrintsSevenLinesAndKeepsItsWatchdog)
{
    ModbusSimServer sim(simAt(healthyAddress));
    ASSERT_TRUE(sim.listening()) << sim.error();
    sim.start();
    std::string err;
    std::string out = runShell(std::string("ZPR_Test(\"") + healthyAddress + "\")", &err);
    EXPECT_EQ(out, selfTestLines("Watchdog timeout is 1234ms!", "Watchdog timeout is now 0ms!",
                                 "Reset watchdog to original timeout of 1234ms"));
    EXPECT_EQ(err, "");
    EXPECT_EQ(sim.holding(ModbusSimServer::watchdogRegister), 1234);
    EXPECT_EQ(sim.input(ModbusSimServer::watchdogRegister), 1234);
    // One read by function 3 before the change, two writes by function 6, to disable and to
    // restore, and one read by function 4 in between to confirm the 0.
    EXPECT_EQ(sim.requests(3), 1u);
    EXPECT_EQ(sim.requests(6), 2u);
    EXPECT_EQ(sim.requests(4), 1u);
}

TEST(SelfTest, ClosedPortIsRefusedAndNothingIsRead)
{
    std::string err;
    std::string out = runShell(std::string("ZPR_Test ") + closedAddress, &err);
    EXPECT_EQ(out, unreadLines);
    // Only the start is compared, since the text after the last colon is not fixed here.
    EXPECT_EQ(err.find(std::string("ModBusTCP connection to device BH1 at ") + closedAddress +
                       ":502 was refused!\n: "),
              0u)
        << err;
}

TEST(SelfTest, NoLinkForAnInvalidAddress)
{
    // A missing and an empty argument give the same message. An octet above 255 and a host name
    // are both refused as invalid.
    const struct {
        const char *line;
        const char *initMessage;
    } cases[] = {
        {"ZPR_Test", "No deviceIP addr specified. Check your initialization parameters!\n"},
        {"ZPR_Test \"\"", "No deviceIP addr specified. Check your initialization parameters!\n"},
        {"ZPR_Test 127.0.0.300",
         "deviceIP addr 127.0.0.300 is invalid. Check your initialization parameters!\n"},
        {"ZPR_Test plc-4", "deviceIP addr plc-4 is invalid. Check your initialization parameters!\n"},
    };
    for (const auto &c : cases) {
        std::string err;
        std::string out = runShell(c.line, &err);
        // Without a link the run still goes through all its steps and prints the lines of an
        // unread watchdog. Everything goes to standard output here, whereas the refused connection
        // above is reported on the error output.
        EXPECT_EQ(out, std::string(c.initMessage) + "Invalid ModBusTCP_Link ptr!\n" + unreadLines +
                           "Nothing to release!\n")
            << c.line;
        EXPECT_EQ(err, "") << c.line;
    }
}

TEST(SelfTest, FirstReadAnsweredWithAnExceptionWritesNothingBack)
{
    ModbusSimServer sim(simAt(exceptionAddress, 1234, false));
    ASSERT_TRUE(sim.listening()) << sim.error();
    sim.start();
    std::string err;
    std::string out = runShell(std::string("ZPR_Test ") + exceptionAddress, &err);
    const std::string wrongAddr = "ZPR_Read_Response: Remote err code 2: EXCPT PDU: Wrong Addr\n";
    // The exception text comes three times: for the first read, for the disabling write and for
    // the read back. Only the first is followed by a line from ZPR_Function3.
    EXPECT_EQ(out, wrongAddr + "ZPR_Function3: Read Socket Error!\n" +
                       "Watchdog timeout could not be read!\n\nDisable Watchdog...\n" +
                       wrongAddr + "\n" + wrongAddr +
                       "Watchdog timeout could not be read back!\n"
                       "\nOriginal watchdog timeout unknown: not reset\n");
    EXPECT_EQ(err, "");
    // The disable request only: no value that was never read goes back to the device.
    EXPECT_EQ(sim.requests(6), 1u);
    EXPECT_EQ(sim.requests(3), 1u);
    EXPECT_EQ(sim.requests(4), 1u);
}

TEST(Registration, NullDatabaseIsRefusedAfterTheTopWarning)
{
    // The added slash makes TOP differ from the build path as text, which is enough for the
    // warning although both name the same directory.
    const std::string top = std::string(ZEPHRUN_BUILD_TOP) + "/";
    const struct {
        const char *top;
        std::string before;
    } cases[] = {
        {nullptr, ""},
        {top.c_str(), "Warning: IOC is booting with TOP = \"" + top +
                          "\"\n          but was built with TOP = \"" ZEPHRUN_BUILD_TOP "\"\n"},
    };
    for (const auto &c : cases) {
        if (c.top)
            setenv("TOP", c.top, 1);
        else
            unsetenv("TOP");
        Capture capture;
        int result = Zephrun_registerRecordDeviceDriver(nullptr);
        capture.stop();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(capture.out(), c.before + "pdbbase is NULL; you must load a DBD file first.\n");
    }
    // The environment belongs to the whole process, so TOP must not stay set for later tests.
    unsetenv("TOP");
}

// Stands in for the library's self-test to show which definition the shell runs.
int replacementRuns = 0;
void replacementCall(const iocshArgBuf *)
{
    replacementRuns++;
}
const iocshArg replacementArg0 = {"IPAddr", iocshArgString};
const iocshArg *const replacementArgs[1] = {&replacementArg0};
// The shell keeps a pointer to the definition it is given, so this and the arguments it refers to
// live at namespace scope rather than in the test.
const iocshFuncDef replacementDef = {"ZPR_Test", 1, replacementArgs, 0};

TEST(Registration, CommandsAreRegisteredOncePerProcess)
{
    // A second registration under the same name takes the place of the first. If
    // drvZephrun_Register() registered again, it would put the library's command back and the
    // count would stay 0. The replacement is not undone, so a test that needs the real ZPR_Test
    // must run before this one in the same process.
    iocshRegister(&replacementDef, replacementCall);
    drvZephrun_Register();
    EXPECT_EQ(runShell("ZPR_Test 127.0.4.6"), "");
    EXPECT_EQ(replacementRuns, 1);
}

TEST(Shell, ScriptThatCannotBeOpenedGivesMinusOne)
{
    Capture capture;
    EXPECT_EQ(iocsh("/nonexistent/st.cmd"), -1);
    capture.stop();
    EXPECT_EQ(capture.err(), "Can't open /nonexistent/st.cmd: No such file or directory\n");
}

}  // namespace
