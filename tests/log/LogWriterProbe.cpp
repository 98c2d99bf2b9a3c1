// Helper program for the log tests: writes count lines "probe.linha p=<tag> n=<i> pad=<x...>"
// through TLogFile into folder (fallback folder, rollover size as given), the padding's
// length varying so lines of two writers differ in size.
//   log_writer_probe.exe <folder> <fallback> <rollover bytes> <tag> <count>
#include <windows.h>

#include <string>

#include "log/LogFile.h"

using namespace tarpelo;

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) return 3;
    log::TLogFile file(argv[1], argv[2], std::stoull(argv[3]));
    const std::string tag = Utf16ToUtf8(argv[4]);
    const int count = std::stoi(argv[5]);
    for (int i = 0; i < count; ++i) {
        const std::string pad(static_cast<size_t>(1 + (i * 37) % 300), tag[0]);
        file.Write("probe.linha p=" + tag + " n=" + std::to_string(i) + " pad=" + pad);
    }
    return file.Failed() ? 1 : 0;
}
