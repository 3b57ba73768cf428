// The transaction and the response tests of every operation, against a scripted device:
// framing faults, partial and late answers, exact wire images and identifiers.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "FakeDevice.h"
#include "LinkProbe.h"
#include "Zephrun.h"
#include "iocsh.h"

namespace {

const unsigned limit = 2;  // seconds per transaction
// Buffers are filled with this pattern before a call, so a test can tell a buffer the library left
// alone from one it wrote to. The word is the byte pattern twice.
const unsigned untouchedByte = 0xA5, untouchedWord = 0xA5A5;
const char *const fake = "fake";

// What an operation returned and what its caller's buffer holds afterwards.
struct Outcome {
    int rc;
    // Bytes and words are both widened to unsigned, so one comparison serves every operation. It
    // stays empty for operations that have no buffer to fill.
    std::vector<unsigned> data;
};
using Call = std::function<Outcome(ModBusTCP_Link, unsigned toutsec)>;

// Returns a call to be run later. Offset and count are captured by value, so a table row can hold
// the call after this function has returned, and the link and time limit are supplied when the row
// runs.
Call f1(uint16_t offset, uint16_t count)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        // One byte per eight coils, rounded up: 9 coils give (9 + 7) / 8 = 2 bytes. The buffer has
        // no spare byte, so its contents are compared in full.
        std::vector<unsigned char> b((count + 7) / 8, untouchedByte);
        int rc = ZPR_Function1(l, offset, count, b.data(), t);
        return Outcome{rc, std::vector<unsigned>(b.begin(), b.end())};
    };
}

Call f2(uint16_t offset, uint16_t count)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        // The sum is made in int, so a large count does not wrap at 16 bits. 2041 inputs give 2048
        // / 8 = 256 bytes, one more than a one-byte count in an answer can announce.
        std::vector<unsigned char> b((count + 7) / 8, untouchedByte);
        int rc = ZPR_Function2(l, offset, count, b.data(), t);
        return Outcome{rc, std::vector<unsigned>(b.begin(), b.end())};
    };
}

// Shared body of f3 and f4, which differ just in the library function called. Code 3 selects
// ZPR_Function3 and any other value selects ZPR_Function4, so a new caller must pass 3 or 4.
Call wordRead(int code, uint16_t offset, uint16_t count)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        std::vector<unsigned short> w(count, untouchedWord);
        int rc = code == 3 ? ZPR_Function3(l, offset, count, w.data(), t)
                           : ZPR_Function4(l, offset, count, w.data(), t);
        return Outcome{rc, std::vector<unsigned>(w.begin(), w.end())};
    };
}

Call f3(uint16_t offset, uint16_t count) { return wordRead(3, offset, count); }
Call f4(uint16_t offset, uint16_t count) { return wordRead(4, offset, count); }

// The state is an int, as the wire tests pass 2, -1 and 256 to show that every one of these
// nonzero values switches the coil on.
Call f5(uint16_t offset, int state)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        return Outcome{ZPR_Function5(l, offset, state, t), {}};
    };
}

Call f6(uint16_t offset, uint16_t value)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        return Outcome{ZPR_Function6(l, offset, value, t), {}};
    };
}

Call f22(uint16_t offset, uint16_t andMask, uint16_t orMask)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        return Outcome{ZPR_Function22(l, offset, andMask, orMask, t), {}};
    };
}

// Sends one data word and reports the word that came back. The result starts as the untouched
// pattern, so a refused answer shows up as 0xA5A5 in the outcome.
Call f8(uint16_t sub, uint16_t word)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        unsigned short got = untouchedWord;
        int rc = ZPR_Function8(l, sub, word, &got, t);
        return Outcome{rc, {got}};
    };
}

// The coil bytes are given as hex text, packed as they go on the wire. The text is captured by
// value, so the row keeps its own copy.
Call f15(uint16_t offset, uint16_t count, std::string hexCoils)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        // A named string rather than a temporary, because the pointer passed on the next line must
        // stay valid until the library call returns.
        std::string coils = hexBytes(hexCoils);
        return Outcome{ZPR_Function15(l, offset, count,
                                      reinterpret_cast<const unsigned char *>(coils.data()), t),
                       {}};
    };
}

Call f16(uint16_t offset, std::vector<unsigned short> words)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        // The count sent is the length of the vector, so a row cannot announce a number of
        // registers that differs from the data it supplies.
        return Outcome{ZPR_Function16(l, offset, static_cast<unsigned short>(words.size()),
                                      words.data(), t),
                       {}};
    };
}

// The read buffer always has one word more than asked for, to show it is left alone.
Call f23(uint16_t rOffset, uint16_t rCount, uint16_t wOffset, std::vector<unsigned short> words)
{
    return [=](ModBusTCP_Link l, unsigned t) {
        // The sum is unsigned, so a count of 0 still gives one guard word and the largest 16-bit
        // count does not wrap to an empty buffer.
        std::vector<unsigned short> r(rCount + 1u, untouchedWord);
        int rc = ZPR_Function23(l, rOffset, rCount, r.data(), wOffset,
                                static_cast<unsigned short>(words.size()), words.data(), t);
        return Outcome{rc, std::vector<unsigned>(r.begin(), r.end())};
    };
}

// The expected buffer of a call that must not write to it. With another value it also describes a
// buffer filled evenly, such as 255 bytes of 0x5A.
std::vector<unsigned> untouched(size_t n, unsigned value = untouchedWord)
{
    return std::vector<unsigned>(n, value);
}

// The line expected when the library closes the link after a fault. It is built with the name held
// in fake, so it fits links connected under that name and no others.
std::string closed(unsigned code, const char *text)
{
    return disconnectLine(fake, code, text);
}

// The line expected for an exception answer. Unlike closed(), it goes with a link that stays
// connected, and the code is printed in decimal.
std::string remote(int code, const char *text)
{
    return "ZPR_Read_Response: Remote err code " + std::to_string(code) + ": " + text + "\n";
}

// The length is given explicitly, so zero bytes count like others. A string literal with embedded
// zeros would end at the first one when converted.
std::string repeatByte(size_t n, char byte)
{
    return std::string(n, byte);
}

// ---------------------------------------------------------------------------------------
// One transaction per row: the device's answer, and what the library makes of it.

struct ResponseCase {
    const char *name;
    Call call;
    Reply reply;
    int rc;
    // For an exception answer the low byte holds the device's exception code: code 2 gives 0x0902
    // and code 255 gives 0x09FF. The other faults in these tables have a low byte of 0.
    unsigned lastErr;
    int linkStat;
    // Counts exception answers. A fault that closes the link leaves it at 0.
    unsigned remoteErrCnt;
    std::string out;             // all that is printed
    std::vector<unsigned> data;  // the caller's buffer afterwards
};

