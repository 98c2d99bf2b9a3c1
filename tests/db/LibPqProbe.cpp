// A small program the loader tests copy into folders of their own and start as a child:
// it loads "libpq.dll" the way the program does and prints where it came from, or the
// error's class and message.
#include <windows.h>

#include <cstdio>

#include "db/Connection.h"
#include "db/LibPq.h"

using namespace tarpelo;

int wmain(int argc, wchar_t** argv) {
    try {
        auto lib = db::pq::TLibPqLibrary::Load(argc > 1 ? argv[1] : L"libpq.dll");
        std::printf("loaded %s\n", Utf16ToUtf8(lib->FileName()).c_str());
        return 0;
    } catch (const Exception& e) {
        std::printf("%s: %s\n", Utf16ToUtf8(e.ClassName()).c_str(), Utf16ToUtf8(e.Message()).c_str());
        return 3;
    }
}
