#!/usr/bin/python3
"""pymodbus as an independent server for the checks of tests/serial_peers.sh.

  serial-peer.py rtu|ascii DEVICE BAUD UNIT     a serial server on DEVICE (8N1)
  serial-peer.py rtutcp PORT UNIT               RTU frames on TCP 127.0.0.1:PORT

The map (zero-based): holding registers 0..99 hold 1000 + address, input registers
2000 + address, discrete inputs on where address % 3 == 0; coils off. Only UNIT answers.
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer, StartTcpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer

logging.basicConfig(level=logging.ERROR)


def context(unit):
    size = 100
    device = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [a % 3 == 0 for a in range(size)]),
        co=ModbusSequentialDataBlock(0, [False] * size),
        hr=ModbusSequentialDataBlock(0, [1000 + a for a in range(size)]),
        ir=ModbusSequentialDataBlock(0, [2000 + a for a in range(size)]),
        zero_mode=True)
    return ModbusServerContext(slaves={unit: device}, single=False)


def main(argv):
    print("serial-peer: serving", " ".join(argv[1:]), flush=True)
    if argv[1] == "rtutcp":
        StartTcpServer(context=context(int(argv[3])), framer=ModbusRtuFramer,
                       address=("127.0.0.1", int(argv[2])), ignore_missing_slaves=True)
    else:
        framer = ModbusRtuFramer if argv[1] == "rtu" else ModbusAsciiFramer
        StartSerialServer(context=context(int(argv[4])), framer=framer, port=argv[2],
                          baudrate=int(argv[3]), bytesize=8, parity="N", stopbits=1,
                          timeout=0.005, ignore_missing_slaves=True)


if __name__ == "__main__":
    main(sys.argv)
