// The statement splitter alone over a script read into memory, fed in 64 KiB pieces.
// Prints MB/s (best of three runs) and the number of statements.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "db/ScriptSplitter.h"

using namespace tarpelo::db;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: db_bench_split SCRIPT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string script = ss.str();
    struct Count : IStatementSink {
        size_t n = 0, bytes = 0;
        void OnStatement(const TSqlStatement& s) override {
            ++n;
            bytes += s.Text.size();
        }
    };
    double best = 1e30, bestCpu = 1e30;
    size_t statements = 0;
    for (int run = 0; run < 3; ++run) {
        Count sink;
        TStatementSplitter splitter;
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        for (size_t at = 0; at < script.size(); at += 65536) {
            const size_t n = std::min<size_t>(65536, script.size() - at);
            splitter.Feed(script.data() + at, n, sink);
        }
        splitter.Finish(sink);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, s);
        bestCpu = std::min(bestCpu, double(std::clock() - cpuStart) / CLOCKS_PER_SEC);
        statements = sink.n;
    }
    // The machine is shared, so the CPU time of the process is printed beside the wall time.
    std::printf("splitter: %.1f MB, %zu statements: %.0f MB/s wall (%.3f s), %.0f MB/s CPU (%.3f s)\n",
                script.size() / 1e6, statements, script.size() / 1e6 / best, best, script.size() / 1e6 / bestCpu,
                bestCpu);
    return 0;
}
