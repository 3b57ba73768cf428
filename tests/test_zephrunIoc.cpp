// zephrunIoc as an IOC engineer runs it: start-up scripts through the shell, the driver's
// registration and report, and the TOP check.
#include <gtest/gtest.h>

#include <string>

#include "IocProcess.h"

namespace {

// Each test builds a start-up script, hands it to runIoc and checks the exit status, standard
// output and standard error that come back. Expected text is put together from echo and the shared
// constants below, with dbd and bldTop taken from the build. Scripts that end in a driver report
// load the database, register the driver, run iocInit and then call dbior, in that order.
const std::string dbd = ZEPHRUN_DBD_PATH;
const std::string bldTop = ZEPHRUN_BUILD_TOP;
const std::string report = "Driver: drvZephrun\n\nZephrun Driver Version 1.1.0\n\n";

// After the script, the shell reads standard input: its prompt meets the end of input.
const std::string prompt = "epics> ";
const std::string iocInitLines = "Starting iocInit\niocRun: All initialization complete\n";

// What the shell prints for a script: each line echoed, then the command's own output.
std::string echo(const std::string &line)
{
    return line + "\n";
}

TEST(ZephrunIoc, RegistrationNeedsTheDatabaseAndTheReportNeedsIocInit)
{
    // The first registration runs before dbLoadDatabase and is refused, so the first dbior still
    // finds no entry table although the database is loaded by then. The second registration,
    // written with parentheses, succeeds and the later reports appear.
    const std::string script =
        "Zephrun_registerRecordDeviceDriver pdbbase\n"
        "dbLoadDatabase " + dbd + "\n"
        "dbior drvZephrun 1\n"
        "Zephrun_registerRecordDeviceDriver(pdbbase)\n"
        "iocInit\n"
        "dbior drvZephrun 1\n"
        "dbior drvZephrun 0\n"
        "dbior\n";
    IocRun run = runIoc(script, {{"TOP", nullptr}});
    EXPECT_EQ(run.status, 0);
    // The whole output is compared, so an extra line fails the test. The refused registration
    // leaves just its echo here because its message goes to run.err.
    EXPECT_EQ(run.out, echo("Zephrun_registerRecordDeviceDriver pdbbase") +
                           echo("dbLoadDatabase " + dbd) +
                           echo("dbior drvZephrun 1") +
                           "No driver entry table is present for drvZephrun\n" +
                           echo("Zephrun_registerRecordDeviceDriver(pdbbase)") +
                           echo("iocInit") +
                           echo("dbior drvZephrun 1") + report +
                           echo("dbior drvZephrun 0") + report +
                           echo("dbior") + report + prompt);
    // iocInit reports through the error log, as in EPICS.
    EXPECT_EQ(run.err, run.script + " line 1: pdbbase not present\n" + iocInitLines);
}

TEST(ZephrunIoc, DriverNotRegisteredIsNotFoundByIocInit)
{
    // With the database loaded but no registration, iocInit names the missing driver and still
    // completes, so the status stays 0.
    IocRun run = runIoc("dbLoadDatabase " + dbd + "\niocInit\ndbior drvZephrun\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "Starting iocInit\niocInit: driver drvZephrun not found\n"
                       "iocRun: All initialization complete\n");
    EXPECT_NE(run.out.find("No driver entry table is present for drvZephrun\n"), std::string::npos);
}

TEST(ZephrunIoc, TopOtherThanTheBuildsWarnsAndRegistrationGoesOn)
{
    const std::string longer = bldTop + "x";
    // longer starts with bldTop and bldTop starts with shorter, so a check of the common length
    // alone would miss both. bldTop must not be empty, or size() - 1 wraps and shorter equals it.
    const std::string shorter = bldTop.substr(0, bldTop.size() - 1);
    const struct {
        const char *name;
        // Null runs the script with TOP unset. The other pointers borrow from strings that outlive
        // the loop.
        const char *top;
        bool warns;
    } cases[] = {
        {"unset", nullptr, false},
        {"equal", bldTop.c_str(), false},
        {"one character longer", longer.c_str(), true},
        {"one character shorter", shorter.c_str(), true},
    };
    const std::string script = "dbLoadDatabase " + dbd +
                               "\nZephrun_registerRecordDeviceDriver pdbbase\niocInit\ndbior drvZephrun 1\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IocRun run = runIoc(script, {{"TOP", c.top}});
        const std::string warning = std::string("Warning: IOC is booting with TOP = \"") +
                                    (c.top ? c.top : "") + "\"\n          but was built with TOP = \"" +
                                    bldTop + "\"\n";
        // These pieces must be adjacent, which ties the warning to the registration command.
        const std::string registered = echo("Zephrun_registerRecordDeviceDriver pdbbase") +
                                       (c.warns ? warning : "") + echo("iocInit");
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(registered), std::string::npos) << run.out;
        // If a due warning were missing, both searches would give npos and agree; the check of
        // registered above catches that case.
        EXPECT_EQ(run.out.find("Warning"), c.warns ? run.out.find(warning) : std::string::npos);
        EXPECT_NE(run.out.find(echo("dbior drvZephrun 1") + report), std::string::npos) << run.out;
        EXPECT_EQ(run.err, iocInitLines);
    }
}

