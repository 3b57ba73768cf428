// Error codes to text.
#include <gtest/gtest.h>
#include <string.h>

#include "Zephrun.h"

namespace {

// The length is signed, as the function takes it, so zero and negative lengths can be tried. The
// unnamed namespace keeps this type apart from the TextCase of the register type tests.
struct TextCase {
    unsigned code;
    int len;
    int result;
    const char *text;  // null: buffer untouched
};

// Bits 8 to 15 choose the category: 0x1800 is category 24. The low byte matters only for exception
// PDUs, where 0 to 11 have a text and larger codes return -1. The length includes the ending NUL,
// so 10 leaves nine characters, "ZPRC: Soc", and the longest text of 25 needs 26. A cut text still
// returns 0.
const TextCase textCases[] = {
    {ZPRC_NO_ERROR, 40, 0, "ZPRC: No Error"},
    {ZPRC_SOCKET_ERR, 40, 0, "ZPRC: Socket Error"},
    {ZPRC_SOCKET_ERR | 0x42, 40, 0, "ZPRC: Socket Error"},  // detail ignored
    {ZPRC_CONNECT_REFUSED, 40, 0, "ZPRC: Connect Refused"},
    {ZPRC_CONNECT_TIMEOUT | 0xABCD0000, 40, 0, "ZPRC: Connect Timeout"},  // high bits ignored
    {ZPRC_WRITE_SOCKET_ERR, 40, 0, "ZPRC: Write Socket Error"},
    {ZPRC_READ_MBAP_HDR_ERR, 40, 0, "ZPRC: Read MBAP_HDR Error"},
    {ZPRC_MBAP_HDR_LEN_ERR, 40, 0, "ZPRC: MBAP_HDR Len Error"},
    {ZPRC_MALLOC_RESPDU_ERR, 40, 0, "ZPRC: Malloc RESPDU Error"},
    {ZPRC_READ_RESPDU_ERR, 40, 0, "ZPRC: Read RESPDU Error"},
    {ZPRC_TCP_NDLY_ERR, 40, 0, "ZPRC: TCP_NDLY Error"},
    {ZPRC_KEEP_ALIVE_ERR, 40, 0, "ZPRC: KEEP_ALIVE Error"},
    {ZPRC_WRONG_RES_FCODE, 40, 0, "ZPRC: Wrong RES fcode"},
    {ZPRC_RES_DATA_SIZE_ERR, 40, 0, "ZPRC: RES Data Size Error"},
    {ZPRC_WRONG_RES_TID, 40, 0, "ZPRC: Wrong RES TID"},
    {ZPRC_MALLOC_ADU_ERR, 40, 0, "ZPRC: Malloc ADU Error"},
    {ZPRC_WRITE_RES_MISMATCH, 40, 0, "ZPRC: Write RES DisMactch"},
    {ZPRC_SEND_SIZE_TOO_BIG, 40, 0, "ZPRC: Send Size too Big"},
    {ZPRC_ILLEGAL_PID, 40, 0, "ZPRC: Illegal PID"},
    {ZPRC_WRONG_RES_UNIT, 40, 0, "ZPRC: Wrong RES UNIT"},
    {ZPRC_NO_CONNECTION, 40, 0, "ZPRC: No Connection"},
    {ZPRC_WRONG_RES_SFUNC, 40, 0, "ZPRC: Wrong RES SFUNC"},
    {ZPRC_DIAG_RES_SIZE_ERR, 40, 0, "ZPRC: Diag RES Size Error"},
    {ZPRC_MALLOC_REQPDU_ERR, 40, 0, "ZPRC: Malloc REQPDU Error"},
    {ZPRC_EXCPT_PDU | 0, 40, 0, "EXCPT PDU: No Error"},
    {ZPRC_EXCPT_PDU | 1, 40, 0, "EXCPT PDU: Wrong Func"},
    {ZPRC_EXCPT_PDU | 2, 40, 0, "EXCPT PDU: Wrong Addr"},
    {ZPRC_EXCPT_PDU | 3, 40, 0, "EXCPT PDU: Wrong Data"},
    {ZPRC_EXCPT_PDU | 4, 40, 0, "EXCPT PDU: Slave Fail"},
    {ZPRC_EXCPT_PDU | 5, 40, 0, "EXCPT PDU: Ack"},
    {ZPRC_EXCPT_PDU | 6, 40, 0, "EXCPT PDU: Slave Busy"},
    {ZPRC_EXCPT_PDU | 7, 40, 0, "EXCPT PDU: Not Defined"},
    {ZPRC_EXCPT_PDU | 8, 40, 0, "EXCPT PDU: Parity Error"},
    {ZPRC_EXCPT_PDU | 9, 40, 0, "EXCPT PDU: Not Defined"},
    {ZPRC_EXCPT_PDU | 10, 40, 0, "EXCPT PDU: GTW NOPATH"},
    {ZPRC_EXCPT_PDU | 11, 40, 0, "EXCPT PDU: GTW TGT FAIL"},
    {ZPRC_EXCPT_PDU | 12, 40, -1, nullptr},
    {ZPRC_EXCPT_PDU | 255, 40, -1, nullptr},
    {4, 40, 0, "ZPRC: No Error"},  // a bare exception code reads as category 0
    {0x1800, 40, 0, ""},           // categories 24 to 29 are empty
    {0x1D00, 40, 0, ""},
    {0x1E00, 40, 0, ""},           // 30 to 255 have no slot: empty as well
    {0xFF00, 40, 0, ""},
    {ZPRC_SOCKET_ERR, 10, 0, "ZPRC: Soc"},
    {ZPRC_SOCKET_ERR, 1, 0, ""},
    {ZPRC_SOCKET_ERR, 0, -1, nullptr},
    {ZPRC_SOCKET_ERR, -5, -1, nullptr},
    {ZPRC_MALLOC_RESPDU_ERR, 26, 0, "ZPRC: Malloc RESPDU Error"},  // the longest text, 25 characters
    {ZPRC_MALLOC_RESPDU_ERR, 25, 0, "ZPRC: Malloc RESPDU Erro"},
};

TEST(ErrCodeToString, GivesEachCodeItsTextCutAtLen)
{
    for (const TextCase &c : textCases) {
        char buf[64];
        // The text goes to buf + 1, which leaves a '#' in front of it and more behind it to show a
        // write outside the given length. The lengths in the table must stay small enough for
        // buf[1 + len] to lie inside the buffer.
        memset(buf, '#', sizeof buf);
        // A negative length counts as 0 here, so that it cannot become an index.
        int len = c.len > 0 ? c.len : 0;
        EXPECT_EQ(c.result, ZPR_ErrCodeToString(c.code, buf + 1, c.len)) << std::hex << c.code;
        EXPECT_EQ('#', buf[0]);
        if (c.text) {
            EXPECT_STREQ(c.text, buf + 1) << std::hex << c.code;
            // The rest of the given length must be zeros, not just one NUL: "ZPRC: No Error" has
            // 14 characters, so with a length of 40 the bytes 14 to 39 are checked.
            for (int i = static_cast<int>(strlen(c.text)); i < len; i++)
                EXPECT_EQ('\0', buf[1 + i]) << "zero fill at " << i;
            EXPECT_EQ('#', buf[1 + len]) << "nothing written beyond len";
        } else {
            // Starts at 1 because buf[0] has been checked above for both outcomes.
            for (size_t i = 1; i < sizeof buf; i++)
                EXPECT_EQ('#', buf[i]) << "untouched at " << i;
        }
    }
}

}  // namespace
