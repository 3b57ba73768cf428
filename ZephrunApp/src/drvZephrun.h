/*
 * Modbus/TCP wire layouts.
 *
 * Packed records with no gaps; every 16-bit field holds its value big-endian, as it
 * travels. A layout that ends in a data array declares one element of it; the buffer of
 * such a PDU holds the fixed part and exactly its data.
 */
#ifndef INC_drvZephrun_H
#define INC_drvZephrun_H

#include <stdint.h>

#include "shareLib.h"

#pragma pack(push, 1)

/* MBAP header of the Modbus Messaging on TCP/IP Implementation Guide. */
typedef struct {
    uint16_t tID;  /* transaction identifier */
    uint16_t pID;  /* protocol identifier, 0 for Modbus */
    uint16_t len;  /* bytes that follow: UNIT and the PDU */
    uint8_t UNIT;  /* unit identifier */
} MBAP_HDR;

typedef struct {
    uint8_t fCode;   /* request function code with bit 7 set */
    uint8_t errcode; /* Modbus exception code */
} ZPR_EXCPT_PDU;

/* Reads: codes 1 to 4. */
typedef struct {
    uint8_t fCode;
    uint16_t bROoffset;
    uint16_t RBitCount;
} ZPR_F1_REQ;

typedef struct {
    uint8_t fCode;
    uint16_t bRIoffset;
    uint16_t RBitCount;
} ZPR_F2_REQ;

typedef struct {
    uint8_t fCode;
    uint16_t wRIORoffset;
    uint16_t RWordCount;
} ZPR_F3_REQ;

typedef struct {
    uint8_t fCode;
    uint16_t wRIRoffset;
    uint16_t RWordCount;
} ZPR_F4_REQ;

typedef struct {
    uint8_t fCode;
    uint8_t RByteCount;
    uint8_t RByteData[1]; /* bits packed eight to a byte, first bit in bit 0 */
} ZPR_F1_RES;
typedef ZPR_F1_RES ZPR_F2_RES;

typedef struct {
    uint8_t fCode;
    uint8_t RByteCount;
    uint16_t RWordData[1];
} ZPR_F3_RES;
typedef ZPR_F3_RES ZPR_F4_RES;

/* Single writes and diagnostics: the answer repeats the request's layout. */
typedef struct {
    uint8_t fCode;
    uint16_t bWOoffset;
    uint16_t Wworddata; /* 0xFF00 on, 0x0000 off */
} ZPR_F5_REQ;
typedef ZPR_F5_REQ ZPR_F5_RES;

typedef struct {
    uint8_t fCode;
    uint16_t wWORoffset;
    uint16_t Wworddata;
} ZPR_F6_REQ;
typedef ZPR_F6_REQ ZPR_F6_RES;

typedef struct {
    uint8_t fCode;
    uint16_t subFunction;
    uint16_t Dworddata;
} ZPR_F8_REQ;
typedef ZPR_F8_REQ ZPR_F8_RES;

/* Mask Write Register: the register becomes (its value AND andMask) OR (orMask AND NOT
 * andMask); the answer repeats the request. */
typedef struct {
    uint8_t fCode;
    uint16_t wWORoffset;
    uint16_t andMask;
    uint16_t orMask;
} ZPR_F22_REQ;
typedef ZPR_F22_REQ ZPR_F22_RES;

/* Multiple writes and read/write. */
typedef struct {
    uint8_t fCode;
    uint16_t bWOoffset;
    uint16_t WBitCount;
    uint8_t WByteCount;
    uint8_t WByteData[1];
} ZPR_F15_REQ;

typedef struct {
    uint8_t fCode;
    uint16_t wWORoffset;
    uint16_t WWordCount;
    uint8_t WByteCount;
    uint16_t WWordData[1];
} ZPR_F16_REQ;

typedef struct {
    uint8_t fCode;
    uint16_t wRIRoffset;
    uint16_t RWordCount;
    uint16_t wWORoffset;
    uint16_t WWordCount;
    uint8_t WByteCount;
    uint16_t WWordData[1];
} ZPR_F23_REQ;

typedef struct {
    uint8_t fCode;
    uint16_t bWOoffset;
    uint16_t WBitCount;
} ZPR_F15_RES;

typedef struct {
    uint8_t fCode;
    uint16_t wWORoffset;
    uint16_t WWordCount;
} ZPR_F16_RES;

typedef ZPR_F3_RES ZPR_F23_RES;

#pragma pack(pop)

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the shell commands ZPR_DRV_DEBUG, ZPR_Trace and ZPR_Test, once per process;
 * loading the library already does it. */
epicsShareFunc void drvZephrun_Register(void);

#ifdef __cplusplus
}
#endif

#endif