TEST(ZephrunIoc, DebugCommandTakesTheShellsIntegers)
{
    // Nothing listens there: ZPR_Init prints its debug lines, the refused connect its message.
    IocRun run = runIoc("ZPR_DRV_DEBUG 5\nZPR_Test 127.0.4.5\nZPR_DRV_DEBUG(0)\nZPR_Test 127.0.4.5\n"
                        "ZPR_DRV_DEBUG five\n");
    EXPECT_EQ(run.status, 0);
    const std::string sizes = "\n\nMBAP_HDR 7\n"
                              "ZPR_F1_REQ 5, ZPR_F2_REQ 5, ZPR_F3_REQ 5, ZPR_F4_REQ 5, ZPR_F5_REQ 5\n"
                              "ZPR_F6_REQ 5, ZPR_F8_REQ 5, ZPR_F15_REQ 7, ZPR_F16_REQ 8, ZPR_F23_REQ 12\n\n";
    size_t second = run.out.find(echo("ZPR_DRV_DEBUG(0)"));
    // The test must stop here on failure: a search from npos finds nothing, so the MBAP_HDR check
    // below would pass without testing anything.
    ASSERT_NE(second, std::string::npos) << run.out;
    // The match must start at offset 16, the command's 15 characters plus a newline, so setting
    // the level prints nothing itself.
    EXPECT_EQ(run.out.find(echo("ZPR_Test 127.0.4.5") + sizes), echo("ZPR_DRV_DEBUG 5").size())
        << run.out;
    EXPECT_EQ(run.out.find("MBAP_HDR", second), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Watchdog timeout could not be read!", second), std::string::npos);
    EXPECT_NE(run.err.find(run.script + " line 5: Illegal integer 'five'\n"), std::string::npos)
        << run.err;
}

TEST(ZephrunIoc, ScriptReadsLikeTheEpicsShell)
{
    // TOP starts unset and is set by the script, so the later warning shows that registration
    // reads the current value, with the quotes removed and the space kept. The somethingElse line
    // comes before the database is loaded, yet its error is about the argument, so the argument is
    // checked first.
    const std::string script =
        "# a comment line is echoed and not run\n"
        "epicsEnvSet(\"TOP\", \"/two words\")\n"
        "notACommand 1 2\n"
        "Zephrun_registerRecordDeviceDriver somethingElse\n"
        "dbLoadDatabase \"" + dbd + "\"\n"
        "Zephrun_registerRecordDeviceDriver 0\n"
        "help ZPR_Test ZPR_DRV_DEBUG\n"
        "exit\n"
        "notRunAfterExit\n";
    IocRun run = runIoc(script, {{"TOP", nullptr}});
    EXPECT_EQ(run.status, 0);
    // The final prompt shows that exit ends the script but not the shell, and notRunAfterExit is
    // not even echoed.
    EXPECT_EQ(run.out, "# a comment line is echoed and not run\n"
                       "epicsEnvSet(\"TOP\", \"/two words\")\n"
                       "notACommand 1 2\n"
                       "Zephrun_registerRecordDeviceDriver somethingElse\n"
                       "dbLoadDatabase \"" + dbd + "\"\n"
                       "Zephrun_registerRecordDeviceDriver 0\n"
                       "Warning: IOC is booting with TOP = \"/two words\"\n"
                       "          but was built with TOP = \"" + bldTop + "\"\n"
                       "help ZPR_Test ZPR_DRV_DEBUG\n"
                       "ZPR_Test IPAddr\nZPR_DRV_DEBUG value\n"
                       "exit\n" + prompt);
    EXPECT_EQ(run.err, run.script + " line 3: Command notACommand not found.\n" + run.script +
                           " line 4: Expecting 'pdbbase' got 'somethingElse'\n");
}

}  // namespace
