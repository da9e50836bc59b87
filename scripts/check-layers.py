#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header of a layer it must
not depend on, so that dependencies keep pointing one way:

    driver -> relay -> config, link, output -> json, text, os

config takes two headers of link and nothing else of it: the URL parse
(so that the loopback check reads a URL exactly as the HTTP client will)
and the time-outs (the bounds of TESSARIL_MCP_TIMEOUT are the exchange's).

Run from anywhere: python3 scripts/check-layers.py
"""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

LEAVES = {"text": set(), "os": set(), "json": {"text"}}
MIDDLE = {"os", "json", "text"}
MAY_INCLUDE = {
    **LEAVES,
    "link": MIDDLE,
    "output": MIDDLE,
    "config": MIDDLE | {"link"},
    "relay": MIDDLE | {"config", "link", "output"},
    "driver": MIDDLE | {"config", "link", "output", "relay"},
}
# Where a layer may use only some headers of another.
ONLY = {("config", "link"): {"link/url.h", "link/timeouts.h"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"', re.M)


def main() -> int:
    faults = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".h", ".cc"}:
            continue
        layer = path.relative_to(SRC).parts[0]
        if layer not in MAY_INCLUDE:
            faults.append(f"{path.relative_to(SRC)}: {layer}/ is no known layer")
            continue
        for folder, rest in INCLUDE.findall(path.read_text()):
            header = f"{folder}/{rest}"
            if folder == layer:
                continue
            allowed = folder in MAY_INCLUDE[layer]
            narrow = ONLY.get((layer, folder))
            if allowed and (narrow is None or header in narrow):
                continue
            faults.append(f"src/{path.relative_to(SRC)} includes {header}")
    for fault in faults:
        print(f"layers: {fault}", file=sys.stderr)
    if faults:
        print("layers: dependencies must point one way "
              "(see scripts/check-layers.py)", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
