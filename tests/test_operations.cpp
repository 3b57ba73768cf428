// Every function code against a real Modbus/TCP server (libmodbus, on 127.0.0.1): values
// written read back, the largest counts, exceptions, and one link shared by threads.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "LinkProbe.h"
#include "ModbusSimServer.h"
#include "Zephrun.h"

namespace {

// Sends each request over a loopback connection to a libmodbus server and compares the results
// with the server's own register map. The fixture starts a new server and connects a new link for
// each test, so packet counts and identifiers can be checked as absolute numbers. Values set or
// read through the server object bypass the link and add nothing to its counters. An exception
// answer leaves the link up and usable, while a request that is too large takes it down until the
// next connect.
const unsigned limit = 5;  // seconds per transaction
const char *const sim = "sim";

// Holds a running server and a link connected to it. The two read helpers go through the link, so
// each use counts as one packet.
class AgainstServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimOptions options;
        // Port 0 lets the system pick a free one, which server->port() then reports.
        options.port = 0;
        server.reset(new ModbusSimServer(options));
        ASSERT_TRUE(server->listening()) << server->error();
        server->start();
        link = connectedLink(sim, static_cast<unsigned short>(server->port()));
        ASSERT_NE(nullptr, link);
    }
    void TearDown() override
    {
        // The link is released first, so the client side is closed by the time the server stops.
        ZPR_Release(link);
        server->stop();
    }
    std::vector<unsigned char> coils(uint16_t offset, uint16_t count)
    {
        // Rounds up to whole bytes: 10 coils need (10 + 7) / 8 = 2. The 0xA5 fill makes a byte
        // that the call left alone visible to the caller's comparison.
        std::vector<unsigned char> bytes((count + 7) / 8, 0xA5);
        EXPECT_EQ(0, ZPR_Function1(link, offset, count, bytes.data(), limit));
        return bytes;
    }
    std::vector<unsigned short> holding(uint16_t offset, uint16_t count)
    {
        // A failed read is reported but does not stop the test, and the 0xA5A5 fill is then what
        // the caller compares.
        std::vector<unsigned short> words(count, 0xA5A5);
        EXPECT_EQ(0, ZPR_Function3(link, offset, count, words.data(), limit));
        return words;
    }

    std::unique_ptr<ModbusSimServer> server;
    // Starts as null because gtest runs TearDown even when SetUp stops at a failed assertion.
    // ZPR_Release then gets a null link, which it answers with -1.
    ModBusTCP_Link link = nullptr;
};

// Gives consecutive values from first on, wrapping at 65536. With first equal to the offset, it is
// what the server's input registers hold, since each contains its own address.
std::vector<unsigned short> ramp(size_t n, unsigned short first)
{
    std::vector<unsigned short> words(n);
    for (size_t i = 0; i < n; i++)
        words[i] = static_cast<unsigned short>(first + i);
    return words;
}

