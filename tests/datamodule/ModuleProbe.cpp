// Creates the database module the way start-up does, in a folder of the test's choosing,
// and prints what happened: "created <VendorLib>" or the error's class and message, and
// whether dmPrincipal was left set.
#include <cstdio>

#include "datamodule/DataModule.h"
#include "vcl/Application.h"
#include "vcl/Dialogs.h"

using namespace tarpelo;

int wmain() {
    int code = 0;
    try {
        vcl::Application->CreateForm(dmPrincipal);
        std::printf("created %s\n", Utf16ToUtf8(dmPrincipal->PgLink->VendorLib).c_str());
    } catch (const Exception& e) {
        std::printf("%s: %s\n", Utf16ToUtf8(e.ClassName()).c_str(), Utf16ToUtf8(e.Message()).c_str());
        code = 3;
    }
    std::printf("dmPrincipal %s\n", dmPrincipal ? "set" : "nil");
    return code;
}
