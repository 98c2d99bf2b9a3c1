// Names upper-cased by Windows itself, as its file systems compare them (ordinal, without
// regard to case). Windows only.
#pragma once

#include "zip/ZipNames.h"

namespace tarpelo::zip {

class WindowsNameCase : public INameCase {
public:
    // Raises EZipException when the system refuses the name.
    String Upper(std::wstring_view name) const override;
};

}  // namespace tarpelo::zip