// Discrete input i is on when i % 3 == 0.
std::vector<unsigned char> inputPattern(uint16_t offset, uint16_t count)
{
    // Bit i of the answer stands for input offset + i, lowest bit first. For offset 7 and count
    // 20, the inputs 9, 12, 15, 18, 21 and 24 are on. These are bits 2, 5, 8, 11, 14 and 17, so
    // the bytes are 0x24, 0x49 and 0x02.
    std::vector<unsigned char> bytes((count + 7) / 8, 0);
    for (unsigned i = 0; i < count; i++)
        if ((offset + i) % 3 == 0)
            bytes[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    return bytes;
}

TEST_F(AgainstServer, ValuesWrittenAreReadBack)
{
    // single coils
    EXPECT_EQ(0, ZPR_Function5(link, 10, 1, limit));
    // A nonzero value, here -1, switches the coil on just as 1 does.
    EXPECT_EQ(0, ZPR_Function5(link, 12, -1, limit));
    // Reading from coil 8 puts coil 10 at bit 2 and coil 12 at bit 4: 0x04 + 0x10 = 0x14.
    EXPECT_EQ(std::vector<unsigned char>{0x14}, coils(8, 8));
    EXPECT_EQ(0, ZPR_Function5(link, 10, 0, limit));
    EXPECT_EQ(std::vector<unsigned char>{0x10}, coils(8, 8));
    EXPECT_TRUE(server->coil(12));

    // multiple coils; the server clears the bits above the count
    const unsigned char pattern[] = {0xCD, 0xFF};
    EXPECT_EQ(0, ZPR_Function15(link, 100, 10, pattern, limit));
    // Coils 100 to 107 come from 0xCD, and 108 and 109 from the two lowest bits of 0xFF, which
    // gives 0x03. The read from 110 on shows that the other six bits were not written.
    EXPECT_EQ((std::vector<unsigned char>{0xCD, 0x03}), coils(100, 10));
    EXPECT_EQ((std::vector<unsigned char>{0x00}), coils(110, 6));

    // discrete inputs and input registers hold the server's fixed map
    std::vector<unsigned char> inputs(3, 0xA5);
    EXPECT_EQ(0, ZPR_Function2(link, 7, 20, inputs.data(), limit));
    EXPECT_EQ(inputPattern(7, 20), inputs);
    std::vector<unsigned short> inputRegs(5, 0xA5A5);
    EXPECT_EQ(0, ZPR_Function4(link, 4000, 5, inputRegs.data(), limit));
    EXPECT_EQ(ramp(5, 4000), inputRegs);

    // single and multiple registers
    EXPECT_EQ(0, ZPR_Function6(link, 1, 3, limit));
    EXPECT_EQ(std::vector<unsigned short>{3}, holding(1, 1));
    EXPECT_EQ(0, ZPR_Function6(link, 2, 0xFFFF, limit));
    EXPECT_EQ(0xFFFF, server->holding(2));
    const std::vector<unsigned short> words = {0x000A, 0x0102, 0xFFFF, 0x8000, 0};
    EXPECT_EQ(0, ZPR_Function16(link, 200, 5, words.data(), limit));
    EXPECT_EQ(words, holding(200, 5));

    // read/write: the server writes before it reads, so the same registers come back
    const std::vector<unsigned short> written = {0x1111, 0x2222, 0x3333};
    std::vector<unsigned short> read(4, 0xA5A5);
    // Reads 300 to 303 and writes 301 to 303 in one transaction. The first word returned is
    // register 300, which was never written and is still 0.
    EXPECT_EQ(0, ZPR_Function23(link, 300, 4, read.data(), 301, 3, written.data(), limit));
    EXPECT_EQ((std::vector<unsigned short>{0, 0x1111, 0x2222, 0x3333}), read);
    EXPECT_EQ(written, holding(301, 3));
    std::vector<unsigned short> again(5, 0xA5A5);
    const unsigned short elsewhere = 7;
    // Here the two ranges are apart: the words written to 200 earlier come back, while the write
    // goes to register 400.
    EXPECT_EQ(0, ZPR_Function23(link, 200, 5, again.data(), 400, 1, &elsewhere, limit));
    EXPECT_EQ(words, again);

    // the server mirrors its watchdog register into the input register of the same address
    EXPECT_EQ(0, ZPR_Function6(link, ModbusSimServer::watchdogRegister, 250, limit));
    unsigned short watchdog = 0;
    EXPECT_EQ(0, ZPR_Function4(link, ModbusSimServer::watchdogRegister, 1, &watchdog, limit));
    EXPECT_EQ(250, watchdog);

    LinkState s = linkState(link);
    EXPECT_EQ(LINK_OK, s.linkStat);
    EXPECT_EQ(0u, s.lastErr);
    EXPECT_EQ(0u, s.remoteErrCnt);
    // One packet for each of the 20 calls through the link, the six made by coils() and holding()
    // included in the count or not by the way they are called: each helper call is one
    // transaction.
    EXPECT_EQ(20u, s.nofPackets);
}

TEST_F(AgainstServer, LargestCountsTheServerServes)
{
    // 2000 bits fill 250 bytes.
    std::vector<unsigned char> bits(250, 0xA5);
    EXPECT_EQ(0, ZPR_Function2(link, 0, 2000, bits.data(), limit));
    EXPECT_EQ(inputPattern(0, 2000), bits);

    // 1968 coils fill 246 bytes, which makes a PDU of 252 bytes with the 6 bytes before the data.
    std::vector<unsigned char> on(246, 0xFF);
    EXPECT_EQ(0, ZPR_Function15(link, 0, 1968, on.data(), limit));
    std::vector<unsigned char> expected(250, 0xFF);
    // Bytes 246 to 249 stand for coils 1968 to 1999, which are read but were not written.
    for (int i = 246; i < 250; i++)
        expected[i] = 0;
    EXPECT_EQ(expected, coils(0, 2000));

    std::vector<unsigned short> inputRegs(125, 0xA5A5);
    EXPECT_EQ(0, ZPR_Function4(link, 1000, 125, inputRegs.data(), limit));
    EXPECT_EQ(ramp(125, 1000), inputRegs);

    const std::vector<unsigned short> words123 = ramp(123, 0x4000);
    EXPECT_EQ(0, ZPR_Function16(link, 0, 123, words123.data(), limit));
    EXPECT_EQ(words123, holding(0, 123));

    const std::vector<unsigned short> words121 = ramp(121, 0x7000);
    std::vector<unsigned short> read(125, 0xA5A5);
    // Writes 121 registers and reads 125 from the same start. The last four, 1121 to 1124, were
    // not written and come back as 0, hence the resize of the expected words.
    EXPECT_EQ(0, ZPR_Function23(link, 1000, 125, read.data(), 1000, 121, words121.data(), limit));
    std::vector<unsigned short> expectRead = words121;
    expectRead.resize(125, 0);
    EXPECT_EQ(expectRead, read);
    EXPECT_EQ(expectRead, holding(1000, 125));

    LinkState s = linkState(link);
    EXPECT_EQ(LINK_OK, s.linkStat);
    EXPECT_EQ(0u, s.remoteErrCnt);
}

// Mask Write Register keeps the bits of the and-mask and sets those of the or-mask elsewhere:
// (value AND andMask) OR (orMask AND NOT andMask), bits on both sides of the byte.
TEST_F(AgainstServer, MaskWriteKeepsTheBitsOfTheAndMask)
{
    struct MaskCase {
        uint16_t before, andMask, orMask, after;
    };
    // In the first row 0xA5C3 AND 0xFF8F gives 0xA583. The or-mask counts only where the and-mask
    // is 0, in bits 4 to 6, and adds 0x0020 there, which makes 0xA5A3.
    const MaskCase cases[] = {
        {0xA5C3, 0xFF8F, 0x0020, 0xA5A3},  // bits 4 to 6 become 2
        {0x0000, 0x7E7E, 0x8181, 0x8181},  // bits 0, 7, 8 and 15 set
        {0xFFFF, 0x7E7E, 0x0000, 0x7E7E},  // and cleared
        {0x1234, 0xFFFF, 0xFFFF, 0x1234},  // nothing written
        {0x1234, 0x0000, 0xBEEF, 0xBEEF},  // the whole register
    };
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.before);
        // The start value is set in the server's map directly, so the mask write is the one
        // request each row sends.
        server->setHolding(321, c.before);
        EXPECT_EQ(0, ZPR_Function22(link, 321, c.andMask, c.orMask, limit));
        EXPECT_EQ(c.after, server->holding(321));
    }
    EXPECT_EQ(5u, server->requests(22));
    LinkState s = linkState(link);
    EXPECT_EQ(LINK_OK, s.linkStat);
    EXPECT_EQ(0u, s.lastErr);
}