// A link that stays connected must carry the next transaction at once, with the stream
// aligned on the next answer.
void expectNextAnswered(FakeDevice &device, ModBusTCP_Link link, unsigned lastErr)
{
    // A PDU with function code 4, a byte count of 2 and the register 0x002A, which is 42. Bytes
    // left over from the previous answer would be read in front of it and make this read fail.
    device.script(answer("04 02 00 2A"));
    Outcome next = f4(0, 1)(link, limit);
    EXPECT_EQ(0, next.rc);
    EXPECT_EQ(std::vector<unsigned>{42}, next.data);
    LinkState after = linkState(link);
    EXPECT_EQ(LINK_OK, after.linkStat);
    EXPECT_EQ(lastErr, after.lastErr) << "a success leaves the last error as it was";
    // Two on a link that is fresh for each row: the row's own transaction and this one.
    EXPECT_EQ(2u, after.nofPackets);
}

// Runs each row on a new link against one device. Identifiers and counters therefore start at 0 in
// every row, and rows do not depend on their order.
void runResponseCases(const std::vector<ResponseCase> &cases, bool debug = false)
{
    FakeDevice device;
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the previous row left in the device, such as an answer that was scripted but
        // not used up.
        device.reset();
        ModBusTCP_Link link = connectedLink(fake, device.port());
        ASSERT_NE(nullptr, link);
        device.script(c.reply);
        // Starts after the link is connected, so that the row's expected text covers the
        // transaction alone.
        Capture capture;
        if (debug)
            ZPR_DRV_DEBUG = 1;
        Outcome got = c.call(link, limit);
        // Switched off straight after the call, before any check can leave the function, so the
        // follow-up read and later tests print no debug lines.
        ZPR_DRV_DEBUG = 0;
        capture.stop();
        EXPECT_EQ(c.rc, got.rc);
        // Compared on failures too: an answer that is refused must leave the caller's buffer
        // exactly as it was.
        EXPECT_EQ(c.data, got.data);
        EXPECT_EQ(c.out, capture.out());
        LinkState s = linkState(link);
        EXPECT_EQ(c.lastErr, s.lastErr) << std::hex << s.lastErr;
        EXPECT_EQ(c.linkStat, s.linkStat);
        EXPECT_EQ(c.remoteErrCnt, s.remoteErrCnt);
        // A transaction counts once whether its answer is accepted, refused or missing altogether.
        EXPECT_EQ(1u, s.nofPackets);
        // Checked in every row because each fault leaves the transaction at a different point, and
        // a lock still held there would block the next call on the link.
        EXPECT_TRUE(lockIsFree(link));
        // A link that a fault has closed cannot carry another request, so the follow-up is limited
        // to accepted answers and exceptions.
        if (c.linkStat == LINK_OK)
            expectNextAnswered(device, link, c.lastErr);
        ZPR_Release(link);
    }
}

// The PDU is 2 + 65532 = 65534 bytes. With the unit byte the header's length field reads 65535,
// the largest value 16 bits can hold.
const std::string bigException = "\x84\x03" + repeatByte(65532, '\xEE');
// The byte count of 4 is right for two registers, but the PDU should then be 6 bytes long, so the
// size is what gets it refused.
const std::string bigAnswer = "\x04\x04" + repeatByte(65532, '\x00');

// Several rows carry more than one fault, and the error they expect shows which test ran first:
// identifier, then protocol, then length, then unit, then function code. Changing that order in
// the library makes these rows fail. Faults close the link; exception answers keep it open.
TEST(Transaction, TestsEachResponseInOrder)
{
    const Call read2 = f4(16, 2);
    // Byte count 4 and the registers 1 and 2, which makes a PDU of 6 bytes and a frame of 13 with
    // its 7-byte header.
    const char *good = "04 04 00 01 00 02";
    const auto none = untouched(2);
    // The cuts are counted over the whole frame. After 5 bytes the 7-byte header is incomplete,
    // which gives 0x0500; after 9 the header is there but just 2 of the 6 PDU bytes are, which
    // gives 0x0800. The exception rows with surplus bytes end with a follow-up read, and that read
    // would fail if the surplus stayed in the stream.
    runResponseCases({
        {"accepted", read2, answer(good), 0, 0, LINK_OK, 0, "", {1, 2}},
        {"wrong tID and pID 1: the identifier is tested first", read2,
         answer(good).tid(1).protocol(1), -1, 0x0E00, LINK_DOWN, 0,
         closed(0x0E00, "ZPRC: Wrong RES TID"), none},
        {"tID of an earlier request", read2, answer(good).tid(-1), -1, 0x0E00, LINK_DOWN, 0,
         closed(0x0E00, "ZPRC: Wrong RES TID"), none},
        {"right tID, pID 1 and len 1: the protocol is tested next", read2,
         answer(good).protocol(1).length(1), -1, 0x1200, LINK_DOWN, 0,
         closed(0x1200, "ZPRC: Illegal PID"), none},
        {"len 1 and a wrong unit: the length is tested before the unit", read2,
         answer(good).length(1).unitId(9), -1, 0x0600, LINK_DOWN, 0,
         closed(0x0600, "ZPRC: MBAP_HDR Len Error"), none},
        {"len 0", read2, answer(good).length(0), -1, 0x0600, LINK_DOWN, 0,
         closed(0x0600, "ZPRC: MBAP_HDR Len Error"), none},
        {"wrong unit", read2, answer(good).unitId(2), -1, 0x1300, LINK_DOWN, 0,
         closed(0x1300, "ZPRC: Wrong RES UNIT"), none},
        {"header cut short by a close", read2, answer(good).cutAfter(5), -1, 0x0500, LINK_DOWN,
         0, closed(0x0500, "ZPRC: Read MBAP_HDR Error"), none},
        {"no answer", read2, silence(), -1, 0x0500, LINK_DOWN, 0,
         closed(0x0500, "ZPRC: Read MBAP_HDR Error"), none},
        {"closed instead of an answer", read2, closeConnection(), -1, 0x0500, LINK_DOWN, 0,
         closed(0x0500, "ZPRC: Read MBAP_HDR Error"), none},
        {"PDU cut short by a close", read2, answer(good).cutAfter(9), -1, 0x0800, LINK_DOWN, 0,
         closed(0x0800, "ZPRC: Read RESPDU Error"), none},
        {"exception of another function code is a wrong function code", read2, answer("83 02"),
         -1, 0x0C00, LINK_DOWN, 0, closed(0x0C00, "ZPRC: Wrong RES fcode"), none},
        {"answer of another function code", read2, answer("03 04 00 01 00 02"), -1, 0x0C00,
         LINK_DOWN, 0, closed(0x0C00, "ZPRC: Wrong RES fcode"), none},
        {"exception: illegal data address", read2, answer("84 02"), -1, 0x0902, LINK_OK, 1,
         remote(2, "EXCPT PDU: Wrong Addr"), none},
        {"exception code 0", read2, answer("84 00"), -1, 0x0900, LINK_OK, 1,
         remote(0, "EXCPT PDU: No Error"), none},
        {"exception code 11", read2, answer("84 0B"), -1, 0x090B, LINK_OK, 1,
         remote(11, "EXCPT PDU: GTW TGT FAIL"), none},
        {"exception code 12 has no text", read2, answer("84 0C"), -1, 0x090C, LINK_OK, 1,
         remote(12, "EXCPT PDU: Unknown"), none},
        {"exception code 255", read2, answer("84 FF"), -1, 0x09FF, LINK_OK, 1,
         remote(255, "EXCPT PDU: Unknown"), none},
        {"exception of 4 bytes is read whole", read2, answer("84 06 EE EE"), -1, 0x0906,
         LINK_OK, 1, remote(6, "EXCPT PDU: Slave Busy"), none},
        {"exception with len 65535 is read whole", read2, rawAnswer(bigException), -1, 0x0903,
         LINK_OK, 1, remote(3, "EXCPT PDU: Wrong Data"), none},
        {"exception PDU of one byte", read2, answer("84"), -1, 0x0900, LINK_OK, 1,
         "ZPR_Read_Response: Remote err code missing from a 1-byte exception PDU\n", none},
        {"len 2: the function code alone goes to the operation's tests", read2, answer("04"), -1,
         0x0D00, LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), none},
        {"len 65535: a 65534-byte PDU is read and tested", read2, rawAnswer(bigAnswer), -1,
         0x0D00, LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), none},
    });
}

