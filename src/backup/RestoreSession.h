// The restore's work on the server, in one transaction on a session of its own: every table
// of the database locked (a table another session holds is named, with its holder, when the
// wait runs out), then everything the database holds dropped, then the copy's own SQL (as
// pg_restore writes it) run, then COMMIT. Whatever fails on the way rolls all of it back, so
// the database is either the copy's or as it was.
//
// Why this way rather than restoring into a new database that then takes the old one's name:
// that needs the right to create databases, and no other session on the old database, the
// program's own window and the shop's application included; and the one-run-per-database
// lock, which lives inside the database, could not be held across the swap.
#pragma once

#include <atomic>
#include <chrono>

#include "core/SysUtils.h"
#include "db/Connection.h"
#include "win/Handles.h"

namespace tarpelo {

// A restore that could not finish; the database is as it was. The message is the user's.
TARPELO_EXCEPTION(ERestoreFailed, Exception);
// Cancelled by the user; the server session has been told to stop and is ended.
TARPELO_EXCEPTION(ERestoreCancelled, Exception);

struct TRestoreSessionOptions {
    // How long a lock held by another session is waited for, per table and per statement.
    std::chrono::milliseconds LockTimeout{std::chrono::seconds(60)};
};

// Runs the restore of the SQL file (written by pg_restore --file, read from its start
// through script) on connection, which must be open and not used by anyone else meanwhile.
// cancel is watched throughout: a statement under way is cancelled on the server. Raises
// ERestoreFailed or ERestoreCancelled.
void RestoreFromScript(db::TFDConnection& connection, const win::unique_hfile& script,
                       const TRestoreSessionOptions& options, const std::atomic<bool>& cancel);

}  // namespace tarpelo
