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
    // encryption, overlapping data, a name both file and folder, two entries of one file): a
    // refused archive writes nothing. Each file then goes to a temporary file beside its
    // target; only when every entry has been written and has passed its size and CRC-32 checks
    // do they replace their targets, so a failure leaves the old files as they were.
    // Temporary files a killed run left in folder are removed first. Times come from the
    // entries, and attributes too for entries made on MS-DOS.
    void ExtractAll(const String& folder);

    // When it points at true before the entries start replacing their targets, ExtractAll
    // stops between entries and between pieces of data, leaves no temporary file and every old
    // file intact, and raises EAbort with "Descompactação cancelada".
    const std::atomic<bool>* CancelFlag = nullptr;

private:
    class FileReader;
    std::unique_ptr<FileReader> reader_;
    std::unique_ptr<ZipArchive> archive_;
    TZipMode mode_ = TZipMode::zmClosed;
};

}  // namespace tarpelo::zip
