// A validation pass as the runner makes it, natively: the file read in 64 KiB pieces,
// decoded to UTF-8 (mark, else a single-byte code page), split, nothing kept. run.sh
// measures its peak memory with /usr/bin/time -v.
#include <cstdio>
#include <string>
#include <vector>

#include "db/ScriptDecoder.h"
#include "db/ScriptSplitter.h"

using namespace tarpelo::db;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: db_bench_validate SCRIPT\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    struct Count : IStatementSink {
        size_t n = 0;
        void OnStatement(const TSqlStatement&) override { ++n; }
    } sink;
    TLatin1Decoder ansi;
    TScriptDecoder decoder(ansi);
    TStatementSplitter splitter;
    std::vector<char> buffer(65536);
    std::string decoded;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
        decoded.clear();
        decoder.Decode(buffer.data(), got, decoded);
        splitter.Feed(decoded.data(), decoded.size(), sink);
    }
    decoded.clear();
    decoder.Finish(decoded);
    splitter.Feed(decoded.data(), decoded.size(), sink);
    splitter.Finish(sink);
    std::fclose(f);
    std::printf("validated %zu statements\n", sink.n);
    return 0;
}
