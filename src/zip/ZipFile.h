// The zip archive reader on Windows files: opens an archive, unpacks its entries into a folder.
#pragma once

#include <atomic>
#include <memory>

#include "core/SysUtils.h"
#include "zip/ZipArchive.h"

namespace tarpelo::zip {

enum class TZipMode { zmClosed, zmRead };

class TZipFile {
public:
    TZipFile();
    ~TZipFile();
    TZipFile(const TZipFile&) = delete;
    TZipFile& operator=(const TZipFile&) = delete;

    // Opens the archive read-only, letting others read it but not write it, and reads its
    // central directory. Raises EZipException (or EFOpenError when the file cannot be opened).
    void Open(const String& fileName, TZipMode mode);
    void Close();
    TZipMode Mode() const { return mode_; }

    int FileCount() const;
    // The entry's name as the archive gives it (Unicode Path field, UTF-8 or code page 437).
    String FileName(int index);

    // Unpacks every entry into folder ("/" or "\" separators; it and its missing parents are
    // made when the first entry needs them). Every entry is checked first (names, methods,
    // encryption, overlapping data, a name both file and folder): a refused archive writes
    // nothing. Each file then goes to a temporary file beside its target and replaces the
    // target only after its size and CRC-32 checks pass, so a failed entry leaves the old file
    // as it was. Entries are put in place in central-directory order (the last of a name wins);
    // the first failure stops there. Times come from the entries, and attributes too for
    // entries made on MS-DOS.
    void ExtractAll(const String& folder);

    // When it points at true, ExtractAll stops between entries and between pieces of data,
    // leaves no temporary file and the file being replaced intact, and raises EAbort with
    // "Descompactação cancelada".
    const std::atomic<bool>* CancelFlag = nullptr;

private:
    class FileReader;
    std::unique_ptr<FileReader> reader_;
    std::unique_ptr<ZipArchive> archive_;
    TZipMode mode_ = TZipMode::zmClosed;
};

}  // namespace tarpelo::zip
