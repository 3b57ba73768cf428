// The device layer's shell arguments, checked whole: numbers, times in seconds, names and
// addresses, each good one taken and each bad one refused with the line that says why.
#include <gtest/gtest.h>

#include "devZephrunArgs.h"

using zephrunDev::ArgCheck;

TEST(ArgCheck, Numbers)
{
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
        long value = -12345;
        ArgCheck check;
        check.number("port", c.text, c.low, c.high, value);
        EXPECT_EQ(c.fault, check.fault());
        EXPECT_EQ(*c.fault ? -12345 : c.value, value);
    }
}

TEST(ArgCheck, Seconds)
{
    const char *range = " (0.01 to 3600 s, at most 3 decimals)";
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
        EXPECT_EQ(c.good ? std::string() : std::string("bad time limit '") + c.text + "'" + range, check.fault());
        EXPECT_EQ(c.good ? c.ms : 777u, ms);
    }
}

TEST(ArgCheck, NamesAndAddresses)
{
    const char *names[] = {"plc1", "PLC-1_a.b", "@x", "3"};
    for (const char *name : names)
        EXPECT_TRUE(ArgCheck().name("link name", name).good()) << name;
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
    EXPECT_EQ("missing address (a device's dotted IPv4 address)", ArgCheck().address("address", "").fault());
}

TEST(ArgCheck, StopsAtTheFirstRefusal)
{
    long port = 1, unit = 1;
    ArgCheck check;
    check.number("port", "70000", 0, 65535, port).number("unit", "300", 0, 255, unit);
    EXPECT_EQ("bad port '70000' (0 to 65535)", check.fault());
    EXPECT_EQ(1, unit);
    check = ArgCheck();
    check.number("unit", "250", 0, 255, unit).require(unit <= 247 || unit == 255, "unit", "250", "0 to 247 or 255");
    EXPECT_EQ("bad unit '250' (0 to 247 or 255)", check.fault());
}
