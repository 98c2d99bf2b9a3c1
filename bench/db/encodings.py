#!/usr/bin/env python3
"""The encoding matrix: the same text in 13 encodings PostgreSQL reads, each saved as UTF-8,
UTF-8 with a byte-order mark, UTF-16 LE and its own legacy bytes (with the SET client_encoding
a pg_dump --encoding output starts with), run into a UTF8 and a LATIN1 database by native
psql -f and by the real Tarpelo.com /executar. Prints, per database, what each program stored
against the text written ("=" the text, "-" nothing, "x" other text), then the figures: cells
where psql is right, of those the ones Tarpelo agrees with, and Tarpelo's own right cells.

    bench/db/encodings.py gen FOLDER          writes the 52 scripts
    bench/db/encodings.py compare PSQL_DB TARPELO_DB DB_ENCODING
                                              reads both tables (psql on PATH, sandbox env)
"""
import csv
import io
import os
import subprocess
import sys

# name (PostgreSQL's), Python's codec for the same bytes, a text in that encoding's repertoire
ENCODINGS = [
    ("WIN1252", "cp1252", "Ação “IRMÃ” – €"),
    ("LATIN1", "latin-1", "Ação IRMÃ ç ñ ü ß ½"),
    ("LATIN9", "iso8859_15", "Ação € œ Ÿ š"),
    ("WIN1250", "cp1250", "Łódź żółć ěščř"),
    ("WIN1251", "cp1251", "Привет ёЁ №"),
    ("KOI8R", "koi8_r", "Привет мир ёЁ"),
    ("ISO_8859_7", "iso8859_7", "Καλημέρα €"),
    ("SJIS", "shift_jis", "日本語 表示 〜 − ‖ ¬ ｶﾅ"),
    ("EUC_JP", "euc_jp", "日本語 表示 〜 − ‖ ¬ 丂"),
    ("BIG5", "big5", "繁體中文 許功蓋"),
    ("GBK", "gbk", "简体中文 测试"),
    ("UHC", "cp949", "한국어 똠방각하"),
    ("EUC_KR", "euc_kr", "한국어 시험"),
]
FORMS = ["utf8", "utf8bom", "utf16le", "legacy"]


def statement(name, form, text):
    return f"insert into matriz (codificacao, forma, texto) values ('{name}', '{form}', '{text}');\n"


def generate(folder):
    os.makedirs(folder, exist_ok=True)
    for name, codec, text in ENCODINGS:
        for form in FORMS:
            body = statement(name, form, text)
            if form == "utf8":
                data = body.encode("utf-8")
            elif form == "utf8bom":
                data = b"\xef\xbb\xbf" + body.encode("utf-8")
            elif form == "utf16le":
                data = b"\xff\xfe" + body.encode("utf-16-le")
            else:
                data = (f"SET client_encoding TO '{name}';\n" + body).encode(codec)
            with open(os.path.join(folder, f"{name}-{form}.sql"), "wb") as f:
                f.write(data)


def stored(db):
    out = subprocess.run(["psql", "-X", "-q", "-A", "-d", db, "-c",
                          "copy (select codificacao, forma, texto from matriz) to stdout with (format csv)"],
                         env={**os.environ, "PGCLIENTENCODING": "UTF8"}, capture_output=True, check=True).stdout
    rows = {}
    for code, form, text in csv.reader(io.StringIO(out.decode("utf-8"))):
        rows.setdefault((code, form), []).append(text)
    return rows


def holds(text, db_encoding):
    if db_encoding.upper() == "UTF8":
        return True
    try:
        text.encode("latin-1")
        return True
    except UnicodeEncodeError:
        return False


def mark(cell, text, fits):
    if not cell:
        return "-"
    return "=" if cell == [text] else "x"


def compare(psql_db, tarpelo_db, db_encoding):
    p, t = stored(psql_db), stored(tarpelo_db)
    print(f"database {db_encoding}: psql/Tarpelo per form ('=' the text, '-' nothing, 'x' other text)")
    print(f"{'':12}" + "".join(f"{form:>11}" for form in FORMS))
    psql_right = agree = tarpelo_right = cells = 0
    differences = []
    for name, _, text in ENCODINGS:
        fits = holds(text, db_encoding)
        line = f"{name:12}"
        for form in FORMS:
            pc, tc = p.get((name, form)), t.get((name, form))
            pm, tm = mark(pc, text, fits), mark(tc, text, fits)
            line += f"{pm + '/' + tm:>11}"
            right = "=" if fits else "-"
            cells += 1
            if pm == right:
                psql_right += 1
                if pc == tc:
                    agree += 1
                else:
                    differences.append(f"{name} {form}: psql {pc!r}, Tarpelo {tc!r}")
            if tm == right:
                tarpelo_right += 1
            elif pc == tc:
                # The server's own table for these bytes differs from Python's, which wrote them.
                differences.append(f"{name} {form}: both store the same other text: {pc!r}")
            elif pm != right:
                differences.append(f"{name} {form}: both wrong: psql {pc!r}, Tarpelo {tc!r}")
        print(line)
    print(f"psql right in {psql_right} of {cells}; Tarpelo stores what psql stores in {agree} of those {psql_right}; "
          f"Tarpelo right in {tarpelo_right} of {cells}")
    for d in differences:
        print("  " + d)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "gen":
        generate(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "compare":
        compare(*sys.argv[2:])
    else:
        sys.exit(__doc__)
