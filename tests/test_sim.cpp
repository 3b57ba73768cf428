// The simulator's commands: presets, reads of its own map, and the range that fails on purpose,
// seen through a libmodbus client on loopback.
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <chrono>
#include <string>

#include "ModbusSimServer.h"

namespace {

// Gives each test server the same base options; tests that need units or presets add them to the
// returned copy.
SimOptions onLoopback()
{
    SimOptions options;
    options.address = "127.0.0.1";
    // Port 0 makes the system pick a free port, so servers alive at the same time do not collide.
    // A client has to ask server.port() for the number.
    options.port = 0;
    return options;
}

// One command line with the expected result of command() and the exact text it leaves in reply,
// which holds the answer on success and the complaint on refusal.
struct CommandCase {
    const char *line;
    bool ok;
    const char *reply;
};

// Runs the whole table against one server, so the order counts: a get reads what an earlier set
// stored. The server is never started and no client connects, which is why count shows zero for
// each function code.
TEST(SimCommands, ShouldSetGetAndRefuseWhatIsMalformed)
{
    ModbusSimServer server(onLoopback());
    ASSERT_TRUE(server.listening()) << server.error();
    // Registers hold 16 bits: -1 reads back as 65535 and -32768 as 32768, while 70000 is refused.
    // A range is refused when its end falls outside the table: hr:4607 with two values and
    // hr:4600,9 (4600 + 9 - 1) both reach 4608. The limits stop at what Modbus allows in one read,
    // 125 registers and 2000 bits, so 126 and 2001 fail. The complaint about a limit quotes the
    // rest of the line with its leading space.
    const CommandCase cases[] = {
        {"set hr:100=1,0x10,-1", true, "ok"},
        {"get hr:100,3", true, "hr:100 = 1 16 65535"},
        {"set co:7=1,0,1", true, "ok"},
        {"get co:7,3", true, "co:7 = 1 0 1"},
        {"set ir:5=-32768", true, "ok"},
        {"get ir:5", true, "ir:5 = 32768"},
        {"set di:0=1", true, "ok"},
        {"get di:0,2", true, "di:0 = 1 0"},
        {"set xx:1=2", false, "bad command 'set xx:1=2'"},
        {"set hr:1=70000", false, "bad value '70000'"},
        {"set hr:4607=1,2", false, "bad range 'hr:4607=1,2'"},
        {"get hr:4600,9", false, "bad range 'hr:4600,9'"},
        {"jump hr:1", false, "bad command 'jump hr:1'"},
        {"count", true, "requests 1:0 2:0 3:0 4:0 5:0 6:0 15:0 16:0 22:0"},
        {"count hr:1", false, "bad command 'count hr:1'"},
        {"delay 0", true, "ok"},
        {"delay -1", false, "bad delay '-1'"},
        {"delay", false, "bad delay ''"},
        {"fail hr:1 2", true, "ok"},
        {"fail hr:1,3 12", false, "bad exception code '12'"},
        {"fail hr:1 x", false, "bad exception code 'x'"},
        {"fail off", true, "ok"},
        {"limit 32", true, "ok"},
        {"limit 32 100", true, "ok"},
        {"limit 126", false, "bad limit ' 126'"},
        {"limit 3 2001", false, "bad limit ' 3 2001'"},
        {"limit", false, "bad limit ''"},
        {"limit off", true, "ok"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
    // line tells which one failed.
    for (const CommandCase &c : cases) {
        std::string reply;
        EXPECT_EQ(c.ok, server.command(c.line, reply)) << c.line;
        EXPECT_EQ(c.reply, reply) << c.line;
    }
    // The third value of the first set, -1, landed at 100 + 2.
    EXPECT_EQ(65535, server.holding(102));
}

// One unit's own commands, on a gateway of units 2 and 9.
TEST(SimCommands, ShouldSetGetFailSilenceDelayAndCountOneUnit)
{
    SimOptions options = onLoopback();
    options.units = {2, 9};
    ModbusSimServer server(options);
    ASSERT_TRUE(server.listening()) << server.error();
    // Values set in unit 9 must not show up in unit 2 or in a command without a unit, so hr:5
    // reads 7 in one and 0 in the others. Unit numbers may be decimal or hex, as 0x9 shows. A
    // number above 255 is a bad unit, whereas 4 is well formed but not among the units served.
    // Sets and gets made by command are not requests, so the count stays 0.
    const CommandCase cases[] = {
        {"unit 9 set hr:5=7,0x8001", true, "ok"},
        {"unit 9 get hr:5,2", true, "hr:5 = 7 32769"},
        {"get hr:5,2", true, "hr:5 = 0 0"},
        {"unit 2 get hr:5", true, "hr:5 = 0"},
        {"unit 0x9 set co:3=1", true, "ok"},
        {"unit 9 get co:2,3", true, "co:2 = 0 1 0"},
        {"unit 9 set hr:4607=1,2", false, "bad range 'hr:4607=1,2'"},
        {"unit 4 get hr:5", false, "unit 4 is not served"},
        {"unit x count", false, "bad unit 'x'"},
        {"unit 256 count", false, "bad unit '256'"},
        {"unit", false, "bad unit ''"},
        {"unit 9", false, "bad command 'unit 9'"},
        {"unit 9 fail 11", true, "ok"},
        {"unit 9 fail", true, "ok"},
        {"unit 9 fail 12", false, "bad exception code '12'"},
        {"unit 9 fail hr:5", false, "bad exception code 'hr:5'"},
        {"unit 9 fail off", true, "ok"},
        {"unit 9 silent", true, "ok"},
        {"unit 9 silent on", false, "bad command 'unit 9 silent on'"},
        {"unit 9 silent off", true, "ok"},
        {"unit 9 delay 250", true, "ok"},
        {"unit 9 delay 60001", false, "bad delay '60001'"},
        {"unit 9 delay 0", true, "ok"},
        {"unit 9 count", true, "unit 9 requests 0"},
        {"unit 9 count 1", false, "bad command 'unit 9 count 1'"},
        {"unit 9 lose hr:1", false, "bad command 'unit 9 lose hr:1'"},
        {"dropped", true, "dropped 0"},
        {"dropped 1", false, "bad command 'dropped 1'"},
    };
    for (const CommandCase &c : cases) {
        std::string reply;
        EXPECT_EQ(c.ok, server.command(c.line, reply)) << c.line;
        EXPECT_EQ(c.reply, reply) << c.line;
    }
    // Here holding() takes the unit first, then the address: 0x8001 was the second value from
    // hr:5, hence address 6.
    EXPECT_EQ(0x8001, server.holding(9, 6));
    EXPECT_EQ(0, server.holding(2, 6));
}

// A preset is the text of a set command without the word set, as the error text of the refused one
// shows. A malformed preset keeps the server from listening at all, so a caller has to check
// listening() before use.
TEST(SimCommands, ShouldPresetFromOptions)
{
    SimOptions options = onLoopback();
    options.presets = {"hr:10=7,8", "co:3=1"};
    ModbusSimServer server(options);
    ASSERT_TRUE(server.listening()) << server.error();
    EXPECT_EQ(7, server.holding(10));
    EXPECT_EQ(8, server.holding(11));
    EXPECT_TRUE(server.coil(3));

    options.presets = {"hr:10"};
    ModbusSimServer refused(options);
    EXPECT_FALSE(refused.listening());
    EXPECT_EQ("bad command 'set hr:10'", refused.error());
}

// A running simulator and a libmodbus client connected to it.
class SimClient : public ::testing::Test {
protected:
    // client starts as null because TearDown also runs when SetUp stops at an assertion before
    // creating it.
    SimClient() : server(onLoopback()), client(nullptr) {}
    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        server.start();
        // The port was already bound when the server was constructed, so its number can be read
        // here.
        client = modbus_new_tcp("127.0.0.1", server.port());
        ASSERT_NE(nullptr, client);
        ASSERT_EQ(0, modbus_connect(client));
    }
    void TearDown() override
    {
        if (client) {
            modbus_close(client);
            modbus_free(client);
        }
        server.stop();
    }

    ModbusSimServer server;
    modbus_t *client;
};

TEST_F(SimClient, ShouldAnswerAFailingRangeWithAnExceptionUntilOff)
{
    std::string reply;
    // Without a code the range answers exception 4, which libmodbus reports as EMBXSFAIL. It
    // covers 100 and 101 of the holding registers, for reads and writes alike.
    ASSERT_TRUE(server.command("fail hr:100,2", reply));
    uint16_t values[4];
    // Reads 98 to 100; one failing address is enough to refuse the whole request.
    EXPECT_EQ(-1, modbus_read_registers(client, 98, 3, values));  // touches 100
    EXPECT_EQ(EMBXSFAIL, errno);
    EXPECT_EQ(-1, modbus_write_register(client, 101, 1));
    EXPECT_EQ(-1, modbus_mask_write_register(client, 101, 0, 1));
    EXPECT_EQ(EMBXSFAIL, errno);
    EXPECT_EQ(2, modbus_read_registers(client, 98, 2, values));   // ends before 100
    EXPECT_EQ(1, modbus_read_input_registers(client, 100, 1, values));  // another table
    ASSERT_TRUE(server.command("fail off", reply));
    EXPECT_EQ(3, modbus_read_registers(client, 98, 3, values));
}

// A hole in the map (exception 2 on some addresses), the counts of requests by code and a slow
// device's answers, as the device layer's checks in real IOCs use them.
TEST_F(SimClient, ShouldAnswerAHoleWithTheGivenExceptionCountRequestsAndDelayAnswers)
{
    std::string reply;
    // The hole is 10 to 14. The reads below of 0 to 9 and 15 to 19 end and begin right beside it,
    // so a boundary wrong by one would show.
    ASSERT_TRUE(server.command("fail ir:10,5 2", reply));
    uint16_t values[20];
    uint8_t bits[8];
    EXPECT_EQ(-1, modbus_read_input_registers(client, 0, 20, values));
    EXPECT_EQ(EMBXILADD, errno);
    EXPECT_EQ(10, modbus_read_input_registers(client, 0, 10, values));
    EXPECT_EQ(5, modbus_read_input_registers(client, 15, 5, values));
    EXPECT_EQ(8, modbus_read_input_bits(client, 0, 8, bits));
    EXPECT_EQ(1, modbus_write_register(client, 3, 9));
    // Modbus computes (9 AND 0xFFF9) OR (0x0006 AND NOT 0xFFF9), which is 9 OR 6 = 15.
    EXPECT_EQ(1, modbus_mask_write_register(client, 3, 0xFFF9, 0x0006));  // 9 becomes 15
    ASSERT_TRUE(server.command("count", reply));
    // The three reads of input registers all count, the refused one included.
    EXPECT_EQ("requests 1:0 2:1 3:0 4:3 5:0 6:1 15:0 16:0 22:1", reply);

    // 300 ms stays under libmodbus's default response timeout of 500 ms, so the read is late but
    // does not fail.
    ASSERT_TRUE(server.command("delay 300", reply));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, modbus_read_registers(client, 3, 1, values));
    // Only a lower bound is checked, with 50 ms of slack, so a busy machine that answers even
    // later still passes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(15, values[0]);
    ASSERT_TRUE(server.command("delay 0", reply));
}

// Holes in two places at once, and a device that serves fewer values than the protocol allows.
TEST_F(SimClient, ShouldAnswerSeveralHolesAndReadsBeyondItsLimit)
{
    std::string reply;
    uint16_t values[20];
    uint8_t bits[16];
    ASSERT_TRUE(server.command("fail ir:10,5 2", reply));
    // A second hole beside the first; both stay until off.
    ASSERT_TRUE(server.command("fail ir:17 2", reply));
    // Reads 15 to 19, which succeeded with the first hole alone and now meets 17. The read of 15
    // and 16 below stops just short of it.
    EXPECT_EQ(-1, modbus_read_input_registers(client, 15, 5, values));
    EXPECT_EQ(EMBXILADD, errno);
    EXPECT_EQ(2, modbus_read_input_registers(client, 15, 2, values));
    // A device that serves 7 registers and 9 bits a request: exception 3 beyond.
    ASSERT_TRUE(server.command("limit 7 9", reply));
    // Addresses 0 to 7 lie outside both holes, so the refusal comes from the limit alone: 8
    // registers against 7.
    EXPECT_EQ(-1, modbus_read_input_registers(client, 0, 8, values));
    EXPECT_EQ(EMBXILVAL, errno);
    EXPECT_EQ(7, modbus_read_input_registers(client, 0, 7, values));
    EXPECT_EQ(-1, modbus_read_input_bits(client, 0, 10, bits));
    EXPECT_EQ(EMBXILVAL, errno);
    EXPECT_EQ(9, modbus_read_input_bits(client, 0, 9, bits));
    ASSERT_TRUE(server.command("limit off", reply));
    ASSERT_TRUE(server.command("fail off", reply));
    // Crosses both former holes and exceeds the former limit, so it succeeds only if both off
    // commands took effect.
    EXPECT_EQ(20, modbus_read_input_registers(client, 0, 20, values));
    EXPECT_EQ(12, modbus_read_input_bits(client, 0, 12, bits));
}

// A gateway's unit made silent, late or failing for a while, the other answering on.
TEST(SimGateway, ShouldSilenceDelayAndFailOneUnitWhileTheOtherAnswers)
{
    SimOptions options = onLoopback();
    options.units = {2, 9};
    ModbusSimServer server(options);
    ASSERT_TRUE(server.listening()) << server.error();
    server.start();
    std::string reply;
    ASSERT_TRUE(server.command("unit 9 set hr:7=0x2468", reply));
    modbus_t *client = modbus_new_tcp("127.0.0.1", server.port());
    ASSERT_NE(nullptr, client);
    ASSERT_EQ(0, modbus_connect(client));
    // Seconds, then microseconds: 0.4 s. Each request to the silent unit waits this long before it
    // fails.
    modbus_set_response_timeout(client, 0, 400000);
    uint16_t value = 0;
    // Clears value before reading, so a result left by an earlier call cannot pass for a new one.
    // The chosen unit stays selected on the client afterwards.
    auto read = [&](int unit) {
        modbus_set_slave(client, unit);
        value = 0;
        return modbus_read_registers(client, 7, 1, &value);
    };
    EXPECT_EQ(1, read(9));
    EXPECT_EQ(0x2468, value);

    ASSERT_TRUE(server.command("unit 9 silent", reply));
    EXPECT_EQ(-1, read(9));
    EXPECT_EQ(ETIMEDOUT, errno);
    // Goes to unit 9, the unit that the last read selected.
    EXPECT_EQ(-1, modbus_write_register(client, 8, 5));
    EXPECT_EQ(0, server.holding(9, 8));  // neither done nor answered
    EXPECT_EQ(1, read(2));
    EXPECT_EQ(0, value);
    ASSERT_TRUE(server.command("unit 9 silent off", reply));
    EXPECT_EQ(1, read(9));
    EXPECT_EQ(0x2468, value);

    // Raised to 2 s so that the 300 ms delay is well within the timeout.
    modbus_set_response_timeout(client, 2, 0);
    ASSERT_TRUE(server.command("unit 9 delay 300", reply));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, read(9));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(0x2468, value);
    ASSERT_TRUE(server.command("unit 9 delay 0", reply));

    // Without a range the code applies to the unit as a whole; exception 10 arrives as EMBXGPATH.
    ASSERT_TRUE(server.command("unit 9 fail 10", reply));
    EXPECT_EQ(-1, read(9));
    EXPECT_EQ(EMBXGPATH, errno);
    EXPECT_EQ(1, read(2));
    ASSERT_TRUE(server.command("unit 9 fail off", reply));
    EXPECT_EQ(1, read(9));
    ASSERT_TRUE(server.command("unit 9 count", reply));
    // Six reads and one write went to unit 9. The two met with silence and the one answered by an
    // exception are counted too; the reads of unit 2 are not.
    EXPECT_EQ("unit 9 requests 7", reply);
    modbus_close(client);
    modbus_free(client);
}

}  // namespace
