/*
 * libZephrun: a blocking Modbus client for EPICS IOCs.
 *
 * A link is one Modbus/TCP server, one serial port with Modbus RTU or ASCII on it, or RTU
 * frames on a TCP connection (a terminal server). Every call returns 0 on success and -1 on
 * failure; a failure leaves its code in the link (ZPR_GetLastErr), which ZPR_ErrCodeToString
 * turns into text. Transport failures close the link, and so do framing failures on
 * Modbus/TCP; on RTU and ASCII links a bad or missing answer leaves the port open. The library
 * never reconnects by itself.
 */
#ifndef INC_Zephrun_H
#define INC_Zephrun_H

#include <netinet/in.h>

#include "epicsMutex.h"
#include "shareLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Link states */
#define LINK_DOWN       0
#define LINK_OK         1
#define LINK_CONNECTING 2
#define LINK_REFUSED    3

/* Error codes: category * 256 + detail (the Modbus exception code for ZPRC_EXCPT_PDU). */
#define ZPRC_NO_ERROR           0x0000U
#define ZPRC_SOCKET_ERR         0x0100U
#define ZPRC_CONNECT_REFUSED    0x0200U
#define ZPRC_CONNECT_TIMEOUT    0x0300U
#define ZPRC_WRITE_SOCKET_ERR   0x0400U
#define ZPRC_READ_MBAP_HDR_ERR  0x0500U
#define ZPRC_MBAP_HDR_LEN_ERR   0x0600U
#define ZPRC_MALLOC_RESPDU_ERR  0x0700U
#define ZPRC_READ_RESPDU_ERR    0x0800U
#define ZPRC_EXCPT_PDU          0x0900U
#define ZPRC_TCP_NDLY_ERR       0x0A00U
#define ZPRC_KEEP_ALIVE_ERR     0x0B00U
#define ZPRC_WRONG_RES_FCODE    0x0C00U
#define ZPRC_RES_DATA_SIZE_ERR  0x0D00U
#define ZPRC_WRONG_RES_TID      0x0E00U
#define ZPRC_MALLOC_ADU_ERR     0x0F00U
#define ZPRC_WRITE_RES_MISMATCH 0x1000U
#define ZPRC_SEND_SIZE_TOO_BIG  0x1100U
#define ZPRC_ILLEGAL_PID        0x1200U
#define ZPRC_WRONG_RES_UNIT     0x1300U
#define ZPRC_NO_CONNECTION      0x1400U
#define ZPRC_WRONG_RES_SFUNC    0x1500U
#define ZPRC_DIAG_RES_SIZE_ERR  0x1600U
#define ZPRC_MALLOC_REQPDU_ERR  0x1700U
/* RTU and ASCII links: the port stays open after any of the frame errors (0x20 to 0x25). */
#define ZPRC_CRC_ERR            0x2000U /* an RTU answer whose CRC does not match */
#define ZPRC_LRC_ERR            0x2100U /* an ASCII answer whose LRC does not match */
#define ZPRC_SHORT_FRAME        0x2200U /* an answer that stopped before its length */
#define ZPRC_NO_RESPONSE        0x2300U /* no answer within the time limit */
#define ZPRC_ASCII_FRAME_ERR    0x2400U /* an ASCII answer that is not ':', hex and CR LF */
#define ZPRC_LINE_NOT_SILENT    0x2500U /* the line never fell silent for the request */
#define ZPRC_BROADCAST_READ     0x2600U /* a read or diagnostic for unit 0, which never answers */
#define ZPRC_SERIAL_OPEN_ERR    0x2700U /* the device cannot be opened */
#define ZPRC_SERIAL_BUSY        0x2800U /* the device is in use by another link or process */
#define ZPRC_SERIAL_SETUP_ERR   0x2900U /* not a terminal, or its settings were refused */
#define ZPRC_SERIAL_IO_ERR      0x2A00U /* the port failed or hung up: closed */

/* An error code that carries a device's exception answer, and the exception code in it (0
 * for any other error code) */
#define ZPR_IS_EXCEPTION(errCode) ((((unsigned int)(errCode)) & 0xFF00U) == ZPRC_EXCPT_PDU)
#define ZPR_EXCEPTION_OF(errCode) (ZPR_IS_EXCEPTION(errCode) ? ((unsigned int)(errCode)) & 0xFFU : 0U)

/* Kinds of link */
#define ZPR_KIND_TCP     0 /* Modbus/TCP: MBAP header on a TCP connection */
#define ZPR_KIND_RTU_TCP 1 /* RTU frames on a TCP connection (terminal servers) */
#define ZPR_KIND_RTU     2 /* RTU on a serial port */
#define ZPR_KIND_ASCII   3 /* ASCII on a serial port */

