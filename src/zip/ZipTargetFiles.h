// The files an unpack writes: the target's folders (each made once, a file standing in the way
// named as such), a temporary file per entry beside its target, and the move that puts it in
// place only once its data proved sound, so a failed entry never costs the file it was to
// replace. Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/SysUtils.h"
#include "win/Handles.h"
#include "zip/ZipArchive.h"

namespace tarpelo::zip {

// Creates folders on demand, each once, for several threads. It remembers the folders it made
// and the first entry that needed each, so a failed unpack can take back the ones it made
// only for entries that were never put in place.
class FolderMaker {
public:
    // Makes folder and every missing parent; entry is the plan index that needs it. Raises
    // EFCreateError, saying so when a file stands where a folder must be.
    void Ensure(const String& folder, size_t entry);
    // Removes, newest first, the folders made only for entries from firstUnfinished on, when
    // they are empty.
    void RemoveMadeFor(size_t firstUnfinished);

private:
    void Make(const String& folder, size_t entry);

    std::mutex mutex_;
    std::unordered_map<String, size_t> known_;  // folder -> first entry that needed it
    std::vector<String> made_;                  // in the order they were made
};

// A temporary file beside an entry's target: created empty, written, then either renamed over
// the target or deleted when this object goes away. The handle stays open until then: a
// rename through it is one call, where a rename by path costs several under Wine.
class TempEntryFile {
public:
    TempEntryFile() = default;
    TempEntryFile(TempEntryFile&& other) noexcept;
    TempEntryFile& operator=(TempEntryFile&& other) noexcept;
    ~TempEntryFile();

    // A new file with a name no one else uses in folder, opened for exclusive writing.
    static TempEntryFile CreateIn(const String& folder);

    HANDLE Handle() const { return file_.get(); }
    // Puts the file in place of target and closes it. Raises EFCreateError when a folder has
    // that name, when the target is read-only or when the system refuses (file in use, no
    // rights); the target is then left as it was.
    void MoveOver(const String& target);

private:
    bool RenameTo(const String& target, bool replace);
    void Discard() noexcept;

    String path_;
    win::unique_hfile file_;
};

// Writes an entry's data into a file, stopping between pieces once stop is set.
class FileSink : public IWriteSink {
public:
    FileSink(HANDLE file, const String& target, const std::atomic<bool>& stop)
        : file_(file), target_(target), stop_(stop) {}
    void Write(const void* data, size_t count) override;

private:
    HANDLE file_;
    const String& target_;
    const std::atomic<bool>& stop_;
};

// The entry's MS-DOS date and time, taken as local time, as the file's creation and last-write
// times, when they form a valid date; raises EInOutError when the system refuses.
void SetEntryTimes(HANDLE file, const ZipEntryInfo& entry, const String& target);

// For an entry made on MS-DOS, its read-only, hidden and system attributes onto the file.
void ApplyDosAttributes(const String& target, const ZipEntryInfo& entry);

}  // namespace tarpelo::zip