// The cuts at 3, 7 and 10 split the 13-byte frame inside the header, between header and PDU, and
// inside the PDU. Twelve cuts send each byte alone. The pauses add up to 450 ms and 240 ms, well
// inside the two seconds.
TEST(Transaction, AnswerInPiecesWithinTheLimitIsTaken)
{
    runResponseCases({
        {"header and PDU in four pieces", f4(16, 2),
         answer("04 04 00 01 00 02").pieces({3, 7, 10}, 150), 0, 0, LINK_OK, 0, "", {1, 2}},
        {"one byte at a time", f4(16, 2),
         answer("04 04 00 01 00 02").pieces({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 20), 0, 0,
         LINK_OK, 0, "", {1, 2}},
    });
}

// The header comes after 1.0 s and the PDU 1.7 s later, 2.7 s in all against a limit of 2 s. If
// each read had a fresh limit, the answer would be accepted. The error is that of the PDU read, as
// the header arrived in time.
TEST(Transaction, HeaderAndPduReadsDrawOnOneBudget)
{
    // Each read alone waits less than the limit; together they wait longer.
    runResponseCases({
        {"PDU after the limit", f4(16, 2),
         answer("04 04 00 01 00 02").after(1000).pieces({7}, 1700), -1, 0x0800, LINK_DOWN, 0,
         closed(0x0800, "ZPRC: Read RESPDU Error"), untouched(2)},
    });
}

TEST(Transaction, ZeroSecondsOnlyTakesAnAnswerAlreadyWaiting)
{
    FakeDevice device;
    ModBusTCP_Link link = connectedLink(fake, device.port());
    // The answer is 300 ms away when the call looks for it, so a limit of zero seconds must fail
    // on the header instead of waiting.
    device.script(answer("04 02 00 2A").after(300));
    Capture capture;
    Outcome got = f4(0, 1)(link, 0);
    capture.stop();
    EXPECT_EQ(-1, got.rc);
    EXPECT_EQ(closed(0x0500, "ZPRC: Read MBAP_HDR Error"), capture.out());
    EXPECT_EQ(LINK_DOWN, linkState(link).linkStat);
    ZPR_Release(link);
}

TEST(Transaction, LateAnswerIsNeverTakenForALaterRequest)
{
    FakeDevice device;
    ModBusTCP_Link link = connectedLink(fake, device.port());

    // Late on its own connection: the wait ends, the link closes, and the answer is lost with
    // the old connection. The next connection's request gets its own answer.
    device.script(answer("04 02 0B AD").after(2500));
    // The two answers carry different registers, 0x0BAD and 0x002A, so the value read shows which
    // of them the second request was given.
    device.script(answer("04 02 00 2A"));
    Capture closedConnection;
    // The limit of 1 s ends before the answer at 2.5 s. That closes the link, which is why the
    // next step has to connect again.
    EXPECT_EQ(-1, f4(0, 1)(link, 1).rc);
    ASSERT_EQ(0, ZPR_Connect(link, 5));
    // Ten seconds outlast the 2.5 s delay of the first answer, so a device still occupied with it
    // does not make this call time out.
    Outcome second = f4(0, 1)(link, 10);
    closedConnection.stop();
    EXPECT_EQ(0, second.rc);
    EXPECT_EQ(std::vector<unsigned>{42}, second.data);
    EXPECT_EQ(closed(0x0500, "ZPRC: Read MBAP_HDR Error"), closedConnection.out());

    // Late on a connection that stays up: a device that repeats an exception answer. The
    // copy carries the identifier of the request before, so the next request refuses it.
    device.script(answer("84 06").twice());
    // Scripted for the second request, but the repeated exception is ahead of it in the stream and
    // is what that request reads.
    device.script(answer("04 02 00 2A"));
    Capture sameConnection;
    Outcome exception = f4(0, 1)(link, limit);
    // The exception kept the link open, so this request goes out on the same connection and finds
    // the leftover copy, whose identifier is one behind its own.
    Outcome stale = f4(0, 1)(link, limit);
    sameConnection.stop();
    EXPECT_EQ(-1, exception.rc);
    EXPECT_EQ(-1, stale.rc);
    EXPECT_EQ(untouched(1), stale.data);
    // Both messages in the order of the calls: the exception is reported and the link stays up,
    // then the copy is refused and the link closes.
    EXPECT_EQ(remote(6, "EXCPT PDU: Slave Busy") + closed(0x0E00, "ZPRC: Wrong RES TID"),
              sameConnection.out());
    LinkState s = linkState(link);
    EXPECT_EQ(LINK_DOWN, s.linkStat);
    EXPECT_EQ(0x0E00u, s.lastErr);
    ZPR_Release(link);
}

// ---------------------------------------------------------------------------------------
// The response tests of each operation.

TEST(Operations, TestTheirResponses)
{
    // 2040 inputs fill 2040 / 8 = 255 bytes, the most a one-byte count can announce, hence the
    // 0xFF after the function code.
    const std::string bits2040 = "\x02\xFF" + repeatByte(255, '\x5A');
    // 127 registers take 254 bytes, 0xFE, the largest even number that fits the byte count.
    const std::string words127 = "\x17\xFE" + repeatByte(254, '\x01');
    // Six registers with the values 1 to 6, as text. Each byte takes three characters, so
    // substr(3) in a row below drops the first byte and leaves 11.
    const std::string six = "00 01 00 02 00 03 00 04 00 05 00 06";
    // The rows for 128 words and 2041 inputs need 256 bytes, whose low 8 bits are 0. An answer
    // announcing 0 bytes must still be refused, so the expected size may not be cut to one byte.
    // In the code 8 row with both a wrong size and a wrong sub-function, the size error wins.
    // Function 3 adds a line of its own after a failed read, which the other operations do not.
    runResponseCases({
        // codes 1 and 2: bytes copied unchanged, the bits above the count included
        {"F1 one coil", f1(0, 1), answer("01 01 FF"), 0, 0, LINK_OK, 0, "", {0xFF}},
        {"F1 9 coils in 2 bytes", f1(0, 9), answer("01 02 34 FE"), 0, 0, LINK_OK, 0, "",
         {0x34, 0xFE}},
        {"F1 9 coils in 1 byte", f1(0, 9), answer("01 01 34"), -1, 0x0D00, LINK_DOWN, 0,
         closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(2, untouchedByte)},
        {"F1 17 coils in 2 bytes", f1(0, 17), answer("01 02 34 FE"), -1, 0x0D00, LINK_DOWN, 0,
         closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(3, untouchedByte)},
        {"F2 2040 inputs in 255 bytes", f2(0, 2040), rawAnswer(bits2040), 0, 0, LINK_OK, 0, "",
         untouched(255, 0x5A)},
        {"F2 2041 inputs cannot be answered", f2(0, 2041), answer("02 00"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(256, untouchedByte)},
        {"F2 one byte more than announced", f2(0, 8), answer("02 01 AA BB"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(1, untouchedByte)},
        // codes 3 and 4: big-endian words to host order
        {"F3 two words", f3(0, 2), answer("03 04 12 34 AB CD"), 0, 0, LINK_OK, 0, "",
         {0x1234, 0xABCD}},
        {"F3 one byte more than announced", f3(0, 2), answer("03 04 12 34 AB CD EF"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(2)},
        {"F3 one byte less than announced", f3(0, 2), answer("03 04 12 34 AB"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(2)},
        {"F3 byte count not twice the words", f3(0, 2), answer("03 03 12 34 AB"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(2)},
        {"F3 128 words: the byte count does not wrap", f3(0, 128), answer("03 00"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(128)},
        {"F3 exception", f3(0, 2), answer("83 02"), -1, 0x0902, LINK_OK, 1,
         remote(2, "EXCPT PDU: Wrong Addr") + "ZPR_Function3: Read Socket Error!\n", untouched(2)},
        {"F3 framing failure", f3(0, 2), answer("03 04 12 34 AB CD").tid(1), -1, 0x0E00,
         LINK_DOWN, 0,
         closed(0x0E00, "ZPRC: Wrong RES TID") + "ZPR_Function3: Read Socket Error!\n",
         untouched(2)},
        {"F4 one word", f4(7, 1), answer("04 02 FF FE"), 0, 0, LINK_OK, 0, "", {0xFFFE}},
        // codes 5 and 6: the exact echo
        {"F5 echo", f5(0xAC, 1), answer("05 00 AC FF 00"), 0, 0, LINK_OK, 0, "", {}},
        {"F5 echo with the coil off", f5(0xAC, 1), answer("05 00 AC 00 00"), -1, 0x1000,
         LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F5 echo of 4 bytes", f5(0xAC, 1), answer("05 00 AC FF"), -1, 0x1000, LINK_DOWN, 0,
         closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F5 echo of 6 bytes", f5(0xAC, 1), answer("05 00 AC FF 00 00"), -1, 0x1000, LINK_DOWN, 0,
         closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F6 echo", f6(1, 3), answer("06 00 01 00 03"), 0, 0, LINK_OK, 0, "", {}},
        {"F6 echo of another address", f6(1, 3), answer("06 00 02 00 03"), -1, 0x1000, LINK_DOWN,
         0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F6 echo of another value", f6(1, 3), answer("06 00 01 00 04"), -1, 0x1000, LINK_DOWN, 0,
         closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F6 exception", f6(1, 3), answer("86 02"), -1, 0x0902, LINK_OK, 1,
         remote(2, "EXCPT PDU: Wrong Addr"), {}},
        // code 8: size, then sub-function; the data word is not compared
        {"F8 answer", f8(0, 0x1234), answer("08 00 00 12 34"), 0, 0, LINK_OK, 0, "", {0x1234}},
        {"F8 answer with another word", f8(0, 0x1234), answer("08 00 00 56 78"), 0, 0, LINK_OK, 0,
         "", {0x5678}},
        {"F8 another sub-function", f8(0, 0x1234), answer("08 00 01 12 34"), -1, 0x1500,
         LINK_DOWN, 0, closed(0x1500, "ZPRC: Wrong RES SFUNC"), {untouchedWord}},
        {"F8 answer of 4 bytes", f8(0, 0x1234), answer("08 00 00 12"), -1, 0x1600, LINK_DOWN, 0,
         closed(0x1600, "ZPRC: Diag RES Size Error"), {untouchedWord}},
        {"F8 answer of 6 bytes with another sub-function", f8(0, 0x1234),
         answer("08 00 01 12 34 00"), -1, 0x1600, LINK_DOWN, 0,
         closed(0x1600, "ZPRC: Diag RES Size Error"), {untouchedWord}},
        // codes 15 and 16: function code, address and count come back
        {"F15 echo", f15(19, 10, "CD 01"), answer("0F 00 13 00 0A"), 0, 0, LINK_OK, 0, "", {}},
        {"F15 echo of another count", f15(19, 10, "CD 01"), answer("0F 00 13 00 0B"), -1, 0x1000,
         LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F15 echo of 6 bytes", f15(19, 10, "CD 01"), answer("0F 00 13 00 0A 02"), -1, 0x1000,
         LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F16 echo", f16(1, {0x000A, 0x0102}), answer("10 00 01 00 02"), 0, 0, LINK_OK, 0, "", {}},
        {"F16 echo of another count", f16(1, {0x000A, 0x0102}), answer("10 00 01 00 03"), -1,
         0x1000, LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F16 echo of 6 bytes", f16(1, {0x000A, 0x0102}), answer("10 00 01 00 02 04"), -1,
         0x1000, LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F16 exception", f16(1, {0x000A, 0x0102}), answer("90 02"), -1, 0x0902, LINK_OK, 1,
         remote(2, "EXCPT PDU: Wrong Addr"), {}},
        // code 22: the whole request comes back
        {"F22 echo", f22(0x102, 0xF0F2, 0x0A05), answer("16 01 02 F0 F2 0A 05"), 0, 0, LINK_OK, 0, "",
         {}},
        {"F22 echo of another or-mask", f22(0x102, 0xF0F2, 0x0A05), answer("16 01 02 F0 F2 0A 04"), -1,
         0x1000, LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F22 echo of another and-mask", f22(0x102, 0xF0F2, 0x0A05), answer("16 01 02 F1 F2 0A 05"), -1,
         0x1000, LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F22 echo of 5 bytes", f22(0x102, 0xF0F2, 0x0A05), answer("16 01 02 F0 F2"), -1, 0x1000,
         LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F22 echo of 8 bytes", f22(0x102, 0xF0F2, 0x0A05), answer("16 01 02 F0 F2 0A 05 00"), -1,
         0x1000, LINK_DOWN, 0, closed(0x1000, "ZPRC: Write RES DisMactch"), {}},
        {"F22 exception: the device lacks it", f22(0x102, 0xF0F2, 0x0A05), answer("96 01"), -1, 0x0901,
         LINK_OK, 1, remote(1, "EXCPT PDU: Wrong Func"), {}},
        // code 23: registers read, byte count and size
        {"F23 six words", f23(3, 6, 14, {0xFF, 0xFF, 0xFF}), answer("17 0C " + six), 0, 0,
         LINK_OK, 0, "", {1, 2, 3, 4, 5, 6, untouchedWord}},
        {"F23 one byte more", f23(3, 6, 14, {0xFF}), answer("17 0C " + six + " 07"), -1, 0x0D00,
         LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(7)},
        {"F23 one byte less", f23(3, 6, 14, {0xFF}), answer("17 0C " + six.substr(3)), -1,
         0x0D00, LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(7)},
        {"F23 byte count of 3 words", f23(3, 2, 14, {0xFF}), answer("17 06 00 01 00 02 00 03"),
         -1, 0x0D00, LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(3)},
        {"F23 reading none", f23(0, 0, 14, {1, 2}), answer("17 00"), 0, 0, LINK_OK, 0, "",
         untouched(1)},
        {"F23 reading none, answer without byte count", f23(0, 0, 14, {1, 2}), answer("17"), -1,
         0x0D00, LINK_DOWN, 0, closed(0x0D00, "ZPRC: RES Data Size Error"), untouched(1)},
        {"F23 127 words in 254 bytes", f23(0, 127, 0, {1}), rawAnswer(words127), 0, 0, LINK_OK,
         0, "", [] { auto v = untouched(128, 0x0101); v[127] = untouchedWord; return v; }()},
    });
}

// With the debug lines on: the header, the size and the first value.
TEST(Operations, PrintTheirDebugLines)
{
    // Len counts the unit byte and the PDU, so 5 stands for a PDU of 4 bytes. TID is 0 because
    // every row opens a new link.
    const std::string header5 = "Resp MBAP: TID 0, PID 0, Len 5, UNIT 1\n";
    const std::string header6 = "Resp MBAP: TID 0, PID 0, Len 6, UNIT 1\n";
    // The header line comes before the tests on the header, so it appears for a refused header
    // too. The size line comes after the general tests: an answer of the wrong size has it, an
    // exception does not. The first value is printed once the answer is accepted, and in host
    // order, so FF FF shows as 65535.
    runResponseCases({
        {"F1", f1(0, 8), answer("01 01 FF"), 0, 0, LINK_OK, 0,
         "Resp MBAP: TID 0, PID 0, Len 4, UNIT 1\nRes PDU SIZE F1: 3\nFirst data PDU F1: 255\n",
         {0xFF}},
        {"F2", f2(0, 8), answer("02 01 09"), 0, 0, LINK_OK, 0,
         "Resp MBAP: TID 0, PID 0, Len 4, UNIT 1\nRes PDU SIZE F2: 3\nFirst data PDU F2: 9\n",
         {9}},
        {"F3", f3(0, 1), answer("03 02 FF FF"), 0, 0, LINK_OK, 0,
         header5 + "Res PDU SIZE F3: 4\nFirst data PDU F3: 65535\n", {0xFFFF}},
        {"F4", f4(0, 2), answer("04 04 00 0A 00 0B"), 0, 0, LINK_OK, 0,
         "Resp MBAP: TID 0, PID 0, Len 7, UNIT 1\nRes PDU SIZE F4: 6\nFirst data PDU F4: 10\n",
         {10, 11}},
        {"F5", f5(3, 1), answer("05 00 03 FF 00"), 0, 0, LINK_OK, 0,
         header6 + "Res PDU SIZE F5: 5\n",
         {}},
        {"F6", f6(1, 3), answer("06 00 01 00 03"), 0, 0, LINK_OK, 0,
         header6 + "Res PDU SIZE F6: 5\n",
         {}},
        {"F8", f8(0, 0x1234), answer("08 00 00 12 34"), 0, 0, LINK_OK, 0,
         header6 + "Res PDU SIZE F8: 5\nResponse Data of Diagnostics PDU F8: 4660\n", {0x1234}},
        {"F8 exception", f8(0, 1), answer("88 01"), -1, 0x0901, LINK_OK, 1,
         "Resp MBAP: TID 0, PID 0, Len 3, UNIT 1\n" + remote(1, "EXCPT PDU: Wrong Func"),
         {untouchedWord}},
        {"F15", f15(0, 1, "01"), answer("0F 00 00 00 01"), 0, 0, LINK_OK, 0,
         header6 + "Res PDU SIZE F15: 5\n", {}},
        {"F16", f16(0, {1}), answer("10 00 00 00 01"), 0, 0, LINK_OK, 0,
         header6 + "Res PDU SIZE F16: 5\n", {}},
        {"F23", f23(0, 1, 0, {1}), answer("17 02 00 07"), 0, 0, LINK_OK, 0,
         header5 + "Res PDU SIZE F23: 4\nFirst data PDU F23: 7\n", {7, untouchedWord}},
        {"F23 reading none prints no first value", f23(0, 0, 0, {1}), answer("17 00"), 0, 0,
         LINK_OK, 0, "Resp MBAP: TID 0, PID 0, Len 3, UNIT 1\nRes PDU SIZE F23: 2\n",
         untouched(1)},
        {"a rejected header is shown", f4(0, 1), answer("04 02 00 01").tid(1).protocol(1), -1,
         0x0E00, LINK_DOWN, 0,
         "Resp MBAP: TID 1, PID 1, Len 5, UNIT 1\n" + closed(0x0E00, "ZPRC: Wrong RES TID"),
         untouched(1)},
        {"a 65534-byte PDU", f4(0, 2), rawAnswer(bigAnswer), -1, 0x0D00, LINK_DOWN, 0,
         "Resp MBAP: TID 0, PID 0, Len 65535, UNIT 1\nRes PDU SIZE F4: 65534\n" +
             closed(0x0D00, "ZPRC: RES Data Size Error"),
         untouched(2)},
        {"F3 wrong size", f3(0, 2), answer("03 04 12 34 AB"), -1, 0x0D00, LINK_DOWN, 0,
         header6 + "Res PDU SIZE F3: 5\n" + closed(0x0D00, "ZPRC: RES Data Size Error") +
             "ZPR_Function3: Incorrect size 5\n",
         untouched(2)},
        {"F3 exception", f3(0, 2), answer("83 02"), -1, 0x0902, LINK_OK, 1,
         "Resp MBAP: TID 0, PID 0, Len 3, UNIT 1\n" + remote(2, "EXCPT PDU: Wrong Addr") +
             "ZPR_Function3: Read Socket Error!\n",
         untouched(2)},
    }, true);
}

TEST(Operations, Function3NamesAFailedWrite)
{
    FakeDevice device;
    ModBusTCP_Link link = connectedLink(fake, device.port());
    // The first answer is a good one, and the device resets the connection right after it. The
    // link still counts as connected until the next transaction finds out.
    device.script(answer("04 02 00 2A").thenReset());
    // Read with function 4, leaving the request under test as the first one made with function 3.
    ASSERT_EQ(0, f4(0, 1)(link, limit).rc);
    // Waits until the device has dealt with the first request, so that the pause below is measured
    // from the right moment.
    ASSERT_TRUE(device.waitAnswered(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reset arrives
    Capture capture;
    Outcome got = f3(0, 1)(link, limit);
    capture.stop();
    EXPECT_EQ(-1, got.rc);
    // The general line about the closed link comes first, then the line that function 3 adds,
    // which names the write here and not the read.
    EXPECT_EQ(closed(0x0400, "ZPRC: Write Socket Error") + "ZPR_Function3: Write Socket Error!\n",
              capture.out());
    EXPECT_EQ(0x0400u, linkState(link).lastErr);
    ZPR_Release(link);
}

// ---------------------------------------------------------------------------------------
// What goes out on the wire.

struct WireCase {
    const char *name;
    Call call;
    const char *requestPdu;
    // Has to be an answer the operation accepts, because the test goes on to the next row just
    // when the call returns 0.
    const char *answerPdu;
    const char *requestAdu = nullptr;  // the whole ADU, where given
};

TEST(Operations, SendTheirRequestsExactly)
{
    // The order matters, because the identifier rises by one per row. The function 3 row is the
    // sixth and expects 5; the function 22 row is the twelfth and expects 0x0B. A row inserted
    // above either of them changes the identifier its full frame must show. State 256 has a low
    // byte of 0 and still switches the coil on, so the state may not be cut to a byte.
    const WireCase cases[] = {
        {"F1 one coil from 0", f1(0, 1), "01 00 00 00 01", "01 01 01"},
        {"F2 three inputs from 0x20", f2(0x20, 3), "02 00 20 00 03", "02 01 05"},
        {"F4 one register from 0x1120", f4(0x1120, 1), "04 11 20 00 01", "04 02 03 E8"},
        {"F5 state 1", f5(0xAC, 1), "05 00 AC FF 00", "05 00 AC FF 00"},
        {"F5 state 2", f5(0xAC, 2), "05 00 AC FF 00", "05 00 AC FF 00"},
        {"F3 two registers from 16 with identifier 5", f3(16, 2), "03 00 10 00 02",
         "03 04 00 00 00 00", "00 05 00 00 00 06 01 03 00 10 00 02"},
        {"F5 state -1", f5(0xAC, -1), "05 00 AC FF 00", "05 00 AC FF 00"},
        {"F5 state 256", f5(0xAC, 256), "05 00 AC FF 00", "05 00 AC FF 00"},
        {"F5 state 0", f5(0xAC, 0), "05 00 AC 00 00", "05 00 AC 00 00"},
        {"F6 3 to register 1", f6(1, 3), "06 00 01 00 03", "06 00 01 00 03"},
        {"F8 sub-function 0", f8(0, 0xABCD), "08 00 00 AB CD", "08 00 00 AB CD"},
        {"F22 and-mask 0xF0F2, or-mask 0x0A05 to register 0x1234", f22(0x1234, 0xF0F2, 0x0A05),
         "16 12 34 F0 F2 0A 05", "16 12 34 F0 F2 0A 05", "00 0B 00 00 00 08 01 16 12 34 F0 F2 0A 05"},
        {"F15 ten coils from 19", f15(19, 10, "CD 01"), "0F 00 13 00 0A 02 CD 01",
         "0F 00 13 00 0A"},
        {"F15 one coil, high bits as given", f15(0, 1, "FE"), "0F 00 00 00 01 01 FE",
         "0F 00 00 00 01"},
        {"F15 eight coils", f15(0, 8, "A5"), "0F 00 00 00 08 01 A5", "0F 00 00 00 08"},
        {"F15 nine coils", f15(0, 9, "A5 FF"), "0F 00 00 00 09 02 A5 FF", "0F 00 00 00 09"},
        {"F16 two registers from 1", f16(1, {0x000A, 0x0102}), "10 00 01 00 02 04 00 0A 01 02",
         "10 00 01 00 02"},
        {"F23 read 6 from 3, write 3 from 14", f23(3, 6, 14, {0xFF, 0xFF, 0xFF}),
         "17 00 03 00 06 00 0E 00 03 06 00 FF 00 FF 00 FF",
         "17 0C 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"F23 read none, write 2", f23(0, 0, 14, {1, 2}),
         "17 00 00 00 00 00 0E 00 02 04 00 01 00 02",
         "17 00"},
        {"F23 read 3, write none", f23(3, 3, 0, {}), "17 00 03 00 03 00 00 00 00 00",
         "17 06 00 00 00 00 00 00"},
    };
    FakeDevice device;
    // A single link serves all rows, unlike in the response tables, so that the identifiers can be
    // followed from one request to the next.
    ModBusTCP_Link link = connectedLink(fake, device.port());
    // Kept in step with the link's own counter; both start at 0 on a new link.
    unsigned tid = 0;
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.name);
        device.script(answer(c.answerPdu));
        // Ends the test on a failure, since the rows after it depend on an open link and on
        // matching identifiers.
        ASSERT_EQ(0, c.call(link, limit).rc);
        std::string pdu = hexBytes(c.requestPdu);
        char header[32];
        // Builds the expected header as text: identifier, protocol 0, length and unit 1. The
        // length is the PDU plus the unit byte, so a PDU of 5 bytes gives 00 06. The trailing
        // space joins it to the PDU text.
        snprintf(header, sizeof header, "%02X %02X 00 00 %02X %02X 01 ", tid >> 8, tid & 0xFF,
                 static_cast<unsigned>((pdu.size() + 1) >> 8),
                 static_cast<unsigned>((pdu.size() + 1) & 0xFF));
        EXPECT_EQ(header + hexText(pdu), hexText(device.lastRequest()));
        if (c.requestAdu) {
            // Checks the frame against text written out in full, so a mistake in the header
            // computed above cannot go unnoticed in these rows.
            EXPECT_EQ(c.requestAdu, hexText(device.lastRequest()));
        }
        tid++;
        // After a call the link holds the identifier that the next request will use, not the one
        // just sent.
        EXPECT_EQ(tid, link->LtID);
    }
    ZPR_Release(link);
}

TEST(Operations, SendTheLargestRequestsWhole)
{
    struct Largest {
        const char *name;
        Call call;
        // Size of the whole request, with the 7-byte header included.
        size_t adu;
        const char *answerPdu;
    };
    // 123 registers take 246 bytes of data. The function 23 request has 4 more fixed bytes, for
    // the part that is read, so 121 registers bring it to the same total.
    const std::vector<unsigned short> words123(123, 0x1234), words121(121, 0x1234);
    // Function 15 sends 7 header bytes, 6 fixed bytes and 1976 / 8 = 247 coil bytes, which makes
    // 260, the largest frame in Modbus TCP. The other two come to 7 + 6 + 246 and 7 + 10 + 242,
    // both 259. The count 1976 comes back in the answer as 07 B8.
    const Largest cases[] = {
        {"F15 1976 coils", f15(0, 1976, std::string(247 * 2, 'F')), 260, "0F 00 00 07 B8"},
        {"F16 123 registers", f16(0, words123), 259, "10 00 00 00 7B"},
        {"F23 121 registers written", f23(0, 1, 0, words121), 259, "17 02 00 00"},
    };
    FakeDevice device;
    ModBusTCP_Link link = connectedLink(fake, device.port());
    for (const Largest &c : cases) {
        SCOPED_TRACE(c.name);
        device.script(answer(c.answerPdu));
        ASSERT_EQ(0, c.call(link, limit).rc);
        std::string adu = device.lastRequest();
        // An assertion that ends the test, as the length field read on the next line is meaningful
        // just in a complete frame.
        ASSERT_EQ(c.adu, adu.size());
        // The length field sits at offset 4 and counts what follows it. The six bytes up to its
        // end are left out, so 260 bytes give 254.
        EXPECT_EQ(c.adu - 6, get16(adu, 4));
    }
    ZPR_Release(link);
}

TEST(Transaction, IdentifierOfEveryRequestComesBackAcrossTheWrap)
{
    FakeDevice device;
    // Each answer carries its request's identifier as the register value.
    device.respondWith([](const std::string &request) {
        // The first two bytes of a request are its identifier. Sent back as the register, they let
        // the caller compare the identifier used on the wire with its own count.
        return answer("04 02 " + hexText(request.substr(0, 2)));
    });
    ModBusTCP_Link link = connectedLink(fake, device.port());
    // Four more than 65536, so the 16-bit identifier passes 0xFFFF and the last four requests use
    // 0 to 3 again.
    const unsigned run = 65540;
    unsigned wrong = 0, failed = 0;
    // A failed call ends the loop, because the link may be closed and the remaining calls would
    // fail as well. A wrong value is counted and the loop goes on.
    for (unsigned i = 0; i < run && failed == 0; i++) {
        unsigned short value = 0;
        if (ZPR_Function4(link, 0, 1, &value, limit) != 0)
            failed++;
        else if (value != (i & 0xFFFF))
            wrong++;
    }
    EXPECT_EQ(0u, failed);
    EXPECT_EQ(0u, wrong);
    LinkState s = linkState(link);
    EXPECT_EQ(LINK_OK, s.linkStat);
    // The packet counter does not wrap with the identifier: it must show 65540, while the next
    // identifier is 65540 & 0xFFFF = 4.
    EXPECT_EQ(run, s.nofPackets);
    EXPECT_EQ(run & 0xFFFF, link->LtID);
    ZPR_Release(link);
}

// ---------------------------------------------------------------------------------------
// The frame trace, switched by the shell command: each frame as a line, MBAP header apart
// from the PDU, and the test that rejects an answer. While it is off (the default) the
// tables above see only the library's own lines.

class TraceLines {
public:
    // Level 1 without a link name traces every link for as long as the object lives.
    TraceLines() { iocshCmd("ZPR_Trace 1"); }
    // The trace setting outlasts the link, so it is switched off at the end of the scope, however
    // that is left. Otherwise the output compared in later tests would contain frame lines.
    ~TraceLines() { iocshCmd("ZPR_Trace 0"); }
};

TEST(Trace, PrintsEveryFrameAndTheTestThatRejectsAnAnswer)
{
    const char *good = "04 04 00 01 00 02";
    // The number after the arrows is the size of the frame in bytes, here 7 for the header and 5
    // for the PDU. Arrows to the right mark a request, arrows to the left an answer.
    const std::string read = "fake >> 12: 00 00 00 00 00 06 01 | 04 00 10 00 02\n";
    const std::string write = "fake >> 12: 00 00 00 00 00 06 01 | 06 00 01 00 03\n";
    // A refused answer gives up to three lines in a fixed order: the frame, the test that refused
    // it, and the library's own line about the closed link. When the header is refused, the frame
    // line has 7 bytes and nothing after the bar, since the PDU is not read. An exception is a
    // valid answer and gets no refusal line.
    const struct {
        const char *name;
        Call call;
        Reply reply;
        std::string out;
    } cases[] = {
        {"answer", f4(16, 2), answer(good), read + "fake << 13: 00 00 00 00 00 07 01 | 04 04 00 01 00 02\n"},
        {"exception", f4(16, 2), answer("84 02"),
         read + "fake << 9: 00 00 00 00 00 03 01 | 84 02\n" + remote(2, "EXCPT PDU: Wrong Addr")},
        {"header rejected", f4(16, 2), answer(good).tid(1),
         read + "fake << 7: 00 01 00 00 00 07 01 |\n"
                "fake << rejected by the transaction identifier test: errCode 0x00000e00: ZPRC: Wrong RES TID\n" +
             closed(0x0E00, "ZPRC: Wrong RES TID")},
        {"function code rejected", f4(16, 2), answer("03 04 00 01 00 02"),
         read + "fake << 13: 00 00 00 00 00 07 01 | 03 04 00 01 00 02\n"
                "fake << rejected by the function code test: errCode 0x00000c00: ZPRC: Wrong RES fcode\n" +
             closed(0x0C00, "ZPRC: Wrong RES fcode")},
        {"byte count rejected", f4(16, 2), answer("04 02 00 01"),
         read + "fake << 11: 00 00 00 00 00 05 01 | 04 02 00 01\n"
                "fake << rejected by the byte count test: errCode 0x00000d00: ZPRC: RES Data Size Error\n" +
             closed(0x0D00, "ZPRC: RES Data Size Error")},
        {"echo rejected", f6(1, 3), answer("06 00 01 00 04"),
         write + "fake << 12: 00 00 00 00 00 06 01 | 06 00 01 00 04\n"
                 "fake << rejected by the echo of the request test: errCode 0x00001000: ZPRC: Write RES DisMactch\n" +
             closed(0x1000, "ZPRC: Write RES DisMactch")},
    };
    FakeDevice device;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device.reset();
        ModBusTCP_Link link = connectedLink(fake, device.port());
        ASSERT_NE(nullptr, link);
        device.script(c.reply);
        // Started before the trace is switched on and stopped after it is off, so anything printed
        // by the two commands would show up as a difference.
        Capture capture;
        {
            TraceLines on;
            // The result is not looked at, as the rows compare the printed text; the response
            // tables above cover what the calls return.
            c.call(link, limit);
        }
        capture.stop();
        EXPECT_EQ(c.out, capture.out());
        ZPR_Release(link);
    }
}

// The trace of one link among three: the others' frames are left out; without a link every
// link is traced again. A level that is not a whole int is refused and changes nothing.
TEST(Trace, OfOneLinkAmongThree)
{
    // The names differ in the last letter, which is what the table below uses to say whose frames
    // are expected.
    const char *names[] = {"plcA", "plcB", "plcC"};
    FakeDevice devices[3];
    ModBusTCP_Link links[3];
    for (int i = 0; i < 3; i++) {
        links[i] = connectedLink(names[i], devices[i].port());
        ASSERT_NE(nullptr, links[i]);
        // Every request gets the same answer, one register of 0x012C, so a link can be read as
        // often as there are rows without further scripting.
        devices[i].respondWith([](const std::string &) { return answer("04 02 01 2C"); });
    }
    // The rows build on each other, as the setting carries over. The two refused commands leave
    // plcB selected by the first row, so its frames still show. 0x10000000000 is 2 to the power of
    // 40: its low 32 bits are 0, so a level cut to an int would switch the trace off. Level -3
    // counts as on, and an unknown link name is accepted but matches no link.
    const struct {
        const char *command;
        const char *said;    // the command's own line
        std::string traced;  // the links whose frames show
    } cases[] = {
        {"ZPR_Trace 1 plcB", "", "B"},
        {"ZPR_Trace 0x10000000000", "ZPR_Trace: bad level '0x10000000000' (an integer: 0 off, any other on)\n", "B"},
        {"ZPR_Trace 1x plcA", "ZPR_Trace: bad level '1x' (an integer: 0 off, any other on)\n", "B"},
        {"ZPR_Trace -3", "", "ABC"},
        {"ZPR_Trace 7 nolink", "", ""},
        {"ZPR_Trace 0 plcC", "", ""},
    };
    // One counter is enough for the three links, since every row makes exactly one read on each of
    // them.
    unsigned tid = 0;  // the n-th read on each link
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        char id[8];
        snprintf(id, sizeof id, "%02X %02X", tid >> 8, tid & 0xFF);
        // The command's own line comes first, because the command runs before the reads.
        std::string want = c.said;
        // Follows the order of the letters, which has to be the order in which the links are read
        // below.
        for (char l : c.traced) {
            want += std::string("plc") + l + " >> 12: " + id + " 00 00 00 06 01 | 04 00 07 00 01\n";
            want += std::string("plc") + l + " << 11: " + id + " 00 00 00 05 01 | 04 02 01 2C\n";
        }
        Capture capture;
        iocshCmd(c.command);
        // All links are read in every row, also those whose frames must not show; a link left out
        // would look the same as one filtered out.
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(0, f4(7, 1)(links[i], limit).rc);
        capture.stop();
        EXPECT_EQ(want, capture.out());
        tid++;
    }
    // The last row switched the trace off but named a link. The command without a name leaves no
    // choice of link behind for later tests.
    iocshCmd("ZPR_Trace 0");
    for (ModBusTCP_Link link : links)
        ZPR_Release(link);
}

// ---------------------------------------------------------------------------------------
// A link's own limit in ms replaces the whole seconds of its calls: 0.2 s against a device
// that answers after 0.1 s and after 0.3 s; 0 gives the calls their seconds back.

TEST(TimeLimit, MillisecondsOfTheLinkBoundItsTransactions)
{
    // A missing link is refused with -1 before any device is involved.
    EXPECT_EQ(-1, ZPR_SetTimeLimitMs(nullptr, 200));
    // The calls below pass 2 s in every row. With a limit of 200 ms the answer after 300 ms is too
    // late although the 2 s have not passed, which shows that the link's own limit takes the place
    // of the call's. With 0 the same delay of 300 ms fits into the 2 s.
    const struct {
        const char *name;
        unsigned limitMs;
        int answerMs;
        int rc;
        unsigned lastErr;
    } cases[] = {
        {"answered within the limit", 200, 100, 0, ZPRC_NO_ERROR},
        {"answered after the limit", 200, 300, -1, ZPRC_READ_MBAP_HDR_ERR},
        {"no limit of its own: the call's seconds", 0, 300, 0, ZPRC_NO_ERROR},
    };
    FakeDevice device;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device.reset();
        ModBusTCP_Link link = connectedLink(fake, device.port());
        ASSERT_NE(nullptr, link);
        // Set again in each row because each row has a new link.
        EXPECT_EQ(0, ZPR_SetTimeLimitMs(link, c.limitMs));
        device.script(answer("04 02 01 2C").after(c.answerMs));
        Capture capture;
        EXPECT_EQ(c.rc, f4(7, 1)(link, limit).rc);
        capture.stop();
        LinkState s = linkState(link);
        EXPECT_EQ(c.lastErr, s.lastErr);
        // Running out of time closes the link, just as it does with a limit in whole seconds.
        EXPECT_EQ(c.rc == 0 ? LINK_OK : LINK_DOWN, s.linkStat);
        // In the second row the call gives up about 0.1 s before the device answers. Waiting here
        // lets the device finish before the link is released and the next row resets it.
        device.waitAnswered(1);
        ZPR_Release(link);
    }
}

// ---------------------------------------------------------------------------------------
// Before any transaction: null handles, empty requests, links that are not connected.

TEST(Operations, StopBeforeTheTransaction)
{
    // Shared by all rows and captured by reference, so the check at the end of the test covers
    // every call at once.
    unsigned char bytes[1] = {untouchedByte};
    unsigned short words[1] = {untouchedWord};
    struct FrameCase {
        const char *name;
        std::function<int(ModBusTCP_Link)> call;
        int emptyOnDownLink;  // result with nothing to do on a link that is down
    };
    // With a count of 0 there is nothing to do, and the call succeeds even on a link that is down.
    // Function 23 has nothing to do just when both counts are 0. The operations on a single value
    // have no count, so they need the link and fail.
    const FrameCase cases[] = {
        {"F1", [&](ModBusTCP_Link l) { return ZPR_Function1(l, 0, 0, bytes, 1); }, 0},
        {"F2", [&](ModBusTCP_Link l) { return ZPR_Function2(l, 0, 0, bytes, 1); }, 0},
        {"F3", [&](ModBusTCP_Link l) { return ZPR_Function3(l, 0, 0, words, 1); }, 0},
        {"F4", [&](ModBusTCP_Link l) { return ZPR_Function4(l, 0, 0, words, 1); }, 0},
        {"F15", [&](ModBusTCP_Link l) { return ZPR_Function15(l, 0, 0, bytes, 1); }, 0},
        {"F16", [&](ModBusTCP_Link l) { return ZPR_Function16(l, 0, 0, words, 1); }, 0},
        {"F23 both counts 0",
         [&](ModBusTCP_Link l) { return ZPR_Function23(l, 0, 0, words, 0, 0, words, 1); }, 0},
        {"F23 read count 0",
         [&](ModBusTCP_Link l) { return ZPR_Function23(l, 0, 0, words, 0, 1, words, 1); }, -1},
        {"F23 write count 0",
         [&](ModBusTCP_Link l) { return ZPR_Function23(l, 0, 1, words, 0, 0, words, 1); }, -1},
        {"F5", [&](ModBusTCP_Link l) { return ZPR_Function5(l, 0, 1, 1); }, -1},
        {"F6", [&](ModBusTCP_Link l) { return ZPR_Function6(l, 0, 1, 1); }, -1},
        {"F8", [&](ModBusTCP_Link l) { return ZPR_Function8(l, 0, 1, words, 1); }, -1},
        {"F22", [&](ModBusTCP_Link l) { return ZPR_Function22(l, 0, 0xFFFE, 1, 1); }, -1},
    };
    // Nothing listens on this port and the test does not call ZPR_Connect, so the link stays down
    // through all rows.
    ModBusTCP_Link down = ZPR_Init(fake, "127.0.0.1", closedPort(), 1);
    ASSERT_NE(nullptr, down);
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        // A null handle fails in every row, also where the count is 0, so the handle has to be
        // tested before the count.
        EXPECT_EQ(-1, c.call(nullptr));
        EXPECT_EQ(c.emptyOnDownLink, c.call(down));
        capture.stop();
        EXPECT_EQ("", capture.out());
        LinkState s = linkState(down);
        EXPECT_EQ(LINK_DOWN, s.linkStat);
        // 0x1400 is recorded when an operation needs a link that is down. The link is shared, so
        // the rows that expect no error stand before those that cause one; a row with nothing to
        // do placed after them could still find the earlier 0x1400.
        EXPECT_EQ(c.emptyOnDownLink == 0 ? 0u : 0x1400u, s.lastErr);
        // None of these calls gets as far as a transaction, so nothing may be counted.
        EXPECT_EQ(0u, s.nofPackets);
        EXPECT_TRUE(lockIsFree(down));
    }
    EXPECT_EQ(untouchedByte, bytes[0]);
    EXPECT_EQ(untouchedWord, words[0]);
    ZPR_Release(down);
}

}  // namespace