/* Modbus/TCP's port, which a port of 0 stands for */
#define ZPR_DEFAULT_PORT 502
/* The unit identifiers that a link of the kind takes: 0 to 247, and 255 on Modbus/TCP */
#define ZPR_UNIT_FITS(kind, UNIT) ((UNIT) <= 247 || ((kind) == ZPR_KIND_TCP && (UNIT) == 255))

/* A serial port's settings, as ZPR_ParseSerialSettings reads them from "BAUD:FORMAT[:ascii]" */
typedef struct ZPR_SerialSettings {
    unsigned int baud;       /* bits per second */
    unsigned char dataBits;  /* 7 or 8 */
    char parity;             /* 'N', 'E' or 'O' */
    unsigned char stopBits;  /* 1 or 2 */
    unsigned char ascii;     /* 0: RTU, 1: ASCII */
} ZPR_SerialSettings;

struct ZPR_Line;       /* framing state of RTU and ASCII links: internal */
struct ZPR_Framing;    /* MBAP, RTU or ASCII: internal */
struct ZPR_Transport;  /* TCP socket or serial port: internal */

/* The link control block. Callers hold it through ModBusTCP_Link and never touch it. */
typedef struct ModBusTCP_CB {
    epicsMutexId semZpr;       /* the link's recursive lock */
    char *name;                /* the link's own copy of the device name */
    struct sockaddr_in addr;   /* the server */
    int sFd;                   /* the socket, -1 when not connected */
    int linkStat;              /* LINK_DOWN, LINK_OK, LINK_CONNECTING or LINK_REFUSED */
    unsigned int NthOfConn;    /* successful connects since ZPR_Init */
    unsigned int lastErr;      /* last recorded error code */
    unsigned int remoteErrCnt; /* exception responses since the last connect */
    unsigned int NofPackets;   /* requests framed since the last connect */
    unsigned short LtID;       /* transaction identifier of the next request */
    unsigned char UNIT;        /* Modbus unit identifier */
    int kind;                  /* ZPR_KIND_TCP, ZPR_KIND_RTU_TCP, ZPR_KIND_RTU or ZPR_KIND_ASCII */
    unsigned int frameErrCnt;  /* answers rejected on RTU and ASCII links since the last connect */
    unsigned int noAnswerCnt;  /* requests left unanswered there since the last connect */
    const struct ZPR_Framing *framing;
    const struct ZPR_Transport *transport;
    struct ZPR_Line *line;     /* null on Modbus/TCP */
    unsigned int limitMs;      /* the link's own time limit in ms, 0 for none (ZPR_SetTimeLimitMs) */
} ModBusTCP_CB;

typedef ModBusTCP_CB *ModBusTCP_Link;

/* Any non-zero value prints the library's debug lines. */
epicsShareExtern int ZPR_DRV_DEBUG;

/* Links */
epicsShareFunc ModBusTCP_Link ZPR_Init(const char *deviceName, const char *deviceIP,
                                       unsigned short port, unsigned char UNIT);
/* RTU or ASCII on a serial device ("/dev/ttyUSB0"); settings as ZPR_ParseSerialSettings reads
 * them; UNIT 0 (broadcast: writes only) to 247. The port is opened by ZPR_Connect. */
epicsShareFunc ModBusTCP_Link ZPR_InitSerial(const char *deviceName, const char *device,
                                             const char *settings, unsigned char UNIT);
/* RTU frames on a TCP connection to a terminal server; port 1 to 65535; UNIT 0 to 247. */
epicsShareFunc ModBusTCP_Link ZPR_InitRtuTcp(const char *deviceName, const char *deviceIP,
                                             unsigned short port, unsigned char UNIT);
epicsShareFunc int ZPR_Connect(ModBusTCP_Link zpr_link, unsigned int toutsec);
epicsShareFunc int ZPR_Disconnect(ModBusTCP_Link zpr_link, unsigned int errCode);
epicsShareFunc int ZPR_Release(ModBusTCP_Link zpr_link);

/* A time limit finer than whole seconds: from now on ZPR_Connect and every operation on the
 * link take limitMs milliseconds instead of their toutsec; 0 gives them back their toutsec.
 * 0, or -1 for a null handle. No lock: a call running meanwhile takes the old or the new. */
epicsShareFunc int ZPR_SetTimeLimitMs(ModBusTCP_Link zpr_link, unsigned int limitMs);

