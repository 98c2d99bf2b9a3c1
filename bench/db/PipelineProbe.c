/* The server's pipelined limit, natively: every line of a script is one statement, sent
 * with libpq's pipeline mode (PQsendQueryParams plus PQpipelineSync each, as the runner
 * sends them) with up to WINDOW in flight, results read back as they arrive. Connects with
 * the PG* environment to the database in argv[2]. Prints the statements per second. */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Reads what has arrived for the pending statements; returns how many completed. */
static long collect(PGconn* conn, long pending, long* errors) {
    long done = 0;
    while (done < pending && !PQisBusy(conn)) {
        PGresult* r = PQgetResult(conn);
        if (!r) {
            if (PQstatus(conn) != CONNECTION_OK) return -1;
            continue;
        }
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_PIPELINE_SYNC) ++done;
        else if (st == PGRES_FATAL_ERROR) ++*errors;
        PQclear(r);
    }
    return done;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: db_bench_pipeline_probe SCRIPT DATABASE [WINDOW]\n");
        return 2;
    }
    const long window = argc > 3 ? atol(argv[3]) : 1000;
    FILE* f = fopen(argv[1], "rb");
    if (!f) { perror(argv[1]); return 2; }
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc(size + 1);
    if (fread(text, 1, size, f) != (size_t)size) { perror("read"); return 2; }
    text[size] = 0;
    fclose(f);

    const char* keys[] = {"dbname", NULL};
    const char* values[] = {argv[2], NULL};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) != CONNECTION_OK) { fprintf(stderr, "%s", PQerrorMessage(conn)); return 1; }
    PQenterPipelineMode(conn);
    PQsetnonblocking(conn, 1);

    const double start = now();
    long sent = 0, completed = 0, errors = 0;
    char* line = text;
    for (;;) {
        while (*line && sent - completed < window) {
            char* end = strchr(line, '\n');
            if (end) *end = 0;
            if (*line) {
                PQsendQueryParams(conn, line, 0, NULL, NULL, NULL, NULL, 0);
                PQpipelineSync(conn);
                ++sent;
            }
            line = end ? end + 1 : line + strlen(line);
        }
        if (completed == sent && !*line) break;
        const int unsent = PQflush(conn);
        fd_set readSet, writeSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_SET(PQsocket(conn), &readSet);
        if (unsent > 0) FD_SET(PQsocket(conn), &writeSet);
        select(PQsocket(conn) + 1, &readSet, &writeSet, NULL, NULL);
        if (!PQconsumeInput(conn)) { fprintf(stderr, "%s", PQerrorMessage(conn)); return 1; }
        const long done = collect(conn, sent - completed, &errors);
        if (done < 0) { fprintf(stderr, "%s", PQerrorMessage(conn)); return 1; }
        completed += done;
    }
    const double s = now() - start;
    printf("pipeline probe: %ld statements, %ld errors, %.3f s, %.0f statements/s\n", completed, errors, s, completed / s);
    PQfinish(conn);
    free(text);
    return errors ? 1 : 0;
}
