// The statement splitter alone over a script read into memory, fed in 64 KiB pieces, and
// over the same amount of COPY ... FROM STDIN data made here (rows as pg_dump writes them).
// Prints MB/s (best of three runs) beside a peer measured in the same run on the same
// pieces: a plain line scan (memchr for each LF), the least any line-aware reader does. The
// UTF-8 detector, which the runner passes over a file without a byte-order mark, is
// measured on the script too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "db/ScriptDecoder.h"
#include "db/ScriptSplitter.h"

using namespace tarpelo::db;

namespace {

constexpr size_t kPiece = 65536;

struct Timing {
    double wall = 1e30;
    double cpu = 1e30;
};

// The machine is shared, so the CPU time of the process is kept beside the wall time.
Timing BestOfThree(const std::function<void()>& run) {
    Timing best;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        run();
        best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        best.cpu = std::min(best.cpu, double(std::clock() - cpuStart) / CLOCKS_PER_SEC);
    }
    return best;
}

template <typename F>
void InPieces(const std::string& text, F&& feed) {
    for (size_t at = 0; at < text.size(); at += kPiece) feed(text.data() + at, std::min(kPiece, text.size() - at));
}

struct Count : IStatementSink {
    size_t statements = 0, bytes = 0;
    void OnStatement(const TSqlStatement& s) override {
        ++statements;
        bytes += s.Text.size();
    }
    void OnCopyData(std::string_view data) override { bytes += data.size(); }
};

size_t SplitAll(const std::string& text) {
    Count sink;
    TStatementSplitter splitter;
    InPieces(text, [&](const char* p, size_t n) { splitter.Feed(p, n, sink); });
    splitter.Finish(sink);
    return sink.statements;
}

size_t CountLines(const std::string& text) {
    size_t lines = 0;
    InPieces(text, [&](const char* p, size_t n) {
        const char* end = p + n;
        while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(lf) + 1;
        }
    });
    return lines;
}

std::string CopyScript(size_t bytes) {
    std::string script = "copy public.vendas (id, cliente, obs, valor, data) from stdin;\n";
    for (size_t i = 0; script.size() < bytes; ++i) {
        script += std::to_string(i) + "\tCliente " + std::to_string(i % 977) +
                  "\tobs; com 'aspas' e \\\\ e -- nada\t" + std::to_string(i % 10000) + ".50\t" +
                  (i % 7 == 0 ? "\\N" : "2024-05-17") + "\n";
    }
    return script + "\\.\n";
}

double Mbps(size_t bytes, double seconds) { return bytes / 1e6 / seconds; }

void Report(const char* what, const std::string& text, size_t statements) {
    const Timing split = BestOfThree([&] { SplitAll(text); });
    volatile size_t lines = 0;
    const Timing peer = BestOfThree([&] { lines = CountLines(text); });
    std::printf("%s: %.1f MB, %zu statements: %.0f MB/s wall (%.3f s), %.0f MB/s CPU (%.3f s)\n", what,
                text.size() / 1e6, statements, Mbps(text.size(), split.wall), split.wall,
                Mbps(text.size(), split.cpu), split.cpu);
    std::printf("   peer, a memchr line scan of the same pieces: %.0f MB/s CPU; splitter / peer %.2f\n",
                Mbps(text.size(), peer.cpu), peer.cpu / split.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: db_bench_split SCRIPT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string script = ss.str();

    Report("splitter", script, SplitAll(script));
    {
        const std::string copy = CopyScript(script.size());
        Report("splitter, COPY data", copy, SplitAll(copy));
    }

    bool utf8 = false;
    const Timing detect = BestOfThree([&] {
        TUtf8Detector detector;
        InPieces(script, [&](const char* p, size_t n) { detector.Feed(p, n); });
        utf8 = detector.IsUtf8();
    });
    std::printf("UTF-8 detector: %.0f MB/s CPU (%.3f s), says %s\n", Mbps(script.size(), detect.cpu), detect.cpu,
                utf8 ? "UTF-8" : "not UTF-8");
    return 0;
}
