#include "db/RunLock.h"

#include <thread>

namespace tarpelo::db {

namespace {

// The lock's two keys ("Tarp", "elo"), the same for every version of the program: a run of
// an older or newer version waits too. Advisory locks belong to one database.
constexpr const wchar_t* kKeys = L"1415672432, 6646895";
constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

const String kTakeSql = String(L"select pg_try_advisory_lock(") + kKeys + L")";

// Granted two-key advisory locks show the keys as classid, objid and objsubid 2.
const String kHolderSql =
    String(L"select coalesce(nullif(a.application_name, ''), 'um programa') || ' em ' || "
           L"coalesce(a.client_hostname, host(a.client_addr), 'o próprio servidor') "
           L"from pg_locks l join pg_stat_activity a on a.pid = l.pid "
           L"where l.locktype = 'advisory' and l.granted and l.objsubid = 2 "
           L"and l.database = (select oid from pg_database where datname = current_database()) "
           L"and (l.classid, l.objid) = (") +
    kKeys + L") limit 1";

String HolderOrSomeone(const std::optional<String>& holder) { return holder ? *holder : String(L"outra sessão"); }

String LockLostMessage(const String& holder) {
    return L"A conexão com o servidor caiu e, ao reconectar, outra execução (" + holder +
           L") já estava atualizando este banco de dados; esta execução parou ali para não se misturar com ela.";
}

}  // namespace

TRunLock::~TRunLock() {
    try {
        Release();
    } catch (const Exception&) {
        // The session is gone, and the lock with it.
    }
}

bool TRunLock::TryTake() {
    const TRowSet rows = connection_.QueryRows(kTakeSql);
    return !rows.Rows.empty() && rows.Rows[0][0] && *rows.Rows[0][0] == L"t";
}

String TRunLock::ReadHolder() {
    const TRowSet rows = connection_.QueryRows(kHolderSql);
    return HolderOrSomeone(rows.Rows.empty() ? std::nullopt : rows.Rows[0][0]);
}

// The lock went with the session that broke: the new one takes it before it is used, or
// refuses to serve the run.
void TRunLock::GuardNewSessions() {
    connection_.SetSessionGuard([this](const TFDConnection::TFirstValue& firstValue) {
        if (firstValue(kTakeSql) == std::optional<String>(L"t")) return;
        held_ = false;
        holder_ = HolderOrSomeone(firstValue(kHolderSql));
        throw ERunLockLost(LockLostMessage(holder_));
    });
}

TRunLock::TResult TRunLock::Acquire(const std::atomic<bool>& cancel, std::optional<std::chrono::milliseconds> limit,
                                    const std::function<void(const String& holder)>& onWaiting) {
    if (held_) return TResult::Taken;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel) return TResult::Cancelled;
        String holder;
        try {
            if (TryTake()) {
                held_ = true;
                GuardNewSessions();
                return TResult::Taken;
            }
            holder = ReadHolder();
        } catch (const EPgNativeException&) {
            // A session that broke while waiting is replaced (Open raises when the server
            // refuses a new one), and the wait starts again on it.
            if (connection_.Connected()) throw;
            connection_.Open();
            continue;
        }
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
    connection_.SetSessionGuard(nullptr);
    if (!held_) return;
    held_ = false;
    if (connection_.Connected()) connection_.QueryRows(String(L"select pg_advisory_unlock(") + kKeys + L")");
}

}  // namespace tarpelo::db
