/*
 * Replaces libpq's imported send with BatchedSend, which gives each write to the innermost
 * TSendBatch on the calling thread for that socket, or to the system send when there is none.
 * Install patches the import slot once and keeps the system send in g_send. Batches form a
 * per-thread stack linked through outer_: the constructor pushes, the destructor pops, so they
 * must end in reverse order of creation. Flush writes the held bytes with the saved send, and a
 * failure is kept so later libpq writes repeat it.
 */
#include "db/SendBatch.h"

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace tarpelo::db {

namespace {

using TSend = int(WSAAPI*)(SOCKET, const char*, int, int);

// Non-null only after Install succeeded; batches created before then do not hold.
std::atomic<TSend> g_send{nullptr};  // the system's send, once libpq's import points here
thread_local TSendBatch* t_batch = nullptr;

int WSAAPI BatchedSend(SOCKET socket, const char* data, int size, int flags) {
    return TSendBatch::TakeOrPass(static_cast<unsigned long long>(socket), data, size, flags);
}

// The import address slot through which the module calls `function` of `dll`, if it has one.
void** FindImportSlot(HMODULE module, const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    // The descriptor table ends at an entry whose Name is zero; dll names are compared
    // case-insensitively.
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        if (d->OriginalFirstThunk == 0) continue;  // no names to go by
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // OriginalFirstThunk lists the names and FirstThunk the bound addresses in the same order,
        // so both advance together.
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

}  // namespace

bool TSendBatch::Install(HMODULE libpq) {
    // A second call keeps the first patch; patching again would record BatchedSend itself as the
    // system send.
    if (g_send.load()) return true;
    void** slot = FindImportSlot(libpq, "ws2_32.dll", "send");
    if (!slot) return false;
    DWORD old = 0;
    // The slot may lie in read-only pages; the old protection is restored after the swap.
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    g_send = reinterpret_cast<TSend>(*slot);
    ::InterlockedExchangePointer(slot, reinterpret_cast<void*>(&BatchedSend));
    ::VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

TSendBatch::TSendBatch(unsigned long long socket)
    : socket_(socket), holding_(g_send.load() != nullptr), outer_(t_batch) {
    if (holding_) t_batch = this;
}

TSendBatch::~TSendBatch() {
    if (holding_) t_batch = outer_;
}

int TSendBatch::TakeOrPass(unsigned long long socket, const char* data, int size, int flags) {
    TSendBatch* batch = t_batch;
    while (batch && batch->socket_ != socket) batch = batch->outer_;
    if (!batch) return g_send.load()(static_cast<SOCKET>(socket), data, size, flags);
    if (batch->error_) {
        ::WSASetLastError(batch->error_);
        return SOCKET_ERROR;
    }
    // Reporting the whole size as written keeps libpq from retrying; flags play no part in held
    // bytes.
    if (size > 0) batch->held_.append(data, static_cast<size_t>(size));
    return size;
}

TSendBatch::TFlush TSendBatch::Flush() {
    if (error_) return TFlush::Failed;
    const TSend send = g_send.load();
    while (sent_ < held_.size()) {
        // send takes an int length, so more than INT_MAX held bytes go out over several calls.
        const int piece = static_cast<int>(std::min<size_t>(held_.size() - sent_, INT_MAX));
        const int n = send(static_cast<SOCKET>(socket_), held_.data() + sent_, piece, 0);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
            continue;
        }
        const int code = ::WSAGetLastError();
        // sent_ is kept, so the next Flush resumes mid-buffer.
        if (n == SOCKET_ERROR && code == WSAEWOULDBLOCK) return TFlush::Blocked;
        if (n == SOCKET_ERROR && code == WSAEINTR) continue;
        // A zero return is taken as a reset connection, so libpq gets an error code to report.
        error_ = n == 0 ? WSAECONNRESET : code;
        return TFlush::Failed;
    }
    held_.clear();
    sent_ = 0;
    return TFlush::Done;
}

}  // namespace tarpelo::db
