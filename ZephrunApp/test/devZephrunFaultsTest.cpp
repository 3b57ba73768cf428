// Faults, each a table of cases, in the test IOC against a Modbus/TCP server in the same
// process: shell commands that refuse their arguments or come after iocInit, each with its one
// line; records that cannot work, each with its one line (and no other), which never process;
// exception answers to a poll and to a write, beside a block that stays good, with the alarm's
// text where the base has AMSG; and what the link's own records say meanwhile.
#include <string.h>

#include <string>

#include "alarm.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "iocsh.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

// A shell command line and the text it must print. The line is held without its newline, which
// testCommands adds before comparing the whole output, so a second printed line or a missing
// newline fails the case.
struct CommandCase {
    const char *command;
    const char *line;  // what it prints, the whole of it
};

// Run before iocInit. Two rows lean on the fixture's own setup: the link 'dev' must exist already
// for the duplicate name, and the block 3 100 40 must match the first entry of polls. That row
// asks for a period of 500 against 200 and is still refused, so a block is told apart by code,
// offset and count, not by period. Offset 65530 with count 10 would end at 65539, beyond the last
// address 65535.
const CommandCase commands[] = {
    {"ZPR_LinkConfigure dev 127.0.0.1 5020 1 2", "ZPR_LinkConfigure: duplicate link name 'dev'"},
    {"ZPR_LinkConfigure bad 300.1.2.3 502 1 1",
     "ZPR_LinkConfigure bad: bad address '300.1.2.3' (a device's dotted IPv4 address)"},
    {"ZPR_LinkConfigure bad 127.0.0.1 502 300 1", "ZPR_LinkConfigure bad: bad unit '300' (0 to 247 or 255)"},
    {"ZPR_LinkConfigure bad 127.0.0.1 502 1 1 3600001",
     "ZPR_LinkConfigure bad: bad period '3600001' (0 to 3600000 ms; 0 means 100)"},
    {"ZPR_LinkConfigure",
     "ZPR_LinkConfigure: missing link name (one word of printable characters, as a link text names it)"},
    {"ZPR_PollConfigure nolink 3 0 10 100", "ZPR_PollConfigure: unknown link 'nolink'"},
    {"ZPR_PollConfigure dev 7 0 10 100", "ZPR_PollConfigure dev: bad function code '7' (1 to 4)"},
    {"ZPR_PollConfigure dev 3 0 126 100", "ZPR_PollConfigure dev: bad count '126' (1 to 125)"},
    {"ZPR_PollConfigure dev 1 0 2001 100", "ZPR_PollConfigure dev: bad count '2001' (1 to 2000)"},
    {"ZPR_PollConfigure dev 3 0 10 0", "ZPR_PollConfigure dev: bad period '0' (1 to 3600000 ms)"},
    {"ZPR_PollConfigure dev 3 100 40 500", "ZPR_PollConfigure dev: code 3 offset 100 count 40 is polled already"},
    {"ZPR_PollConfigure dev 3 65530 10 100", "ZPR_PollConfigure dev: offset 65530 and count 10 pass 65535"},
    {"ZPR_LinkMaskWrite nolink", "ZPR_LinkMaskWrite: unknown link 'nolink'"},
};

// The arguments are acceptable in themselves (a link name not yet used, a block within the
// limits), so the refusal can come from the moment of the call alone.
const CommandCase afterInit[] = {
    {"ZPR_LinkConfigure late2 127.0.0.1 5020 1 1", "ZPR_LinkConfigure: not allowed after iocInit"},
    {"ZPR_PollConfigure dev 3 0 10 100", "ZPR_PollConfigure: not allowed after iocInit"},
};

// The record's name, to which testBadRecords adds ".PACT", and the one line its fault must leave
// in the error log.
struct BadCase {
    const char *pv;
    const char *line;
};

