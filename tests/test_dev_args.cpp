// The device layer's shell arguments, checked whole: numbers, times in seconds, names,
// addresses, units, serial devices and settings, each good one taken and each bad one refused with the line that says why.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "Pty.h"
#include "Zephrun.h"
#include "devZephrunArgs.h"

using zephrunDev::ArgCheck;

TEST(ArgCheck, Numbers)
{
    // 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits; the number of twenty digits
    // does not fit a 64-bit long either. The leading blank and the trailing x are there because
    // strtol alone would accept both.
    const struct {
        const char *text;
        long low, high;
        const char *fault;  // empty: taken
        long value;
    } cases[] = {
        {"502", 0, 65535, "", 502},
        {"0x1F6", 0, 65535, "", 502},
        {"-5", -10, 10, "", -5},
        {"+7", 0, 10, "", 7},
        {"010", 0, 65535, "", 10},  // decimal, never octal
        {nullptr, 0, 10, "", 0},    // missing: 0, where 0 is allowed
        {"", 0, 10, "", 0},
        {nullptr, 1, 10, "missing port (1 to 10)", 0},
        {"65536", 0, 65535, "bad port '65536' (0 to 65535)", 0},
        {"4294967297", 0, 255, "bad port '4294967297' (0 to 255)", 0},
        {"99999999999999999999", 0, 255, "bad port '99999999999999999999' (0 to 255)", 0},
        {"-1", 0, 255, "bad port '-1' (0 to 255)", 0},
        {"1x", 0, 255, "bad port '1x' (0 to 255)", 0},
        {" 1", 0, 255, "bad port ' 1' (0 to 255)", 0},
        {"0x", 0, 255, "bad port '0x' (0 to 255)", 0},
        {"1.5", 0, 255, "bad port '1.5' (0 to 255)", 0},
        {"-", 0, 255, "bad port '-' (0 to 255)", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // No row expects this value, so it shows whether a refused text left the caller's variable
        // alone.
        long value = -12345;
        ArgCheck check;
        check.number("port", c.text, c.low, c.high, value);
        EXPECT_EQ(c.fault, check.fault());
        // Where a fault is expected, value must still be -12345; otherwise it must be the number
        // read.
        EXPECT_EQ(*c.fault ? -12345 : c.value, value);
    }
}

TEST(ArgCheck, Seconds)
{
    // The limits go in as milliseconds, 10 and 3600000, but the message gives them in seconds.
    const char *range = " (0.01 to 3600 s, at most 3 decimals)";
    // Zero is taken in any spelling, and for a missing text, although it lies below the lower
    // limit. 0.009 is 9 ms and too short, 0.0125 has a fourth decimal, and 3600.001 is one
    // millisecond too long.
    const struct {
        const char *text;
        bool good;
        unsigned ms;
    } cases[] = {
        {"2", true, 2000},   {"0.25", true, 250}, {".5", true, 500},     {"1.", true, 1000},
        {"0.01", true, 10},  {"3600", true, 3600000}, {"0", true, 0},    {nullptr, true, 0},
        {"0.000", true, 0},  {"0.009", false, 0}, {"0.0125", false, 0}, {"3600.001", false, 0},
        {"1e3", false, 0},   {"-1", false, 0},    {".", false, 0},       {"0,25", false, 0},
        {"99999999999", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        unsigned ms = 777;
        ArgCheck check;
        check.seconds("time limit", c.text, 10, 3600000, ms);
        // The null text is in a good row, so it is not appended to the message here.
        EXPECT_EQ(c.good ? std::string() : std::string("bad time limit '") + c.text + "'" + range, check.fault());
        EXPECT_EQ(c.good ? c.ms : 777u, ms);
    }
}

TEST(ArgCheck, NamesAndAddresses)
{
    const char *names[] = {"plc1", "PLC-1_a.b", "@x", "3"};
    for (const char *name : names)
        EXPECT_TRUE(ArgCheck().name("link name", name).good()) << name;
    // Link texts in records are split at blanks and tabs, so a name holding one could not be
    // written there.
    const char *badNames[] = {"a b", "tab\there", "", nullptr, "nl\n"};
    for (const char *name : badNames)
        EXPECT_FALSE(ArgCheck().name("link name", name).good()) << (name ? name : "(null)");
    const char *addresses[] = {"127.0.0.1", "192.168.1.10", "1.0.0.0", "223.255.255.254", "10.0.0.255"};
    for (const char *address : addresses)
        EXPECT_TRUE(ArgCheck().address("address", address).good()) << address;
    const char *badAddresses[] = {"0.0.0.0", "0.1.2.3", "224.0.0.1", "239.1.1.1", "240.0.0.1",
                                  "255.255.255.255", "127.1", "300.1.2.3", "localhost", "1.2.3.4 ", "01.2.3.4"};
    for (const char *address : badAddresses)
        EXPECT_EQ(std::string("bad address '") + address + "' (a device's dotted IPv4 address)",
                  ArgCheck().address("address", address).fault());
    // An empty address is reported as missing, not as a bad one between empty quotes.
    EXPECT_EQ("missing address (a device's dotted IPv4 address)", ArgCheck().address("address", "").fault());
}

TEST(ArgCheck, StopsAtTheFirstRefusal)
{
    long port = 1, unit = 1;
    ArgCheck check;
    // 300 is out of range too, but after the port's refusal the unit is not looked at: the first
    // message stays and unit keeps its 1.
    check.number("port", "70000", 0, 65535, port).number("unit", "300", 0, 255, unit);
    EXPECT_EQ("bad port '70000' (0 to 65535)", check.fault());
    EXPECT_EQ(1, unit);
    // A refusal sticks to its ArgCheck, so the next chain needs a new one.
    check = ArgCheck();
    // 250 passes the range and fails the condition. The condition reads the unit that number has
    // just stored, which relies on C++17 evaluating the call on the left before the arguments of
    // require.
    check.number("unit", "250", 0, 255, unit).require(unit <= 247 || unit == 255, "unit", "250", "0 to 247 or 255");
    EXPECT_EQ("bad unit '250' (0 to 247 or 255)", check.fault());
}

// A line carries units 0 to 247; Modbus/TCP 255 too.
TEST(ArgCheck, UnitsOfEachKindOfLink)
{
    // Unit 255 tells the kinds apart, and RTU over TCP follows the rule of a line although it runs
    // on TCP. 248 is refused for either.
    const struct {
        const char *text;
        int kind;
        const char *fault;
    } cases[] = {
        {"247", ZPR_KIND_TCP, ""},
        {"255", ZPR_KIND_TCP, ""},
        {"248", ZPR_KIND_TCP, "bad unit '248' (0 to 247 or 255)"},
        {"247", ZPR_KIND_RTU, ""},
        {"0", ZPR_KIND_ASCII, ""},
        {"255", ZPR_KIND_RTU, "bad unit '255' (0 to 247)"},
        {"255", ZPR_KIND_RTU_TCP, "bad unit '255' (0 to 247)"},
        {"248", ZPR_KIND_ASCII, "bad unit '248' (0 to 247)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " kind " + std::to_string(c.kind));
        long unit = -1;
        EXPECT_EQ(c.fault, ArgCheck().unit("unit", c.text, unit, c.kind).fault());
    }
}

// A device that is missing or no terminal is refused; a terminal is taken whether or not it
// can be opened now (the link finds that out and says so when it opens the port).
TEST(ArgCheck, SerialDevicesAndTheirSettings)
{
    // A real terminal reached through a symlink, so the check has to follow the link. It lives
    // until the end of the test because the rows use its path.
    Pty line;
    char plain[] = "/tmp/zephrun-args-XXXXXX";
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    // Only the file itself is needed, as a path that exists but is no terminal.
    close(fd);
    // Each refused row has a single wrong part, so its message can only come from that part: bad
    // devices go with good settings, and bad settings with the working terminal.
    const struct {
        std::string device;
        const char *settings;
        std::string fault;
    } cases[] = {
        {line.path(), "115200:8N1", ""},
        {line.path(), "9600:7E1:ascii", ""},
        {"/dev/null", "19200:8E1", "bad device '/dev/null' (a serial device: not a terminal)"},
        {plain, "19200:8E1", std::string("bad device '") + plain + "' (a serial device: not a terminal)"},
        {"/dev/zephrun-none", "19200:8E1",
         "bad device '/dev/zephrun-none' (a serial device: No such file or directory)"},
        {"", "19200:8E1", "missing device (a serial device: none given)"},
        {line.path(), "19201:8E1", "baud '19201' is not one a serial port can be set to"},
        {line.path(), "19200:8E3", "format '8E3' is not one of 8N1 8E1 8O1 8N2 7E1 7O1 7N2"},
        {line.path(), "19200:8E1:rtu", "mode 'rtu' is not ascii (RTU is the default)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device + " " + c.settings);
        EXPECT_EQ(c.fault, ArgCheck().serialDevice("device", c.device.c_str()).serialSettings(c.settings).fault());
    }
    // Reached even after failed rows, since EXPECT_EQ does not leave the test.
    unlink(plain);
}
