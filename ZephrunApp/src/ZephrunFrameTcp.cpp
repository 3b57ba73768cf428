// Modbus/TCP framing: the MBAP header of the Modbus Messaging on TCP/IP Implementation Guide.
// Every fault in a header or in the bytes is the connection's: it closes the link.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>

#include "SocketWithTimeoutOwn.h"
#include "ZephrunTrace.h"
#include "drvZephrun.h"
#include "ZephrunLinkOwn.h"

namespace {

const unsigned maxRequestPDU = 253;  // 260-byte ADU
const unsigned mbapSize = sizeof(MBAP_HDR);

// The struct is copied to the wire and filled from it byte for byte, so padding would shift the
// unit and the PDU behind it.
static_assert(sizeof(MBAP_HDR) == 7, "MBAP header is 7 bytes");

// Joins header and PDU in one buffer and sends it within ptimeout. Each failure after the null
// test also disconnects the link. Nothing here waits for the answer: ZPR_Read_Response collects it
// and relies on the LtID left behind.
int ZPR_Write_Request(ModBusTCP_Link zpr_link, const uint8_t *pPDUbuf, unsigned int PDUsize,
                      struct timeval *ptimeout)
{
    if (!zpr_link)
        return -1;
    MBAP_HDR mbap_hdr;
    mbap_hdr.tID = htons(zpr_link->LtID);
    mbap_hdr.pID = 0;
    // The length counts the unit byte as well as the PDU: a 5-byte PDU gives 6, in a frame of 12
    // bytes.
    mbap_hdr.len = htons(static_cast<uint16_t>(PDUsize + 1));
    mbap_hdr.UNIT = zpr_link->UNIT;

    // A refused request still uses its identifier and counts as a packet.
    countField(zpr_link->NofPackets);
    // From here LtID is one past the identifier in the header, which the reader's test allows for;
    // the cast wraps 65535 to 0.
    zpr_link->LtID = static_cast<unsigned short>(zpr_link->LtID + 1);

    if (PDUsize > maxRequestPDU) {
        ZPR_Disconnect(zpr_link, ZPRC_SEND_SIZE_TOO_BIG);
        return -1;
    }
    char *pADUbuf = static_cast<char *>(malloc(PDUsize + mbapSize));
    if (!pADUbuf) {
        ZPR_Disconnect(zpr_link, ZPRC_MALLOC_ADU_ERR);
        return -1;
    }
    memcpy(pADUbuf, &mbap_hdr, mbapSize);
    memcpy(pADUbuf + mbapSize, pPDUbuf, PDUsize);
    if (zprTracing())
        zprTraceFrame(zpr_link->name, true, reinterpret_cast<const uint8_t *>(pADUbuf), pPDUbuf,
                      PDUsize);
    int failed = sendOnOwnSocket(zpr_link->sFd, pADUbuf, PDUsize + mbapSize, ptimeout);
    if (failed)
        ZPR_Disconnect(zpr_link, ZPRC_WRITE_SOCKET_ERR);
    free(pADUbuf);
    return failed ? -1 : 0;
}

// The shape is ignored because the header carries the length. On 0 the caller owns the malloc'ed
// PDU; on -1 neither output is written. An exception answer also gives -1, but without a
// disconnect here.
int ZPR_Read_Response(ModBusTCP_Link zpr_link, uint8_t expect_fcode, ResponseShape,
                      uint8_t **ppPDUbuf, unsigned int *pPDUsize, struct timeval *ptimeout)
{
    if (!zpr_link)
        return -1;
    MBAP_HDR mbap_hdr;
    // The answer cannot be there before its request has gone out: sleep in the receive.
    if (receiveOnOwnSocket(zpr_link->sFd, reinterpret_cast<char *>(&mbap_hdr), mbapSize, ptimeout,
                           true)) {
        ZPR_Disconnect(zpr_link, ZPRC_READ_MBAP_HDR_ERR);
        return -1;
    }
    unsigned resp_tid = ntohs(mbap_hdr.tID);
    unsigned resp_pid = ntohs(mbap_hdr.pID);
    unsigned resp_len = ntohs(mbap_hdr.len);
    unsigned resp_unit = mbap_hdr.UNIT;
    if (debugging())
        zprSay("Resp MBAP: TID %d, PID %d, Len %d, UNIT %d\n", static_cast<int>(resp_tid),
               static_cast<int>(resp_pid), static_cast<int>(resp_len), static_cast<int>(resp_unit));

    const bool tracing = zprTracing();
    unsigned headerFault = 0;
    // Adding 1 repeats the step taken when sending: after identifier 65535 LtID is 0, and (65535 +
    // 1) & 0xFFFF is 0 too. The first test that fails names the fault.
    if (((resp_tid + 1) & 0xFFFF) != zpr_link->LtID)
        headerFault = ZPRC_WRONG_RES_TID;  // a late answer to an earlier request
    else if (resp_pid != 0)
        headerFault = ZPRC_ILLEGAL_PID;
    else if (resp_len < 2)
        headerFault = ZPRC_MBAP_HDR_LEN_ERR;
    else if (resp_unit != zpr_link->UNIT)
        headerFault = ZPRC_WRONG_RES_UNIT;
    if (headerFault) {
        if (tracing) {
            zprTraceFrame(zpr_link->name, false, reinterpret_cast<const uint8_t *>(&mbap_hdr), 0, 0);
            zprTraceRejected(zpr_link->name, headerFault);
        }
        // The body announced by this header may still be unread, and on an open connection it
        // would be taken for the next header.
        ZPR_Disconnect(zpr_link, headerFault);
        return -1;
    }

    // The unit byte counted in the length came with the header, so a length of 5 leaves 4 bytes.
    // Lengths below 2 were refused above, so pdu[0] exists.
    unsigned size = resp_len - 1;
    uint8_t *pdu = static_cast<uint8_t *>(malloc(size));
    if (!pdu) {
        ZPR_Disconnect(zpr_link, ZPRC_MALLOC_RESPDU_ERR);
        return -1;
    }
    unsigned fault = 0;
    if (receiveOnOwnSocket(zpr_link->sFd, reinterpret_cast<char *>(pdu), size, ptimeout, false)) {
        fault = ZPRC_READ_RESPDU_ERR;
    } else {
        if (tracing)
            zprTraceFrame(zpr_link->name, false, reinterpret_cast<const uint8_t *>(&mbap_hdr), pdu,
                          size);
        // Bit 7 is masked so that a request with code 0x03 accepts both 0x03 and its exception
        // 0x83.
        if ((pdu[0] & 0x7F) != expect_fcode) {
            fault = ZPRC_WRONG_RES_FCODE;
            if (tracing)
                zprTraceRejected(zpr_link->name, fault);
        }
    }
    if (fault) {
        ZPR_Disconnect(zpr_link, fault);
        free(pdu);
        return -1;
    }
    if (isExceptionAnswer(pdu[0])) {
        recordException(zpr_link, pdu, size);
        free(pdu);
        return -1;
    }
    *ppPDUbuf = pdu;
    *pPDUsize = size;
    return 0;
}

void rejectAnswer(ModBusTCP_Link zpr_link, unsigned errCode)
{
    ZPR_Disconnect(zpr_link, errCode);
}

// A Modbus/TCP server answers every unit, 0 included.
bool unanswered(ModBusTCP_Link)
{
    return false;
}

}  // namespace

const ZPR_Framing zprFrameTcp = {"MBAP", ZPR_Write_Request, ZPR_Read_Response, rejectAnswer,
                                 unanswered};