// Each record here logs one line, and testNoOtherFault takes the number of rows as the number of
// faults, so a faulty record added to the database needs its row too. The huge NELMs are chosen
// for 32-bit arithmetic: 2147483649 INT32 of 2 registers each make 4294967298, which would wrap to
// 2 and seem to fit; 1073741825 FLOAT64 of 4 registers each would wrap to 4. In bad_field, bits 14
// to 17 pass bit 15, the last one.
const BadCase badRecords[] = {
    {"bad_link", "devZephrun: bad_link.INP: unknown link 'nolink'"},
    {"bad_text", "devZephrun: bad_text.INP: no offset after function code '3': expected 'link fcode "
                 "offset[.bit] [type [count]] [readback]'"},
    {"bad_nooffset", "devZephrun: bad_nooffset.INP: no offset after function code '0': expected 'link fcode "
                     "offset[.bit] [type [count]] [readback]'"},
    {"bad_cover", "devZephrun: bad_cover.INP: NELM 126 of INT16 needs more registers than a block can hold"},
    {"bad_typename", "devZephrun: bad_typename.INP: unknown type 'INT8'"},
    {"bad_type", "devZephrun: bad_type.INP: type FLOAT32 does not fit the record type"},
    {"bad_code", "devZephrun: bad_code.OUT: function code 3 does not fit the record type"},
    {"bad_code6", "devZephrun: bad_code6.OUT: code 6 writes one register, not INT32"},
    {"bad_bit", "devZephrun: bad_bit.INP: a coil or input takes no type and no bit"},
    {"bad_nelm_aai",
     "devZephrun: bad_nelm_aai.INP: NELM 2147483649 of INT32 needs more registers than a block can hold"},
    {"bad_nelm_aao",
     "devZephrun: bad_nelm_aao.OUT: NELM 1073741825 of FLOAT64 needs more registers than a block can hold"},
    {"bad_count", "devZephrun: bad_count.INP: count '4' after 'INT16': a count follows a STRING type only"},
    {"bad_type2", "devZephrun: bad_type2.INP: a second type 'INT64' after 'INT32_SWAP'"},
    {"bad_rb2", "devZephrun: bad_rb2.OUT: bad offset 'readback'"},
    {"bad_after", "devZephrun: bad_after.OUT: 'INT16' after 'readback', which comes last"},
    {"bad_scount", "devZephrun: bad_scount.OUT: STRING 124 needs more registers than a block can hold"},
    {"bad_string", "devZephrun: bad_string.INP: type STRING does not fit the record type"},
    {"bad_ftvl", "devZephrun: bad_ftvl.FTVL: a STRING takes an FTVL of CHAR or UCHAR"},
    {"bad_bobit", "devZephrun: bad_bobit.OUT: a bo on a register takes a bit"},
    {"bad_field", "devZephrun: bad_field.OUT: NOBT 4 from SHFT 14 passes the 16 bits of INT16"},
    // The codes of a record type: its direction's in the function table, of what it reaches;
    // Mask Write Register is the device layer's own.
    {"bad_code22", "devZephrun: bad_code22.OUT: function code 22 does not fit the record type"},
    {"bad_code15", "devZephrun: bad_code15.OUT: function code 15 does not fit the record type"},
    {"bad_code6text", "devZephrun: bad_code6text.OUT: function code 6 does not fit the record type"},
    {"bad_code2", "devZephrun: bad_code2.INP: function code 2 does not fit the record type"},
    {"bad_code5", "devZephrun: bad_code5.OUT: function code 5 does not fit the record type"},
    // A link's own item on a record type that does not show it.
    {"bad_item", "devZephrun: bad_item.INP: link item does not fit the record type"},
    {"bad_itemout", "devZephrun: bad_itemout.OUT: link item does not fit the record type"},
};

// Kept apart from badRecords because its database is loaded where wide holds; elsewhere the record
// does not exist and its line must not be expected.
const BadCase wideBadRecords[] = {
    {"bad_nelm_wf",
     "devZephrun: bad_nelm_wf.INP: NELM 1073741825 of FLOAT64 needs more registers than a block can hold"},
};

// True with 8-byte pointers. It decides three things that must agree: whether the extra database
// is loaded, whether its rows are tested, and how many faults testNoOtherFault wants.
const bool wide = sizeof(void *) == 8;

// Code, offset, count and period in ms. Registers 140 and 141 form a block of their own, so an
// exception there leaves the block 100 to 139 good.
const char *const polls[] = {"3 100 40 200", "3 140 2 200"};

// The state before any fault is set. plc_remote must still be 0 here, as the exceptions provoked
// later raise it.
const Shows linkGood[] = {
    {"plc_status", "1", NO_ALARM, NO_ALARM},
    {"plc_connects", "1", NO_ALARM, NO_ALARM},
    {"plc_remote", "0", NO_ALARM, NO_ALARM},
    {"plc_error", "ZPRC: No Error", NO_ALARM, NO_ALARM},
    {"i_exc", "140", NO_ALARM, NO_ALARM},
};

// The block of hr 140 answered with exception 4: its record alone is INVALID.
const Shows pollRefused[] = {
    {"i_exc", nullptr, READ_ALARM, INVALID_ALARM},
    {"plc_error", "EXCPT PDU: Slave Fail", NO_ALARM, NO_ALARM},
    {"i_int16", "-2", NO_ALARM, NO_ALARM},
    {"plc_status", "1", NO_ALARM, NO_ALARM},
};

// Once the device answers normally again, the next good poll must bring back the preset value and
// clear the alarm.
const Shows pollGood[] = {{"i_exc", "140", NO_ALARM, NO_ALARM}};

// Filled by runCommands before iocInit and checked later by testCommands; entry i belongs to
// commands[i].
std::vector<std::string> printed;

void runCommands()
{
    for (const CommandCase &c : commands)
        printed.push_back(shellOutput(c.command));
}

