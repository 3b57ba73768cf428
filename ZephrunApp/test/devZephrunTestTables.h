// Tables of cases for the records of one family, on the in-process IOC of devZephrunTestFixture
// against a Modbus server in the test's own process: what a record shows, what a write leaves
// in the device, writes refused before they are sent, and writes the device answers with an
// exception. Each family's test is its tables, its database and a main; it runs on the link
// kind that it is linked with (lineKind: Modbus/TCP, RTU on a pseudo-terminal, RTU over TCP).
#ifndef INC_devZephrunTestTables_H
#define INC_devZephrunTestTables_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pty.h"

class ModbusSimServer;

namespace zephrunTest {

// A record as it should show: VAL (a number, text, or for an array its elements apart by
// spaces: numbers, or the characters up to the NUL; null: any value), then its STAT and SEVR.
// Waited for.
struct Shows {
    const char *pv;
    const char *value;
    int stat;
    int sevr;
};

// A write and what it leaves: the value put (as Shows gives it; an mbboDirect through the
// longout PV_in that its DOL reads), the device's table and first address ("hr:400",
// "co:50"), the words (or bits) it then holds from there on, and the record's alarm once the
// write has completed.
struct Leaves {
    const char *pv;
    const char *value;
    const char *target;
    const char *held;
    int stat;
    int sevr;
};

template <typename T, size_t n>
size_t countOf(const T (&)[n])
{
    return n;
}

// One test a case.
void testShows(const Shows *cases, size_t n);
// Two tests a case: the device, the alarm.
void testLeaves(ModbusSimServer &device, const Leaves *cases, size_t n);
// Writes that no type holds: two tests a case, and one that no write request went out.
void testRefused(ModbusSimServer &device, const Leaves *cases, size_t n);
// Each target answers exception 4: the write completes WRITE INVALID and the device keeps 0
// there; let through, the same write leaves its value, NO_ALARM. Four tests a case.
void testAnswered(ModbusSimServer &device, const Leaves *cases, size_t n);

// A register type read by an input of record type IN from 4 registers of its own and written by
// an output of type OUT to the same 4 registers 300 further on: the words (as presets take
// them) and the value, which the input reads exactly and the output writes back to those words.
struct Layout {
    const char *type, *in, *out, *words, *value;
};
// The presets and the records (devZephrunLayouts.db once a layout, FIRST + 4 * i on) of layouts.
void layoutPresets(const Layout *layouts, size_t n, unsigned first, std::vector<std::string> &presets);
struct Load {
    std::string file, macros;  // L=dev and these
};
void layoutLoads(const Layout *layouts, size_t n, unsigned first, std::vector<Load> &loads);
// Three tests a layout: read, written, the output's alarm.
void testLayouts(ModbusSimServer &device, const Layout *layouts, size_t n, unsigned first);

// Records processed before their block's first poll (on the link "late", a fraction of an hour
// away): no value yet, UDF INVALID, but a time stamp. Two tests a record.
void testBeforeFirstPoll(const char *const *pvs, size_t n);

// How the family's links reach the simulator. Each test program is linked with one of
// devZephrunOnTcp.cpp, devZephrunOnRtu.cpp and devZephrunOnRtuTcp.cpp, which defines lineKind:
// the same tables run on each kind, as separate programs.
enum LineKind { onTcp, onRtu, onRtuTcp };
extern const LineKind lineKind;
const char *lineKindName();
// Configures the link NAME to DEVICE on the kind of link the test is linked with, REST (UNIT
// TOUTSEC [PERIOD_MS]) after its endpoint; with SERVED false, to where nothing answers. A
// line's pseudo-terminal (tests/support/Pty.h) is kept in LINES, to be closed once the IOC has
// stopped.
using Lines = std::vector<std::unique_ptr<Pty>>;
void configureLink(ModbusSimServer &device, const std::string &name, const std::string &rest, bool served,
                   Lines &lines);

// A family's test: its device's presets, the polls of the link "dev" (none: the link plans its
// blocks), the records to load (each with L=dev), its layouts from layoutsFrom on, whether it
// has the links "late" (the device again, its one block, code 3 from 0 to 9, polled an hour
// apart) and "gone" (a port where nothing listens; on RTU a line where nothing answers), and
// what runs just before iocInit. On RTU each link is a pseudo-terminal of its own, since a
// line is one link's alone: "dev" and "late" served by the one simulator, "gone" by nothing.
struct Family {
    std::vector<std::string> presets, polls;
    std::vector<Load> loads;
    const Layout *layouts = nullptr;
    size_t layoutCount = 0;
    unsigned layoutsFrom = 0;
    bool otherLinks = false;
    std::function<void()> beforeInit;
};
// Serves the device in the test's process, starts the test IOC on it, runs the tests, stops
// both, and returns what MAIN returns; built without libmodbus, it skips, saying why.
int runFamily(const Family &family, const std::function<void(ModbusSimServer &)> &tests);
// A command to the device, as zephrun-sim takes them (set, fail, ...); false, saying why, when
// it is refused.
bool deviceCommand(ModbusSimServer &device, const std::string &line);

// Whether the base has the records of 3.16.1 on (int64in, int64out, lsi, lso).
bool newRecords();

}  // namespace zephrunTest

#endif