// A device without Mask Write Register answers exception 1 and keeps the register.
TEST(MaskWrite, ADeviceWithoutItAnswersWrongFunction)
{
    SimOptions options;
    options.port = 0;
    options.maskWrite = false;
    ModbusSimServer server(options);
    ASSERT_TRUE(server.listening()) << server.error();
    server.start();
    ModBusTCP_Link link = connectedLink(sim, static_cast<unsigned short>(server.port()));
    ASSERT_NE(nullptr, link);
    server.setHolding(5, 0xA5C3);
    Capture capture;
    // With an and-mask of 0 the register would become 0x1234 if the request were carried out, so
    // the 0xA5C3 found below shows that it was not.
    EXPECT_EQ(-1, ZPR_Function22(link, 5, 0, 0x1234, limit));
    capture.stop();
    EXPECT_EQ("ZPR_Read_Response: Remote err code 1: EXCPT PDU: Wrong Func\n", capture.out());
    EXPECT_EQ(0xA5C3, server.holding(5));
    EXPECT_EQ(1u, server.requests(22));
    LinkState s = linkState(link);
    EXPECT_EQ(LINK_OK, s.linkStat);
    // 0x0900 marks an exception answer, and its code 1 is in the low byte.
    EXPECT_EQ(0x0901u, s.lastErr);
    ZPR_Release(link);
    server.stop();
}