// Pairs output and case by index, so out must hold at least n entries in the order of cases.
void testCommands(const CommandCase *cases, size_t n, const std::vector<std::string> &out)
{
    for (size_t i = 0; i < n; i++)
        testOk(out[i] == std::string(cases[i].line) + "\n", "%s: %s", cases[i].command, out[i].c_str());
}

void testBadRecords(const BadCase *cases, size_t n)
{
    // Two checks a row. A count of 0 means the fault went unreported, 2 that it was reported
    // twice; both fail. PACT left at 1 makes the base take the record for busy, so a scan or a put
    // does not process it.
    for (size_t i = 0; i < n; i++) {
        const BadCase &c = cases[i];
        size_t count = errlogCount(c.line);
        testOk(count == 1, "'%s' %u times", c.line, static_cast<unsigned>(count));
        // They never process.
        testOk(fieldIs((std::string(c.pv) + ".PACT").c_str(), 1), "%s never processes (PACT 1)", c.pv);
    }
}

// No other record's fault.
void testNoOtherFault()
{
    // Counts the log lines by the 12 characters "devZephrun: ". Lines about a link, such as
    // "devZephrun dev: ...", have a space where this prefix has its colon and are not counted.
    // With each expected line already found once, an equal total leaves no room for another.
    size_t faults = 0, want = countOf(badRecords) + (wide ? countOf(wideBadRecords) : 0);
    for (const std::string &line : errlogLines())
        if (line.compare(0, 12, "devZephrun: ") == 0)
            faults++;
    testOk(faults == want, "%u lines of record faults, want %u", static_cast<unsigned>(faults),
           static_cast<unsigned>(want));
}

// The order matters: the good state first, then a refused poll and its recovery, then a refused
// write and its recovery.
void testExceptions(ModbusSimServer &device)
{
    testShows(linkGood, countOf(linkGood));
    testOk(waitFor([] { return fieldOr("plc_packets", 0) > 0; }), "plc_packets: %g", fieldOr("plc_packets", 0));
    deviceCommand(device, "fail hr:140,1");
    testShows(pollRefused, countOf(pollRefused));
    // Above 0 rather than an exact number, since the block is polled again every 200 ms and the
    // count depends on timing.
    testOk(waitFor([] { return fieldOr("plc_remote", 0) > 0; }), "plc_remote: %g", fieldOr("plc_remote", 0));
    deviceCommand(device, "fail off");
    testShows(pollGood, countOf(pollGood));

    // A write answered so: WRITE INVALID, with the error's text where the base has AMSG.
    std::string amsg;
    // Whether the field can be read tells whether the base has AMSG; the text read here is not
    // used.
    bool hasAmsg = getString("o_exc.AMSG", amsg);
    deviceCommand(device, "fail hr:430,1");
    // The register has no preset and must still hold 0, which shows that the refused 5 was not
    // stored.
    const Leaves refused[] = {{"o_exc", "5", "hr:430", "0", WRITE_ALARM, INVALID_ALARM}};
    testLeaves(device, refused, 1);
    if (hasAmsg) {
        testOk(getString("o_exc.AMSG", amsg) && amsg == "EXCPT PDU: Slave Fail", "o_exc.AMSG '%s'", amsg.c_str());
    }
    deviceCommand(device, "fail off");
    // A value other than the refused 5, so that 6 in the register can come from this write alone.
    const Leaves good[] = {{"o_exc", "6", "hr:430", "6", NO_ALARM, NO_ALARM}};
    testLeaves(device, good, 1);
    if (hasAmsg)
        testOk(getString("o_exc.AMSG", amsg) && amsg.empty(), "o_exc.AMSG cleared: '%s'", amsg.c_str());
}

}  // namespace

MAIN(devZephrunFaultsTest)
{
    Family family;
    family.presets = {"hr:100=-2", "hr:140=140"};
    family.polls.assign(polls, polls + countOf(polls));
    family.loads = {{"devZephrunFaultsTest.db", ""}};
    if (wide)
        family.loads.push_back(Load{"devZephrunFaultsWide.db", ""});
    // The commands have to run before iocInit, after which they would be refused for coming late,
    // whatever their arguments.
    family.beforeInit = runCommands;
    return runFamily(family, [](ModbusSimServer &device) {
        testCommands(commands, countOf(commands), printed);
        // By now iocInit has run, so these commands meet the refusal that afterInit expects.
        std::vector<std::string> after;
        for (const CommandCase &c : afterInit)
            after.push_back(shellOutput(c.command));
        testCommands(afterInit, countOf(afterInit), after);
        testBadRecords(badRecords, countOf(badRecords));
        if (wide)
            testBadRecords(wideBadRecords, countOf(wideBadRecords));
        testNoOtherFault();
        // Last, because it makes the device answer with exceptions and so changes the link's
        // counters and error text.
        testExceptions(device);
    });
}
