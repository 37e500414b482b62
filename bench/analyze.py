#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Turns the host benchmark's valgrind output into per-command figures.

  analyze.py callgrind ROOT PROGRAM_STDOUT CALLGRIND_OUT_PREFIX
  analyze.py lackey ROOT PROGRAM PROGRAM_STDOUT  < lackey trace (after the run)

callgrind: the instructions of the driver's own functions (files under
platform/, driver/, ahci/, passthru/ of ROOT), their calls into the C
library's memset/memcpy counted as theirs; the busy-wait of MicroDelay and
WaitPmTimerTicks and everything of the simulator left out.

lackey: every store made by a driver instruction (or by a C library routine
the driver called), by where it went: the DMA areas, the stack, elsewhere.

  analyze.py table CALLGRIND_JSON LACKEY_JSON

table: the figures of both as a Markdown table, for README.

The first two print one JSON object on stdout.
"""
import bisect
import json
import re
import subprocess
import sys

DRIVER_DIRS = ("/platform/", "/driver/", "/ahci/", "/passthru/")
SPIN = ("MicroDelay", "WaitPmTimerTicks")
LIBC_MEM = re.compile(r"(^|_)mem(set|cpy|move)")


def is_driver_file(root, path):
    if not path.startswith(root):
        return False
    rest = path[len(root):]
    return any(rest.startswith(d) for d in DRIVER_DIRS)


def program_lines(path):
    segments, addresses, ports = {}, {}, []
    dma = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "SEGMENT":
                seg = {"name": words[1]}
                for w in words[2:]:
                    k, v = w.split("=")
                    seg[k] = float(v) if "." in v else int(v)
                segments[seg["name"]] = seg
            elif words[0] == "ADDRESS":
                if words[1] == "dma":
                    dma.append((int(words[2], 16), int(words[3])))
                else:
                    addresses[words[1]] = [int(w, 16) if w.startswith("0x") else int(w) for w in words[2:]]
            elif words[0] == "REGISTERS":
                addresses["registers " + words[1]] = words[2:]
            elif words[0] == "PORT":
                ports.append(line.strip())
    return segments, addresses, dma, ports


# ---------------------------------------------------------------- callgrind
def parse_callgrind(path, root):
    files, names = {}, {}
    fn_file = {}
    self_cost, call_cost, call_count = {}, {}, {}
    cur_fl = cur_fn = None
    pending_call = None  # (callee, count) waiting for its cost line
    callee = None

    def ref(table, text):
        m = re.match(r"\((\d+)\)\s*(.*)", text)
        if not m:
            return text
        key = int(m.group(1))
        if m.group(2):
            table[key] = m.group(2)
        return key

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("fl="):
                cur_fl = ref(files, line[3:])
            elif line.startswith(("fi=", "fe=")):
                ref(files, line[3:])
            elif line.startswith("fn="):
                cur_fn = ref(names, line[3:])
                fn_file.setdefault(cur_fn, cur_fl)
            elif line.startswith(("cfi=", "cfl=")):
                ref(files, line[4:])
            elif line.startswith("cob=") or line.startswith("ob="):
                pass
            elif line.startswith("cfn="):
                callee = ref(names, line[4:])
            elif line.startswith("calls="):
                pending_call = (callee, int(line[6:].split()[0]))
            elif line[0] in "0123456789+-*":
                parts = line.split()
                if len(parts) < 2:
                    continue
                cost = int(parts[1])
                if pending_call is not None:
                    key = (cur_fn, pending_call[0])
                    call_cost[key] = call_cost.get(key, 0) + cost
                    call_count[key] = call_count.get(key, 0) + pending_call[1]
                    pending_call = None
                else:
                    self_cost[cur_fn] = self_cost.get(cur_fn, 0) + cost
            # other header lines ignored

    def name(fn):
        return names.get(fn, str(fn))

    def driver(fn):
        return is_driver_file(root, files.get(fn_file.get(fn), ""))

    def spin(fn):
        return name(fn).split("(")[0] in SPIN

    own = spin_ir = sim = 0
    by_function = {}
    for fn, cost in self_cost.items():
        if driver(fn) and not spin(fn):
            own += cost
            by_function[name(fn)] = by_function.get(name(fn), 0) + cost
        elif driver(fn):
            spin_ir += cost
        else:
            sim += cost
    delays = 0
    for (caller, target), cost in call_cost.items():
        if not driver(caller) or spin(caller):
            continue
        if LIBC_MEM.search(name(target)) and not driver(target):
            own += cost
            sim -= cost
            key = name(caller) + " -> " + name(target).split("(")[0]
            by_function[key] = by_function.get(key, 0) + cost
        if name(target).split("(")[0] == "MicroDelay":
            delays += call_count[(caller, target)]
    return {"own": own, "spin": spin_ir, "other": sim, "delays": delays, "by_function": by_function}


# ---------------------------------------------------------------- lackey
def symbol_ranges(program, root):
    """(start, end, kind) of every function in the executable, by link address;
    kind is driver, spin or other."""
    out = subprocess.run(["nm", "-l", "-S", "--defined-only", program], capture_output=True, text=True,
                         check=True).stdout
    ranges = []
    anchor = None
    for line in out.splitlines():
        parts = line.split(None, 4)
        if len(parts) < 4 or parts[2].lower() not in ("t", "w"):
            continue
        start, size, name = int(parts[0], 16), int(parts[1], 16), parts[3]
        rest = line.split("\t", 1)[1] if "\t" in line else ""
        path = rest.rsplit(":", 1)[0]
        if name == "_Z9HbaRead32P19EFI_PCI_IO_PROTOCOLj":
            anchor = start
        if is_driver_file(root, path):
            kind = "spin" if any(s in name for s in ("10MicroDelay", "16WaitPmTimerTicks")) else "driver"
        else:
            kind = "other"
        ranges.append((start, start + size, kind))
    ranges.sort()
    return ranges, anchor


def run_lackey(root, program, stdout_path):
    # Run after the program has ended: its output says where things were.
    ranges, anchor = symbol_ranges(program, root)
    segments, addresses, dma, _ = program_lines(stdout_path)
    base = addresses["HbaRead32"][0] - anchor
    starts = [r[0] + base for r in ranges]
    ends = [r[1] + base for r in ranges]
    kinds = [r[2] for r in ranges]
    exe_lo, exe_hi = starts[0], max(ends)
    marker = addresses["marker"][0]
    stack = addresses["stack"][0]
    names = ["discovery", "read4k", "identify"]

    owner = "other"
    marks = 0
    stores = [[] for _ in names]
    last_addr = None
    for line in sys.stdin:
        if line[0] == "I":
            addr = int(line[3:line.index(",")], 16)
            if addr == last_addr:
                continue
            last_addr = addr
            if exe_lo <= addr < exe_hi:
                i = bisect.bisect_right(starts, addr) - 1
                if i >= 0 and addr < ends[i]:
                    owner = kinds[i]
                # a stub between functions keeps the caller's owner
            continue
        if line[1] not in "SM":
            continue
        comma = line.index(",")
        where = int(line[3:comma], 16)
        size = int(line[comma + 1:])
        if where == marker:
            marks += 1
            continue
        if owner != "driver" or marks % 2 == 0 or marks // 2 >= len(names):
            continue
        stores[marks // 2].append((where, size))
    data_lo, data_size = addresses["data"]
    totals = []
    for seg in stores:
        t = dict(dma=0, stack=0, data=0, other=0, stores=len(seg))
        for where, size in seg:
            if any(lo <= where < lo + n for lo, n in dma):
                t["dma"] += size
            elif data_lo <= where < data_lo + data_size:
                t["data"] += size
            elif stack - (8 << 20) <= where <= stack + (1 << 16):
                t["stack"] += size
            else:
                t["other"] += size
        totals.append(t)
    result = {}
    for name, t in zip(names, totals):
        n = segments.get(name, {}).get("commands", 0) or 1
        result[name] = {k: v / n for k, v in t.items()}
    print(json.dumps(result))


# What clearing the whole command table before every command would write.
WHOLE_TABLE_CLEAR = 0x100070


def table(callgrind_path, lackey_path):
    cg = json.load(open(callgrind_path))
    lk = json.load(open(lackey_path))
    seg = cg["segments"]

    def per(name, key):
        return seg[name][key] / seg[name]["commands"]

    def n(x):
        return f"{x:,.0f}"

    rows = [("the driver's own instructions", lambda k: n(cg[k]["per_command"]["own"])),
            ("busy-wait polls of 100 µs (their spin left out)", lambda k: n(cg[k]["per_command"]["delays"])),
            ("simulator instructions (left out)", lambda k: n(cg[k]["per_command"]["other"])),
            ("register reads / writes", lambda k: f"{per(k, 'mmio_reads'):.0f} / {per(k, 'mmio_writes'):.0f}"),
            ("bytes the driver writes: DMA areas", lambda k: n(lk[k]["dma"])),
            ("bytes the driver writes: stack", lambda k: n(lk[k]["stack"])),
            ("bytes the driver writes: elsewhere (saved bases, status block)", lambda k: n(lk[k]["other"])),
            # The driver clears the table's head (128 bytes) and the one PRD
            # the previous command left, not the whole 0x100070 bytes.
            ("DMA-area bytes with the whole command table cleared each time",
             lambda k: n(lk[k]["dma"] - 128 - 16 + WHOLE_TABLE_CLEAR)),
            ]
    print("| per command | READ DMA EXT, 4 KiB | IDENTIFY DEVICE (PIO) |")
    print("|---|---:|---:|")
    for label, f in rows:
        print(f"| {label} | {f('read4k')} | {f('identify')} |")
    for name, sequence in cg.get("registers", {}).items():
        print()
        print(f"Register accesses of one {name} command, in order ({len(sequence)}):")
        print()
        print("    " + " ".join(sequence))
    d = cg["discovery"]
    print()
    print("| discovery on the simulated HBA (disks on ports 0 and 1, ports 2 to 5 empty) | figure |")
    print("|---|---:|")
    for line in sorted(cg["ports"], key=lambda l: "" if " before " in l else l):
        words = line.split()
        fields = dict(w.split("=") for w in words[2:])
        if words[1] == "before":
            print(f"| before the first port (HBA reset, DMA areas), virtual ms | {float(fields['ms']):.3f} |")
        elif fields["device"] == "1":
            print(f"| port {words[1]}, disk, virtual ms (no fixed wait; 100 µs command polls) | {float(fields['ms']):.3f} |")
        else:
            print(f"| port {words[1]}, empty, virtual ms (fixed: 10 link polls 1 ms apart) | {float(fields['ms']):.3f} |")
    print(f"| all of Start, virtual ms | {seg['discovery']['virtual_ms']:.3f} |")
    print(f"| the driver's own instructions | {n(d['own'])} |")
    clear = sum(v for k, v in d["top"] if "memset" in k)
    print(f"| of which clearing the new DMA areas (valgrind counts each byte of rep stos) | {n(clear)} |")
    print(f"| register reads / writes | {seg['discovery']['mmio_reads']} / {seg['discovery']['mmio_writes']} |")


def main():
    mode = sys.argv[1]
    if mode == "callgrind":
        root, stdout_path, prefix = sys.argv[2], sys.argv[3], sys.argv[4]
        segments, _, _, ports = program_lines(stdout_path)
        _, addresses, _, _ = program_lines(stdout_path)
        result = {"segments": segments, "ports": ports,
                  "registers": {k.split()[1]: v for k, v in addresses.items() if k.startswith("registers ")}}
        for i, name in enumerate(["discovery", "read4k", "identify"], start=1):
            figures = parse_callgrind(f"{prefix}.{i}", root)
            n = segments.get(name, {}).get("commands", 0) or 1
            figures["per_command"] = {k: figures[k] / n for k in ("own", "spin", "other", "delays")}
            top = sorted(figures.pop("by_function").items(), key=lambda kv: -kv[1])[:12]
            figures["top"] = [(k, v / n) for k, v in top]
            result[name] = figures
        print(json.dumps(result))
    elif mode == "table":
        table(sys.argv[2], sys.argv[3])
    elif mode == "lackey":
        run_lackey(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("usage: analyze.py callgrind|lackey ...")


if __name__ == "__main__":
    main()
