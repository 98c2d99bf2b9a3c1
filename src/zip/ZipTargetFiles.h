// The files an unpack writes: the target's folders (each made once, a file standing in the way
// named as such), a temporary file per entry beside its target, and the move that puts it in
// place only once the data of every entry proved sound, so a failed archive never costs a file
// it was to replace; and the removal of temporary files a killed run left behind. Failures say
// in Portuguese what happened and name the entry. Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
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
    // Makes folder and every missing parent; entry is the plan index that needs it, entryName
    // its name for a message. Raises EFCreateError, saying so when a file stands where a folder
    // must be.
    void Ensure(const String& folder, size_t entry, const String& entryName);
    // Removes, newest first, the folders made only for entries from firstUnfinished on, when
    // they are empty.
    void RemoveMadeFor(size_t firstUnfinished);

private:
    void Make(const String& folder, size_t entry, const String& entryName);

    std::mutex mutex_;
    std::unordered_map<String, size_t> known_;  // folder -> first entry that needed it
    std::vector<String> made_;                  // in the order they were made
};

// An unpack's temporary files are named "~tz<run>-<counter>.tmp", and for as long as it runs
// it holds "~tz<run>.lock" in its target folder, open and shared with no one (the run is the
// process id and a count, in lower-case hexadecimal). A temporary whose run's lock no process
// holds is what a killed run left: the process id alone says nothing of that, since ids come
// back (under Wine every program started directly gets the same one).
inline constexpr wchar_t kTempPrefix[] = L"~tz";
inline constexpr wchar_t kTempSuffix[] = L".tmp";
inline constexpr wchar_t kLockSuffix[] = L".lock";
inline constexpr wchar_t kAsideSuffix[] = L".old";  // a folder: see Placement

// The lock of one unpack; the system deletes its file when the handle closes, however the
// process ends.
class UnpackRunLock {
public:
    // Raises EFCreateError naming the folder and the entry that needed it.
    static UnpackRunLock CreateIn(const String& folder, const String& entryName);
    const String& Run() const { return run_; }

private:
    String run_;
    win::unique_hfile file_;
};

// A temporary file beside an entry's target: created empty, written, then either renamed to
// the target or deleted when this object goes away. The handle normally stays open until then:
// a rename through it is one call, where a rename by path costs several under Wine.
class TempEntryFile {
public:
    TempEntryFile() = default;
    TempEntryFile(TempEntryFile&& other) noexcept;
    TempEntryFile& operator=(TempEntryFile&& other) noexcept;
    ~TempEntryFile();

    // A new file of the run with a name no one else uses in folder, opened for exclusive
    // writing.
    static TempEntryFile CreateIn(const String& folder, const String& run, const String& entryName);

    HANDLE Handle() const { return file_.get(); }
    bool IsOpen() const { return static_cast<bool>(file_); }
    // Closes the written file and keeps only its name, so that thousands of entries waiting to
    // be put in place do not hold as many open files; MoveTo opens it again.
    void Park(const String& entryName);
    // Raises EFCreateError when target could not be put in place: its path is too long for
    // Windows, a folder has that name, the file is read-only or another program holds it.
    // Else whether a file has that name now.
    static bool CheckReplaceable(const String& target, const String& entryName);
    // Renames the file to target and closes it; false, with nothing changed, when a file
    // already has that name. Raises EFCreateError when the system refuses.
    bool MoveTo(const String& target, const String& entryName);
    // Renames the file over target, which exists, and closes it; raises EFCreateError when
    // the system refuses.
    void ReplaceTo(const String& target, const String& entryName);

private:
    bool RenameTo(const String& target, bool replace);
    void Discard() noexcept;

    String path_;
    win::unique_hfile file_;
};

// The renames that put an unpack's files in place, undone together: an old file is first
// linked into the run's aside folder ("~tz<run>.old" in the target folder, in sub-folders of
// a few hundred, since Wine looks a new name up through the whole folder), then replaced;
// when a later rename is refused (a name the file system cannot take, a file another program
// opened meanwhile) every file put in place is taken away and every old one comes back. Keep
// ends it: the aside folder goes. Where the file system has no hard links the old file is
// moved there instead.
class Placement {
public:
    Placement(const String& folder, const String& run);
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    ~Placement();

    // existing: CheckReplaceable found a file at target (and passed it). Raises
    // EFCreateError when the system refuses.
    void Put(TempEntryFile& temp, const String& target, const String& entryName, bool existing);
    void Keep();

private:
    struct Done {
        String target;
        String aside;  // the old file; empty when there was none
        bool moved;    // the old file left target (no link)
        bool placed;   // the new file is at target
    };
    String NextAsideName(const String& entryName);
    void RemoveAsideFolder() noexcept;

    String aside_;  // the aside folder
    std::vector<String> buckets_;
    size_t count_ = 0;
    std::vector<Done> done_;
    bool kept_ = false;
};

// Writes an entry's data into a file, stopping between pieces once stop is set.
class FileSink : public IWriteSink {
public:
    FileSink(HANDLE file, const String& target, const String& entryName, const std::atomic<bool>& stop)
        : file_(file), target_(target), entryName_(entryName), stop_(stop) {}
    void Write(const void* data, size_t count) override;

private:
    HANDLE file_;
    const String& target_;
    const String& entryName_;
    const std::atomic<bool>& stop_;
};

// The entry's MS-DOS date and time, taken as local time, as the file's creation and last-write
// times, when they form a valid date; raises EInOutError when the system refuses.
void SetEntryTimes(HANDLE file, const ZipEntryInfo& entry, const String& target);

// For an entry made on MS-DOS, its read-only, hidden and system attributes onto the file.
void ApplyDosAttributes(const String& target, const ZipEntryInfo& entry);

// Deletes, in folder and its subfolders (kLeftoverDepth levels down), the temporary files of
// ours whose run's lock no process holds, such locks, and such runs' aside folders: what a
// run killed in the middle of an unpack left. A file some process still holds open is left alone, and so are files that
// cannot be deleted.
constexpr int kLeftoverDepth = 16;
void RemoveLeftoverTemporaries(const String& folder);

}  // namespace tarpelo::zip
