#include "zip/ZipUnpack.h"

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/Paths.h"
#include "zip/ZipEntryStream.h"
#include "zip/ZipTargetFiles.h"

namespace tarpelo::zip {

namespace {

// Below this much data a second thread costs more to start than it saves.
constexpr uint64_t kTwoThreadsFrom = 1024 * 1024;
// Written entries wait for the end of the unpack; beyond this many, they wait closed.
constexpr size_t kMaxOpenTemporaries = 128;

String WithoutClosingSeparators(String path) {
    while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') path.pop_back();
    return path;
}

class Unpack {
public:
    Unpack(const ZipArchive& archive, IReadAt& source, const std::vector<PlannedEntry>& plan, const String& folder,
           const std::atomic<bool>* cancel)
        : archive_(archive), source_(source), plan_(plan), folder_(folder), cancel_(cancel), written_(plan.size()) {}

    void Run();

private:
    bool UseSecondThread() const;
    void WriteAll();
    void WorkUntilNothingLeft();
    void Process(size_t index, ZipEntryStream& stream);
    TempEntryFile Write(size_t index, ZipEntryStream& stream);
    void CheckTargets();
    void PutInPlace(size_t index, Placement& placement);
    void CheckCancel() const;
    const String& EntryName(size_t index) const;
    String TargetPath(size_t index) const;

    const ZipArchive& archive_;
    IReadAt& source_;
    const std::vector<PlannedEntry>& plan_;
    const String folder_;
    const std::atomic<bool>* cancel_;
    FolderMaker folders_;
    std::optional<UnpackRunLock> lock_;  // held while the run's temporary files exist
    std::atomic<bool> stop_{false};  // a failure ended the unpack: unfinished work is dropped
    std::mutex mutex_;
    size_t nextUnclaimed_ = 0;
    size_t open_ = 0;                     // written temporary files still open
    std::exception_ptr failure_;          // the first failure
    std::vector<TempEntryFile> written_;  // each file entry's data, written in full
    std::vector<bool> existing_;          // a file entry's target was there at the checks
};

bool Unpack::UseSecondThread() const {
    if (std::thread::hardware_concurrency() < 2) return false;
    size_t files = 0;
    uint64_t bytes = 0;
    for (const PlannedEntry& p : plan_) {
        if (p.target.isFolder) continue;
        ++files;
        bytes += archive_.Entries()[p.index].compressedSize;
    }
    return files >= 2 && bytes >= kTwoThreadsFrom;
}

const String& Unpack::EntryName(size_t index) const { return archive_.Entries()[plan_[index].index].centralName; }

String Unpack::TargetPath(size_t index) const {
    const String& path = plan_[index].target.path;
    return path.empty() ? folder_ : JoinPath(folder_, path);
}

void Unpack::CheckCancel() const {
    if (cancel_ && cancel_->load()) throw EAbort(L"Descompactação cancelada");
}

// Every entry is written and checked before any replaces its old file: an archive that fails
// halfway (a bad CRC, damaged data, a disk that fills up) leaves the target as it was. A
// rename the system refuses after the checks undoes the renames before it.
void Unpack::Run() {
    RemoveLeftoverTemporaries(folder_);
    if (plan_.empty()) return;
    try {
        folders_.Ensure(folder_, 0, EntryName(0));
        lock_.emplace(UnpackRunLock::CreateIn(folder_, EntryName(0)));
        WriteAll();
        if (failure_) std::rethrow_exception(failure_);
        CheckCancel();
        CheckTargets();
        // From here on the unpack is not cancelled: stopping among the renames would leave
        // the very mix of old and new files this order avoids.
        Placement placement(folder_, lock_->Run());
        for (size_t i = 0; i < plan_.size(); ++i) PutInPlace(i, placement);
        placement.Keep();
    } catch (...) {
        for (TempEntryFile& temp : written_) temp = TempEntryFile();
        lock_.reset();
        folders_.RemoveMadeFor(0);
        throw;
    }
}

void Unpack::WriteAll() {
    std::thread helper;
    if (UseSecondThread()) {
        try {
            helper = std::thread([this] { WorkUntilNothingLeft(); });
        } catch (const std::system_error&) {
            // The second thread only saves time: without one, this thread writes every entry.
        }
    }
    WorkUntilNothingLeft();
    if (helper.joinable()) helper.join();
}

void Unpack::WorkUntilNothingLeft() {
    try {
        ZipEntryStream stream(source_, cancel_);
        for (;;) {
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_ || nextUnclaimed_ == plan_.size()) return;
                index = nextUnclaimed_++;
            }
            Process(index, stream);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
    }
}

void Unpack::Process(size_t index, ZipEntryStream& stream) {
    TempEntryFile temp = Write(index, stream);
    bool park = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        park = temp.IsOpen() && open_ >= kMaxOpenTemporaries;
        if (temp.IsOpen() && !park) ++open_;
    }
    if (park) temp.Park(EntryName(index));
    std::lock_guard<std::mutex> lock(mutex_);
    written_[index] = std::move(temp);
}

TempEntryFile Unpack::Write(size_t index, ZipEntryStream& stream) {
    const PlannedEntry& planned = plan_[index];
    const String target = TargetPath(index);
    const String& name = EntryName(index);
    if (planned.target.isFolder) {
        folders_.Ensure(WithoutClosingSeparators(target), index, name);
        return TempEntryFile();
    }
    const String folder = WithoutClosingSeparators(ExtractFilePath(target));
    folders_.Ensure(folder, index, name);
    TempEntryFile temp = TempEntryFile::CreateIn(folder, lock_->Run(), name);
    const ZipEntryInfo& entry = archive_.Entries()[planned.index];
    FileSink sink(temp.Handle(), target, name, stop_);
    stream.CopyTo(entry, planned.dataOffset, sink);
    SetEntryTimes(temp.Handle(), entry, target);
    return temp;
}

// What would refuse a rename is looked at before the first one.
void Unpack::CheckTargets() {
    existing_.assign(plan_.size(), false);
    for (size_t i = 0; i < plan_.size(); ++i)
        if (!plan_[i].target.isFolder) existing_[i] = TempEntryFile::CheckReplaceable(TargetPath(i), EntryName(i));
}

void Unpack::PutInPlace(size_t index, Placement& placement) {
    if (plan_[index].target.isFolder) return;
    const String target = TargetPath(index);
    placement.Put(written_[index], target, EntryName(index), existing_[index]);
    ApplyDosAttributes(target, archive_.Entries()[plan_[index].index]);
}

}  // namespace

void UnpackEntries(const ZipArchive& archive, IReadAt& source, const std::vector<PlannedEntry>& plan,
                   const String& folder, const std::atomic<bool>* cancel) {
    Unpack(archive, source, plan, folder, cancel).Run();
}

}  // namespace tarpelo::zip
