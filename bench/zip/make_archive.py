#!/usr/bin/env python3
"""Writes the benchmark archive: 2,000 entries of mixed sizes, stored and deflated, about
300 MB on disk. Deterministic, so every run measures the same archive.
usage: make_archive.py <archive>"""
import random
import sys
import zipfile

ENTRIES = 2000
random.seed(20240601)
words = [("".join(random.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(random.randint(2, 12))))
         for _ in range(5000)]


def text(size):
    # SQL-like text: compresses about 3:1, like real scripts.
    out = []
    n = 0
    while n < size:
        line = "insert into %s values (%d, '%s');\n" % (random.choice(words), random.randint(0, 10**9),
                                                        " ".join(random.choices(words, k=6)))
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


total = 0
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(ENTRIES):
        # Mostly small files, some large ones: log-uniform from 200 bytes to 2.1 MiB.
        size = int(200 * (2.1 * 1024 * 1024 / 200) ** random.random())
        if i % 3 == 0:
            data = random.randbytes(size)
            method = zipfile.ZIP_STORED
        else:
            data = text(size)
            method = zipfile.ZIP_DEFLATED
        name = "dir%02d/file%04d.%s" % (i % 17, i, "bin" if method == zipfile.ZIP_STORED else "sql")
        info = zipfile.ZipInfo(name, date_time=(2024, 6, 1, 12, 0, 0))
        info.compress_type = method
        z.writestr(info, data)
        total += len(data)
print(total)
