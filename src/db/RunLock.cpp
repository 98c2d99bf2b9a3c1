#include "db/RunLock.h"

#include <thread>

namespace tarpelo::db {

namespace {

// The lock's two keys ("Tarp", "elo"), the same for every version of the program: a run of
// an older or newer version waits too. Advisory locks belong to one database.
constexpr const wchar_t* kKeys = L"1415672432, 6646895";
constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

}  // namespace

TRunLock::~TRunLock() {
    try {
        Release();
    } catch (const Exception&) {
        // The session is gone, and the lock with it.
    }
}

bool TRunLock::TryTake() {
    const TRowSet rows = connection_.QueryRows(String(L"select pg_try_advisory_lock(") + kKeys + L")");
    return !rows.Rows.empty() && rows.Rows[0][0] && *rows.Rows[0][0] == L"t";
}

String TRunLock::ReadHolder() {
    // Granted two-key advisory locks show the keys as classid, objid and objsubid 2.
    const TRowSet rows = connection_.QueryRows(
        String(L"select coalesce(nullif(a.application_name, ''), 'um programa') || ' em ' || "
               L"coalesce(a.client_hostname, host(a.client_addr), 'o próprio servidor') "
               L"from pg_locks l join pg_stat_activity a on a.pid = l.pid "
               L"where l.locktype = 'advisory' and l.granted and l.objsubid = 2 "
               L"and l.database = (select oid from pg_database where datname = current_database()) "
               L"and (l.classid, l.objid) = (") +
        kKeys + L") limit 1");
    if (rows.Rows.empty() || !rows.Rows[0][0]) return L"outra sessão";
    return *rows.Rows[0][0];
}

TRunLock::TResult TRunLock::Acquire(const std::atomic<bool>& cancel, std::optional<std::chrono::milliseconds> limit,
                                    const std::function<void(const String& holder)>& onWaiting) {
    if (held_) return TResult::Taken;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel) return TResult::Cancelled;
        if (TryTake()) {
            held_ = true;
            return TResult::Taken;
        }
        const String holder = ReadHolder();
        if (holder != holder_) {
            holder_ = holder;
            if (onWaiting) onWaiting(holder_);
        }
        const auto retry = std::chrono::steady_clock::now() + kRetry;
        while (std::chrono::steady_clock::now() < retry) {
            if (cancel) return TResult::Cancelled;
            if (limit && std::chrono::steady_clock::now() - start >= *limit) return TResult::TimedOut;
            std::this_thread::sleep_for(kCancelPoll);
        }
    }
}

void TRunLock::Release() {
    if (!held_) return;
    held_ = false;
    if (connection_.Connected()) connection_.QueryRows(String(L"select pg_advisory_unlock(") + kKeys + L")");
}

}  // namespace tarpelo::db
