// Text in stringin, stringout, lsi, lso, waveform and aao records, each a table of cases, in the
// test IOC against a Modbus/TCP server in the same process: read up to the first NUL, from as
// many registers as given or as the record holds, in swapped bytes too; too long for the record,
// refused; written padded with NULs, whole from a character array, the default count when the
// registers at iocInit held text too long for the record; too long to send, refused; and writes
// that the device answers with an exception.
#include "alarm.h"
#include "devZephrunTestFixture.h"
#include "devZephrunTestTables.h"
#include "epicsUnitTest.h"
#include "testMain.h"


using namespace zephrunTest;

namespace {

std::string repeated(const char *word, int n)
{
    std::string text;
    for (int i = 0; i < n; i++)
        text += std::string(i ? "," : "") + word;
    return text;
}

// Text of 8 characters, of 3 in swapped bytes, "Hi" and of 40; 19 characters and the NUL in 10
// registers; registers around the texts of the default count (stringout: 20 registers; lso of
// SIZV 20: 10), whose value at iocInit is too long for the record.
std::vector<std::string> presets()
{
    return {
        "hr:680=0x4142,0x4344,0x4546,0x4748,0x4241,0x0043,0x4869,0",
        "hr:688=0x4142,0x4344,0x4546,0x4748,0x494A,0x4B4C,0x4D4E,0x4F50,0x5152,0x5300,0x5A5A",
        "hr:700=" + repeated("0x4141", 20),
        "hr:1000=" + repeated("0x5A5A", 21),
        "hr:1030=" + repeated("0x5A5A", 11),
    };
}

const char *const polls[] = {"3 680 40 200"};

const Shows reads[] = {
    {"v_si8", "ABCDEFGH", NO_ALARM, NO_ALARM},
    {"v_si4", "ABCD", NO_ALARM, NO_ALARM},
    {"v_sibs", "ABC", NO_ALARM, NO_ALARM},
    {"v_sinul", "Hi", NO_ALARM, NO_ALARM},
    {"v_si40", nullptr, HW_LIMIT_ALARM, INVALID_ALARM},
    {"v_wfs", "ABCDEFGHBA", NO_ALARM, NO_ALARM},
};

const Shows newReads[] = {
    {"v_lsi", "ABCDEFGH", NO_ALARM, NO_ALARM},
    {"v_lsidflt", "ABCDEFGHIJKLMNOPQRS", NO_ALARM, NO_ALARM},
};

const Leaves writes[] = {
    {"v_so", "ABCDEFGH", "hr:760", "16706 17220 17734 18248", NO_ALARM, NO_ALARM},
    {"v_so", "ABC", "hr:760", "16706 17152 0 0", NO_ALARM, NO_ALARM},
    {"v_sodflt", "A", "hr:1000", "16640 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 23130", NO_ALARM, NO_ALARM},
    {"v_sobs", "ABC", "hr:766", "16961 67", NO_ALARM, NO_ALARM},
    {"v_aaos", "Hey", "hr:770", "18533 30976 0", NO_ALARM, NO_ALARM},
};

const Leaves newWrites[] = {
    {"v_lso", "ABCDEF", "hr:776", "16706 17220 17734", NO_ALARM, NO_ALARM},
    {"v_lsodflt", "A", "hr:1030", "16640 0 0 0 0 0 0 0 0 0 23130", NO_ALARM, NO_ALARM},
};

const Leaves beyond[] = {
    {"v_so", "ABCDEFGHI", "hr:760", "16706 17152 0 0", HW_LIMIT_ALARM, INVALID_ALARM},
    {"v_sobs", "ABCDE", "hr:766", "16961 67", HW_LIMIT_ALARM, INVALID_ALARM},
};

const Leaves newBeyond[] = {{"v_lso", "ABCDEFG", "hr:776", "16706 17220 17734", HW_LIMIT_ALARM, INVALID_ALARM}};

// An empty text: every register NUL.
const Leaves empty[] = {{"v_so", "", "hr:760", "0 0 0 0", NO_ALARM, NO_ALARM}};

const Leaves answered[] = {{"f_so", "Hi", "hr:1305", "18537 0", NO_ALARM, NO_ALARM}};
const Leaves newAnswered[] = {{"f_lso", "Ok", "hr:1314", "20331 0", NO_ALARM, NO_ALARM}};

}  // namespace

MAIN(devZephrunTextTest)
{
    Family family;
    family.presets = presets();
    family.polls.assign(polls, polls + countOf(polls));
    family.loads = {{"devZephrunTextTest.db", ""}};
    if (newRecords())
        family.loads.push_back(Load{"devZephrunTextFrom3161.db", ""});
    return runFamily(family, [](ModbusSimServer &device) {
        testShows(reads, countOf(reads));
        testLeaves(device, writes, countOf(writes));
        testRefused(device, beyond, countOf(beyond));
        testLeaves(device, empty, countOf(empty));
        testAnswered(device, answered, countOf(answered));
        if (newRecords()) {
            testShows(newReads, countOf(newReads));
            testLeaves(device, newWrites, countOf(newWrites));
            testRefused(device, newBeyond, countOf(newBeyond));
            testAnswered(device, newAnswered, countOf(newAnswered));
        }
    });
}
