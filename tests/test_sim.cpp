// The simulator's commands: presets, reads of its own map, and the range that fails on purpose,
// seen through a libmodbus client on loopback.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <chrono>
#include <string>

#include "ModbusSimServer.h"

namespace {

SimOptions onLoopback()
{
    SimOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    return options;
}

struct CommandCase {
    const char *line;
    bool ok;
    const char *reply;
};

TEST(SimCommands, ShouldSetGetAndRefuseWhatIsMalformed)
{
    ModbusSimServer server(onLoopback());
    ASSERT_TRUE(server.listening()) << server.error();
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
    for (const CommandCase &c : cases) {
        std::string reply;
        EXPECT_EQ(c.ok, server.command(c.line, reply)) << c.line;
        EXPECT_EQ(c.reply, reply) << c.line;
    }
    EXPECT_EQ(65535, server.holding(102));
}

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
    SimClient() : server(onLoopback()), client(nullptr) {}
    void SetUp() override
    {
        ASSERT_TRUE(server.listening()) << server.error();
        server.start();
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
    ASSERT_TRUE(server.command("fail hr:100,2", reply));
    uint16_t values[4];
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
    ASSERT_TRUE(server.command("fail ir:10,5 2", reply));
    uint16_t values[20];
    uint8_t bits[8];
    EXPECT_EQ(-1, modbus_read_input_registers(client, 0, 20, values));
    EXPECT_EQ(EMBXILADD, errno);
    EXPECT_EQ(10, modbus_read_input_registers(client, 0, 10, values));
    EXPECT_EQ(5, modbus_read_input_registers(client, 15, 5, values));
    EXPECT_EQ(8, modbus_read_input_bits(client, 0, 8, bits));
    EXPECT_EQ(1, modbus_write_register(client, 3, 9));
    EXPECT_EQ(1, modbus_mask_write_register(client, 3, 0xFFF9, 0x0006));  // 9 becomes 15
    ASSERT_TRUE(server.command("count", reply));
    EXPECT_EQ("requests 1:0 2:1 3:0 4:3 5:0 6:1 15:0 16:0 22:1", reply);

    ASSERT_TRUE(server.command("delay 300", reply));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, modbus_read_registers(client, 3, 1, values));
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
    EXPECT_EQ(-1, modbus_read_input_registers(client, 15, 5, values));
    EXPECT_EQ(EMBXILADD, errno);
    EXPECT_EQ(2, modbus_read_input_registers(client, 15, 2, values));
    // A device that serves 7 registers and 9 bits a request: exception 3 beyond.
    ASSERT_TRUE(server.command("limit 7 9", reply));
    EXPECT_EQ(-1, modbus_read_input_registers(client, 0, 8, values));
    EXPECT_EQ(EMBXILVAL, errno);
    EXPECT_EQ(7, modbus_read_input_registers(client, 0, 7, values));
    EXPECT_EQ(-1, modbus_read_input_bits(client, 0, 10, bits));
    EXPECT_EQ(EMBXILVAL, errno);
    EXPECT_EQ(9, modbus_read_input_bits(client, 0, 9, bits));
    ASSERT_TRUE(server.command("limit off", reply));
    ASSERT_TRUE(server.command("fail off", reply));
    EXPECT_EQ(20, modbus_read_input_registers(client, 0, 20, values));
    EXPECT_EQ(12, modbus_read_input_bits(client, 0, 12, bits));
}

}  // namespace
