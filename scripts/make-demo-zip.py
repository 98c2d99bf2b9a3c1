#!/usr/bin/env python3
"""Packs the demo scripts into Update/SQL.zip (deflated), as the shop receives them."""
import sys
import zipfile
from pathlib import Path

src, target = Path(sys.argv[1]), Path(sys.argv[2])
target.parent.mkdir(parents=True, exist_ok=True)
with zipfile.ZipFile(target, "w", compression=zipfile.ZIP_DEFLATED) as archive:
    for script in sorted(src.glob("*.sql")):
        archive.write(script, script.name)
print(target)
