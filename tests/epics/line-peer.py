#!/usr/bin/python3
"""pymodbus serving several units on one line, for tests/epics/serial.sh: an independent
implementation of the serial side beside the simulator.

  line-peer.py rtu|ascii DEVICE UNITS [PRESET...]   a serial server on DEVICE
  line-peer.py rtutcp PORT UNITS [PRESET...]        RTU frames on TCP 127.0.0.1:PORT

UNITS is a list such as 1,2,3: each unit has a map of its own (1000 coils, inputs and
registers of each table, zero-based), the same presets in each; a unit not listed is never
answered, and unit 0 is the broadcast, whose writes reach every unit. A PRESET is
TABLE:ADDRESS=V[,V...] (co, di, hr, ir; values -32768..65535, 0x hexadecimal too).
Standard input takes commands, one a line, each answered with one line:
  get UNIT TABLE:ADDRESS[,COUNT]   "UNIT TABLE:ADDRESS,COUNT = V V..." (registers unsigned)
  set UNIT TABLE:ADDRESS=V[,V...]  "ok"
"line-peer: serving ..." says that the line is open (the TCP port listens).
"""
import asyncio
import logging
import sys
import threading

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

logging.basicConfig(level=logging.CRITICAL)

SIZE = 1000
TABLES = {"co": 1, "di": 2, "hr": 3, "ir": 4}


def number(text):
    value = int(text, 0)
    if not -32768 <= value <= 65535:
        raise ValueError(text)
    return value & 0xFFFF


def target(word, separator):
    table, _, rest = word.partition(":")
    address, _, values = rest.partition(separator)
    return TABLES[table], int(address, 0), values


def unit_map():
    def block():
        return ModbusSequentialDataBlock(0, [0] * SIZE)
    return ModbusSlaveContext(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)


def store(device, word):
    fx, address, values = target(word, "=")
    device.setValues(fx, address, [number(v) for v in values.split(",")])


def command(context, line):
    verb, unit, word = line.split()
    device = context[int(unit)]
    if verb == "set":
        store(device, word)
        return "ok"
    fx, address, count = target(word, ",")
    count = int(count or "1")
    values = device.getValues(fx, address, count)
    return "%s %s,%d = %s" % (unit, word.split(",")[0], count,
                              " ".join(str(int(v)) for v in values))


def commands(context):
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = command(context, line)
        except (KeyError, ValueError, IndexError) as fault:
            reply = "bad command '%s' (%s)" % (line.strip(), fault)
        print("line-peer:", reply, flush=True)


async def serve(argv):
    kind = argv[1]
    units = [int(u) for u in argv[3].split(",")]
    slaves = {}
    for unit in units:
        slaves[unit] = unit_map()
        for word in argv[4:]:
            store(slaves[unit], word)
    context = ModbusServerContext(slaves=slaves, single=False)
    options = dict(ignore_missing_slaves=True, broadcast_enable=True)
    if kind == "rtutcp":
        server = ModbusTcpServer(context, ModbusRtuFramer, address=("127.0.0.1", int(argv[2])),
                                 **options)
        serving = asyncio.create_task(server.serve_forever())
        await server.serving
    else:
        framer = ModbusRtuFramer if kind == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, port=argv[2], baudrate=19200, bytesize=8,
                                    parity="N", stopbits=1, timeout=0.005, **options)
        await server.start()
        serving = asyncio.create_task(server.serve_forever())
    threading.Thread(target=commands, args=(context,), daemon=True).start()
    print("line-peer: serving", kind, argv[2], "units", argv[3], flush=True)
    await serving


if __name__ == "__main__":
    asyncio.run(serve(sys.argv))
