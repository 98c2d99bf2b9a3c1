#!/usr/bin/env python3
"""Generates benchmark scripts.
  gen_script.py exec OUT [N]    N (20,000) statements: INSERTs and UPDATEs on one table, a few
                                CREATE/DROP, functions with $$ bodies; re-runnable; one a line.
  gen_script.py short OUT N     N short INSERTs into one table (after its DROP and CREATE).
  gen_script.py rows OUT N      a DROP and a CREATE, then per row an INSERT and an UPDATE by
                                primary key: 2 N + 2 statements; re-runnable. Each row keeps
                                the server's clock at its INSERT (t0) and UPDATE (t1), so the
                                statements' own span can be read back.
  gen_script.py big OUT MB      a script of about MB megabytes of mixed statements."""
import sys


def exec_script(out, count=20000):
    lines = ["drop table if exists bench_t;", "create table bench_t(id int primary key, v text, n numeric(12,2));"]
    i = 0
    while len(lines) < count:
        k = len(lines)
        if k % 1000 == 0:
            lines.append(f"create or replace function bench_f{k}() returns int as $$ begin return {k}; end; $$ language plpgsql;")
        elif k % 1000 == 1:
            lines.append(f"drop function if exists bench_f{k - 1}();")
        elif k % 2500 == 2:
            lines.append(f"create table if not exists bench_x{k}(a int); ")
        elif k % 2500 == 3:
            lines.append(f"drop table if exists bench_x{k - 1};")
        elif k % 2:
            i += 1
            lines.append(f"insert into bench_t values ({i}, 'linha {i}; com ''aspas''', {i}.25);")
        else:
            lines.append(f"update bench_t set v = v || '-', n = n + 1 where id = {max(i, 1)};")
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines[:count]) + "\n")


def short_script(out, count):
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("drop table if exists bench_m;\ncreate table bench_m(v int);\n")
        for i in range(count - 2):
            f.write(f"insert into bench_m values ({i});\n")


def rows_script(out, rows):
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("drop table if exists bench_r;\ncreate table bench_r(id int primary key, v text, n int, t0 timestamptz default clock_timestamp(), t1 timestamptz);\n")
        for i in range(1, rows + 1):
            f.write(f"insert into bench_r values ({i}, 'linha {i}', {i});\n")
            f.write(f"update bench_r set v = v || '-', n = n + 1, t1 = clock_timestamp() where id = {i};\n")


def big_script(out, mb):
    block = []
    for i in range(1000):
        block.append(f"insert into vendas (id, cliente, obs, valor) values ({i}, 'Cliente {i}', 'obs; com ''aspas'' e -- nada', {i}.50);")
        block.append(f"update estoque set qtd = qtd - 1 /* baixa; */ where produto = {i} and loja in (1, 2, 3);")
        if i % 50 == 0:
            block.append(f"-- função {i}\ncreate or replace function f{i}(a int) returns int as $fn$\nbegin\n  return a + {i}; -- soma\nend;\n$fn$ language plpgsql;")
            block.append(f"create procedure p{i}() begin atomic insert into t values ({i}); select case when true then 1 end; end;")
    text = ("\n".join(block) + "\n").encode("utf-8")
    target = mb * 1000 * 1000
    with open(out, "wb") as f:
        written = 0
        while written < target:
            f.write(text)
            written += len(text)


if __name__ == "__main__":
    if sys.argv[1] == "exec":
        exec_script(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 20000)
    elif sys.argv[1] == "short":
        short_script(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "rows":
        rows_script(sys.argv[2], int(sys.argv[3]))
    else:
        big_script(sys.argv[2], int(sys.argv[3]))