// What the server refuses it answers with an exception: the link stays up and serves on.
TEST_F(AgainstServer, ExceptionAnswersKeepTheLink)
{
    unsigned char bytes[256] = {};
    unsigned short words[128] = {};
    const unsigned short some[121] = {};
    struct ExceptionCase {
        const char *name;
        // The call is stored and made inside the loop, so that its output and counters can be
        // checked row by row.
        std::function<int()> call;
        unsigned lastErr;
        std::string out;
    };
    const std::string wrongAddr = "ZPR_Read_Response: Remote err code 2: EXCPT PDU: Wrong Addr\n";
    const std::string wrongData = "ZPR_Read_Response: Remote err code 3: EXCPT PDU: Wrong Data\n";
    const std::string wrongFunc = "ZPR_Read_Response: Remote err code 1: EXCPT PDU: Wrong Func\n";
    // ZPR_Function3 adds a line of its own after a failed read. The other functions in the table
    // print only the line of the exception.
    const std::string f3Read = "ZPR_Function3: Read Socket Error!\n";
    unsigned short diag = 0;
    ModBusTCP_Link l = link;
    const unsigned t = limit;
    // The address rows touch the first item outside the map, coil or input 2048 or register 4608.
    // F1 from 2040 with count 9 ends on coil 2048, and F4 from 4600 with count 9 ends on register
    // 4608. The last two rows have valid addresses but too large a count. 1976 coils make 247 data
    // bytes and a PDU of 253, the largest Modbus allows, so the request is sent and it is the
    // server that refuses it.
    const ExceptionCase cases[] = {
        {"F1 past the coils", [&] { return ZPR_Function1(l, 2040, 9, bytes, t); },
         0x0902, wrongAddr},
        {"F2 past the inputs", [&] { return ZPR_Function2(l, 2048, 1, bytes, t); },
         0x0902, wrongAddr},
        {"F3 past the registers", [&] { return ZPR_Function3(l, 4608, 1, words, t); }, 0x0902,
         wrongAddr + f3Read},
        {"F4 past the registers", [&] { return ZPR_Function4(l, 4600, 9, words, t); },
         0x0902, wrongAddr},
        {"F5 past the coils", [&] { return ZPR_Function5(l, 2048, 1, t); }, 0x0902, wrongAddr},
        {"F6 past the registers", [&] { return ZPR_Function6(l, 0xFFFF, 1, t); },
         0x0902, wrongAddr},
        {"F15 past the coils", [&] { return ZPR_Function15(l, 2047, 2, bytes, t); },
         0x0902, wrongAddr},
        {"F16 past the registers", [&] { return ZPR_Function16(l, 4607, 2, some, t); }, 0x0902,
         wrongAddr},
        {"F22 past the registers", [&] { return ZPR_Function22(l, 4608, 0, 1, t); }, 0x0902, wrongAddr},
        {"F23 reading past the registers",
         [&] { return ZPR_Function23(l, 4608, 1, words, 0, 1, some, t); }, 0x0902, wrongAddr},
        {"F8: the server has no diagnostics", [&] { return ZPR_Function8(l, 0, 0x1234, &diag, t); },
         0x0901, wrongFunc},
        {"F3 126 registers, more than the server reads",
         [&] { return ZPR_Function3(l, 0, 126, words, t); }, 0x0903, wrongData + f3Read},
        {"F15 1976 coils: sent, though the server writes at most 1968",
         [&] { return ZPR_Function15(l, 0, 1976, bytes, t); }, 0x0903, wrongData},
    };
    unsigned count = 0;
    for (const ExceptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        EXPECT_EQ(-1, c.call());
        capture.stop();
        EXPECT_EQ(c.out, capture.out());
        count++;
        LinkState s = linkState(link);
        EXPECT_EQ(LINK_OK, s.linkStat);
        EXPECT_EQ(c.lastErr, s.lastErr);
        EXPECT_EQ(count, s.remoteErrCnt);
        // A failed transaction has to give the lock back as well, or the next call on the link
        // would be stuck.
        EXPECT_TRUE(lockIsFree(link));

        unsigned short next = 0;
        EXPECT_EQ(0, ZPR_Function4(link, 77, 1, &next, limit));
        EXPECT_EQ(77, next);
        // A good transaction does not clear the recorded error. Only the packet count moves, so
        // each row adds two packets and one remote error.
        EXPECT_EQ(c.lastErr, linkState(link).lastErr);
        EXPECT_EQ(2 * count, linkState(link).nofPackets);
    }
}

