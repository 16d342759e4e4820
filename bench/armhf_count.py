#!/usr/bin/env python3
"""Counts the guest instructions qemu-user executed in one stretch of its log.
qemu runs with "-d in_asm,exec,nochain": every translated block is logged once with its guest
instructions ("IN:" then one "0x<pc>:" line per instruction), and every executed block is logged
as a "Trace" line naming its guest pc (nochain makes every block pass the logging, none is
chained to the next). The count is the sum, over the Trace lines between two byte offsets of the
log, of the number of instructions of the block last translated at that pc.
Usage: armhf_count.py LOG START_OFFSET END_OFFSET   -> prints the instruction count"""
import sys


def block_sizes(lines, sizes):
    """Reads IN blocks from lines into sizes (pc -> instructions); returns nothing."""
    start = None
    n = 0
    for line in lines:
        if line.startswith(b"0x"):
            if start is None:
                start = int(line[2:line.index(b":")], 16)
            n += 1
        elif line.startswith(b"IN:"):
            start, n = None, 0
        elif start is not None:  # the blank line closing a block
            sizes[start] = n
            start, n = None, 0
    if start is not None:
        sizes[start] = n


def trace_pc(line):
    # Trace 0: 0x7f8d380000c0 [00000480/3f7f08a0/00000000/00000200] symbol
    fields = line[line.index(b"[") + 1:line.index(b"]")].split(b"/")
    return int(fields[1], 16)


def main():
    path, begin, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sizes = {}
    with open(path, "rb") as log:
        # Blocks translated before the stretch: only the IN parts of the log matter there.
        while log.tell() < begin:
            chunk = log.readlines(min(1 << 24, begin - log.tell()) or 1)
            if not chunk:
                break
            block_sizes((l for l in chunk if not l.startswith(b"Trace")), sizes)
        total = 0
        unknown = 0
        start = None
        n = 0
        for line in log:
            if log.tell() > end:
                break
            if line.startswith(b"Trace"):
                if start is not None:
                    sizes[start] = n
                    start, n = None, 0
                pc = trace_pc(line)
                if pc in sizes:
                    total += sizes[pc]
                else:
                    unknown += 1
            elif line.startswith(b"0x"):
                if start is None:
                    start = int(line[2:line.index(b":")], 16)
                n += 1
            elif line.startswith(b"IN:") or not line.strip():
                if start is not None:
                    sizes[start] = n
                start, n = None, 0
        print(total)
        if unknown:
            print(f"armhf_count: {unknown} executed blocks without a translation", file=sys.stderr)


if __name__ == "__main__":
    main()
