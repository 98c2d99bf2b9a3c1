#include "zip/ZipUnpack.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/Paths.h"
#include "zip/ZipEntryStream.h"
#include "zip/ZipTargetFiles.h"

namespace tarpelo::zip {

namespace {

// Below this much data a second thread costs more to start than it saves.
constexpr uint64_t kTwoThreadsFrom = 1024 * 1024;
// How far the writing may run ahead of the entries put in place: each written entry waits with
// its temporary file open, and one huge entry must not let thousands pile up.
constexpr size_t kMaxAhead = 32;

String WithoutClosingSeparators(String path) {
    while (path.size() > 1 && path.back() == L'\\' && path[path.size() - 2] != L':') path.pop_back();
    return path;
}

class Unpack {
public:
    Unpack(const ZipArchive& archive, IReadAt& source, const std::vector<PlannedEntry>& plan, const String& folder,
           const std::atomic<bool>* cancel)
        : archive_(archive), source_(source), plan_(plan), folder_(folder), cancel_(cancel), slots_(plan.size()) {}

    void Run();

private:
    struct Slot {
        enum State { Waiting, Working, Ready, Failed } state = Waiting;
        TempEntryFile temp;  // a file entry's data, written in full, once Ready
        std::exception_ptr error;
    };

    bool UseSecondThread() const;
    bool Claim(size_t& index);
    void WorkUntilNothingLeft();
    void WaitFor(size_t index, ZipEntryStream& stream);
    void Process(size_t index, ZipEntryStream& stream);
    TempEntryFile Write(size_t index, ZipEntryStream& stream);
    void PutInPlace(size_t index);
    void CheckCancel() const;
    String TargetPath(size_t index) const;

    const ZipArchive& archive_;
    IReadAt& source_;
    const std::vector<PlannedEntry>& plan_;
    const String folder_;
    const std::atomic<bool>* cancel_;
    FolderMaker folders_;
    std::atomic<bool> stop_{false};  // a failure ended the unpack: unfinished work is dropped
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t nextUnclaimed_ = 0;
    size_t placed_ = 0;  // entries put in place so far
    std::vector<Slot> slots_;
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

String Unpack::TargetPath(size_t index) const {
    const String& path = plan_[index].target.path;
    return path.empty() ? folder_ : JoinPath(folder_, path);
}

void Unpack::CheckCancel() const {
    if (cancel_ && cancel_->load()) throw EAbort(L"Descompactação cancelada");
}

void Unpack::Run() {
    std::thread helper;
    if (UseSecondThread()) {
        try {
            helper = std::thread([this] { WorkUntilNothingLeft(); });
        } catch (const std::system_error&) {
            // The second thread only saves time: without one, this thread writes every entry.
        }
    }
    std::exception_ptr failure;
    size_t placed = 0;
    try {
        ZipEntryStream stream(source_, cancel_);
        for (; placed < plan_.size(); ++placed) {
            WaitFor(placed, stream);
            if (slots_[placed].state == Slot::Failed) std::rethrow_exception(slots_[placed].error);
            CheckCancel();
            PutInPlace(placed);
            std::lock_guard<std::mutex> lock(mutex_);
            placed_ = placed + 1;
            changed_.notify_all();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    if (helper.joinable()) helper.join();
    if (!failure) return;
    for (Slot& slot : slots_) slot.temp = TempEntryFile();
    folders_.RemoveMadeFor(placed);
    std::rethrow_exception(failure);
}

bool Unpack::Claim(size_t& index) {
    if (stop_ || nextUnclaimed_ == slots_.size() || nextUnclaimed_ >= placed_ + kMaxAhead) return false;
    index = nextUnclaimed_++;
    slots_[index].state = Slot::Working;
    return true;
}

void Unpack::WorkUntilNothingLeft() {
    ZipEntryStream stream(source_, cancel_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && nextUnclaimed_ < slots_.size()) {
        size_t index = 0;
        if (!Claim(index)) {
            changed_.wait(lock);
            continue;
        }
        lock.unlock();
        Process(index, stream);
        lock.lock();
    }
}

// While the entry to put in place next is not written yet, this thread writes later ones.
void Unpack::WaitFor(size_t index, ZipEntryStream& stream) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (slots_[index].state != Slot::Ready && slots_[index].state != Slot::Failed) {
        size_t other = 0;
        if (Claim(other)) {
            lock.unlock();
            Process(other, stream);
            lock.lock();
        } else {
            changed_.wait(lock);
        }
    }
}

void Unpack::Process(size_t index, ZipEntryStream& stream) {
    TempEntryFile temp;
    std::exception_ptr error;
    try {
        temp = Write(index, stream);
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[index].temp = std::move(temp);
    slots_[index].error = error;
    slots_[index].state = error ? Slot::Failed : Slot::Ready;
    changed_.notify_all();
}

TempEntryFile Unpack::Write(size_t index, ZipEntryStream& stream) {
    const PlannedEntry& planned = plan_[index];
    const String target = TargetPath(index);
    if (planned.target.isFolder) {
        folders_.Ensure(WithoutClosingSeparators(target), index);
        return TempEntryFile();
    }
    const String folder = WithoutClosingSeparators(ExtractFilePath(target));
    folders_.Ensure(folder, index);
    TempEntryFile temp = TempEntryFile::CreateIn(folder);
    const ZipEntryInfo& entry = archive_.Entries()[planned.index];
    FileSink sink(temp.Handle(), target, stop_);
    stream.CopyTo(entry, planned.dataOffset, sink);
    SetEntryTimes(temp.Handle(), entry, target);
    return temp;
}

void Unpack::PutInPlace(size_t index) {
    if (plan_[index].target.isFolder) return;
    const String target = TargetPath(index);
    slots_[index].temp.MoveOver(target);
    ApplyDosAttributes(target, archive_.Entries()[plan_[index].index]);
}

}  // namespace

void UnpackEntries(const ZipArchive& archive, IReadAt& source, const std::vector<PlannedEntry>& plan,
                   const String& folder, const std::atomic<bool>* cancel) {
    Unpack(archive, source, plan, folder, cancel).Run();
}

}  // namespace tarpelo::zip