// One more than fits is refused before anything is sent; it still takes an identifier.
TEST_F(AgainstServer, OneMoreThanFitsIsRefused)
{
    // These values differ from the zeros in the server's map, so a request that was sent and
    // carried out would show in register 0 or coil 0.
    const std::vector<unsigned short> words(124, 0x5555);
    const std::vector<unsigned char> bits(248, 0xFF);
    unsigned short read[1] = {0xA5A5};
    struct RefusedCase {
        const char *name;
        std::function<int()> call;
    };
    // Each row makes a PDU of 254 bytes, one above the limit of 253. 1977 coils need 248 data
    // bytes after 6 others, 124 registers also need 248 after 6, and 122 registers need 244 after
    // the 10 of function 23.
    const RefusedCase cases[] = {
        {"F15 1977 coils", [&] { return ZPR_Function15(link, 0, 1977, bits.data(), limit); }},
        {"F16 124 registers", [&] { return ZPR_Function16(link, 0, 124, words.data(), limit); }},
        {"F23 122 registers written",
         [&] { return ZPR_Function23(link, 0, 1, read, 0, 122, words.data(), limit); }},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal takes the link down, so the second and third rows need a new connection. In
        // the first row the link is still connected and this call changes nothing.
        ASSERT_EQ(0, ZPR_Connect(link, limit));
        unsigned short value = 0;
        ASSERT_EQ(0, ZPR_Function4(link, 0, 1, &value, limit));
        Capture capture;
        EXPECT_EQ(-1, c.call());
        capture.stop();
        EXPECT_EQ(disconnectLine(sim, 0x1100, "ZPRC: Send Size too Big"), capture.out());
        LinkState s = linkState(link);
        EXPECT_EQ(LINK_DOWN, s.linkStat);
        EXPECT_EQ(0x1100u, s.lastErr);
        EXPECT_EQ(2u, s.nofPackets);
        // The identifier starts again from 0 with each connection. The good read took 0 and the
        // refused request took 1, so the next one is 2.
        EXPECT_EQ(2u, link->LtID);
        EXPECT_TRUE(lockIsFree(link));
        EXPECT_EQ(0, server->holding(0));
        EXPECT_FALSE(server->coil(0));
    }
    // The refused read/write call left its output buffer alone.
    EXPECT_EQ(0xA5A5, read[0]);
}

TEST_F(AgainstServer, DebugLinesOfAReadAWriteAndAnException)
{
    unsigned short words[2] = {};
    unsigned short diag = 0;
    Capture capture;
    {
        // The debug lines are limited to this block, which ends before the capture does.
        DebugLines debug;
        EXPECT_EQ(0, ZPR_Function4(link, 10, 2, words, limit));
        EXPECT_EQ(0, ZPR_Function6(link, 5, 4242, limit));
        EXPECT_EQ(-1, ZPR_Function8(link, 0, 1, &diag, limit));
    }
    capture.stop();
    // The header's length counts the unit byte and the PDU. Two registers give 1 + 6 = 7, where
    // the 6 are function code, byte count and 4 data bytes. The echo of a single write gives 1 + 5
    // = 6, and an exception 1 + 2 = 3. Identifiers count from 0 on the new connection.
    EXPECT_EQ("Resp MBAP: TID 0, PID 0, Len 7, UNIT 1\n"
              "Res PDU SIZE F4: 6\n"
              "First data PDU F4: 10\n"
              "Resp MBAP: TID 1, PID 0, Len 6, UNIT 1\n"
              "Res PDU SIZE F6: 5\n"
              "Resp MBAP: TID 2, PID 0, Len 3, UNIT 1\n"
              "ZPR_Read_Response: Remote err code 1: EXCPT PDU: Wrong Func\n",
              capture.out());
}

// Eight threads on one link: each answer is the one for its own request.
TEST_F(AgainstServer, ThreadsSharingALinkEachGetTheirOwnAnswers)
{
    const unsigned threads = 8, perThread = 250;
    // The workers only count what goes wrong, and the main thread checks the totals once they have
    // been joined.
    std::atomic<unsigned> failed{0}, wrong{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (unsigned i = 0; i < perThread; i++) {
                // Each thread reads within its own block of 512 input registers. The offset in the
                // block is at most 499 and the count at most 8, so the last register is 506 and
                // blocks never overlap. As a register holds its own address, an answer meant for
                // another thread cannot match.
                uint16_t offset = static_cast<uint16_t>(t * 512 + (i * 7) % 500);
                uint16_t count = static_cast<uint16_t>(1 + i % 8);
                unsigned short words[8];
                if (ZPR_Function4(link, offset, count, words, limit) != 0) {
                    failed++;
                    continue;
                }
                for (unsigned k = 0; k < count; k++)
                    if (words[k] != offset + k)
                        wrong++;
            }
        });
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(0u, failed.load());
    EXPECT_EQ(0u, wrong.load());
    LinkState s = linkState(link);
    EXPECT_EQ(LINK_OK, s.linkStat);
    EXPECT_EQ(0u, s.lastErr);
    // 8 threads times 250 requests are 2000 packets. A lost update of the counter would show here.
    EXPECT_EQ(threads * perThread, s.nofPackets);
}

}  // namespace