/* Accessors: no lock; 0, or -1 for a null handle */
epicsShareFunc const char *ZPR_GetName(ModBusTCP_Link zpr_link);
epicsShareFunc int ZPR_GetLinkStat(ModBusTCP_Link zpr_link, int *plinkStat);
epicsShareFunc int ZPR_GetNthOfConn(ModBusTCP_Link zpr_link, unsigned int *pNthOfConn);
epicsShareFunc int ZPR_GetLastErr(ModBusTCP_Link zpr_link, unsigned int *plastErr);
epicsShareFunc int ZPR_GetRemoteErrCnt(ModBusTCP_Link zpr_link, unsigned int *premoteErrCnt);
epicsShareFunc int ZPR_GetNofPackets(ModBusTCP_Link zpr_link, unsigned int *pNofPackets);
epicsShareFunc int ZPR_GetUNIT(ModBusTCP_Link zpr_link, unsigned char *pUNIT);
epicsShareFunc int ZPR_GetAddr(ModBusTCP_Link zpr_link, struct sockaddr_in *paddr);
epicsShareFunc int ZPR_GetKind(ModBusTCP_Link zpr_link, int *pkind);
epicsShareFunc int ZPR_GetFrameErrCnt(ModBusTCP_Link zpr_link, unsigned int *pframeErrCnt);
epicsShareFunc int ZPR_GetNoAnswerCnt(ModBusTCP_Link zpr_link, unsigned int *pnoAnswerCnt);
/* The serial device and its settings; -1 as well for a link that is not on a serial port */
epicsShareFunc const char *ZPR_GetDevice(ModBusTCP_Link zpr_link);
epicsShareFunc int ZPR_GetSerialSettings(ModBusTCP_Link zpr_link, ZPR_SerialSettings *psettings);

/* The unit identifier of the link's next requests, under the link's lock, between
 * transactions: 0 to 247 or 255 on Modbus/TCP, 0 to 247 on RTU and ASCII links. Each answer
 * must carry the unit of its request. 0, or -1 for a null handle or a unit out of range. */
epicsShareFunc int ZPR_SetUNIT(ModBusTCP_Link zpr_link, unsigned char UNIT);

/* "BAUD:FORMAT[:ascii]", FORMAT one of 8N1 8E1 8O1 8N2 7E1 7O1 7N2 ("19200:8E1",
 * "9600:7E1:ascii"). 0 with *settings filled; -1 with the reason in why (when not null). */
epicsShareFunc int ZPR_ParseSerialSettings(const char *text, ZPR_SerialSettings *settings,
                                           char *why, int whyLen);

/* Error texts: 0 when written; -1 for an exception code without text, or len < 1 */
epicsShareFunc int ZPR_ErrCodeToString(unsigned int errCode, char *errString, int len);

/* Operations, one transaction each, bounded by toutsec seconds */
epicsShareFunc int ZPR_Function1(ModBusTCP_Link zpr_link, unsigned short bROoffset,
                                 unsigned short RBitCount, unsigned char *pRByteData,
                                 unsigned int toutsec);
epicsShareFunc int ZPR_Function2(ModBusTCP_Link zpr_link, unsigned short bRIoffset,
                                 unsigned short RBitCount, unsigned char *pRByteData,
                                 unsigned int toutsec);
epicsShareFunc int ZPR_Function3(ModBusTCP_Link zpr_link, unsigned short wRIORoffset,
                                 unsigned short RWordCount, unsigned short *pRWordData,
                                 unsigned int toutsec);
epicsShareFunc int ZPR_Function4(ModBusTCP_Link zpr_link, unsigned short wRIRoffset,
                                 unsigned short RWordCount, unsigned short *pRWordData,
                                 unsigned int toutsec);
epicsShareFunc int ZPR_Function5(ModBusTCP_Link zpr_link, unsigned short bWOoffset, int state,
                                 unsigned int toutsec);
epicsShareFunc int ZPR_Function6(ModBusTCP_Link zpr_link, unsigned short wWORoffset,
                                 unsigned short Wworddata, unsigned int toutsec);
epicsShareFunc int ZPR_Function8(ModBusTCP_Link zpr_link, unsigned short subFunction,
                                 unsigned short WDworddata, unsigned short *pRDworddata,
                                 unsigned int toutsec);
epicsShareFunc int ZPR_Function15(ModBusTCP_Link zpr_link, unsigned short bWOoffset,
                                  unsigned short WBitCount, const unsigned char *pWByteData,
                                  unsigned int toutsec);
epicsShareFunc int ZPR_Function16(ModBusTCP_Link zpr_link, unsigned short wWORoffset,
                                  unsigned short WWordCount, const unsigned short *pWWordData,
                                  unsigned int toutsec);
/* Mask Write Register: the device sets the register to (value AND andMask) OR
 * (orMask AND NOT andMask), keeping the bits that andMask has set. */
epicsShareFunc int ZPR_Function22(ModBusTCP_Link zpr_link, unsigned short wWORoffset,
                                  unsigned short andMask, unsigned short orMask,
                                  unsigned int toutsec);
epicsShareFunc int ZPR_Function23(ModBusTCP_Link zpr_link, unsigned short wRIRoffset,
                                  unsigned short RWordCount, unsigned short *pRWordData,
                                  unsigned short wWORoffset, unsigned short WWordCount,
                                  const unsigned short *pWWordData, unsigned int toutsec);

/* Watchdog self-test against the device at IPAddr; always 0 */
epicsShareFunc int ZPR_Test(const char *IPAddr);

#ifdef __cplusplus
}
#endif

#endif
