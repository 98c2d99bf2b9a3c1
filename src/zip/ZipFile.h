// The zip archive reader on Windows files: opens an archive, unpacks its entries into a folder.
#pragma once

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

    // Unpacks one entry into folder (joined with exactly one "\"): creates the missing
    // folders of its target, replaces the target file, writes its data, sets its times and,
    // for entries made on MS-DOS, its attributes. Raises on any fault; a file whose data
    // turned out damaged is removed again.
    void Extract(int index, const String& folder);
    // Every entry, in central-directory order, each completely before the next.
    void ExtractAll(const String& folder);

private:
    class FileReader;
    std::unique_ptr<FileReader> reader_;
    std::unique_ptr<ZipArchive> archive_;
    TZipMode mode_ = TZipMode::zmClosed;
};

}  // namespace tarpelo::zip
