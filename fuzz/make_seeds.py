#!/usr/bin/env python3
"""Writes the seed corpus: valid device answers to each of the eleven operations."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(op, a1, n1, a2, n2, answer):
    return struct.pack(">BHHHHH", op, a1, n1, a2, n2, len(answer)) + answer


def adu(tid, pdu, unit=1):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def words(values):
    return b"".join(struct.pack(">H", v) for v in values)


# (op, a1, n1, a2, n2, response PDU) for each operation, answered correctly
ANSWERS = [
    (0, 0, 10, 0, 0, bytes([0x01, 2, 0x55, 0x01])),
    (1, 16, 16, 0, 0, bytes([0x02, 2, 0xF0, 0x0F])),
    (2, 16, 2, 0, 0, bytes([0x03, 4]) + words([0x1234, 0xABCD])),
    (3, 0, 3, 0, 0, bytes([0x04, 6]) + words([1, 2, 3])),
    (4, 7, 1, 0, 0, bytes([0x05, 0, 7, 0xFF, 0])),
    (5, 1, 0x1234, 0, 0, bytes([0x06, 0, 1, 0x12, 0x34])),
    (6, 0, 0xA55A, 0, 0, bytes([0x08, 0, 0, 0xA5, 0x5A])),
    (7, 0, 10, 0x55, 0, bytes([0x0F, 0, 0, 0, 10])),
    (8, 0, 3, 7, 0, bytes([0x10, 0, 0, 0, 3])),
    (9, 0, 2, 8, 1, bytes([0x17, 4]) + words([5, 6])),
    (10, 5, 0xFF0F, 0x0030, 0, bytes([0x16, 0, 5, 0xFF, 0x0F, 0x00, 0x30])),
]


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for op, a1, n1, a2, n2, pdu in ANSWERS:
        with open(os.path.join(corpus, "answer-f%d" % pdu[0]), "wb") as f:
            f.write(record(op, a1, n1, a2, n2, adu(0, pdu)))
    with open(os.path.join(corpus, "all-in-turn"), "wb") as f:
        for tid, (op, a1, n1, a2, n2, pdu) in enumerate(ANSWERS):
            f.write(record(op, a1, n1, a2, n2, adu(tid, pdu)))
    with open(os.path.join(corpus, "exception-then-read"), "wb") as f:
        f.write(record(2, 0, 1, 0, 0, adu(0, bytes([0x83, 2]))))
        f.write(record(2, 0, 1, 0, 0, adu(1, bytes([0x03, 2, 0, 42]))))
    with open(os.path.join(corpus, "two-answers-in-one-delivery"), "wb") as f:
        f.write(record(5, 1, 2, 0, 0, adu(0, bytes([6, 0, 1, 0, 2])) + adu(1, bytes([6, 0, 1, 0, 3]))))
        f.write(record(5, 1, 3, 0, 0, b""))


if __name__ == "__main__":
    main()
