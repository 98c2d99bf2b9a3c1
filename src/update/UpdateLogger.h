// The program update's log lines: the start when the logger is made, what happened at Finish.
#pragma once

#include <exception>

#include "runlog/RunLog.h"
#include "runlog/RunRecord.h"
#include "log/LogFile.h"

namespace tarpelo {

class TUpdateLogger {
public:
    explicit TUpdateLogger(bool headless);

    // error: why nothing was staged (null when it was); it becomes the record's Failure, and
    // its Cause the log's detail.
    void Finish(TUpdateRecord& record, const std::exception_ptr& error);
    const log::TLogFile& File() const { return file_; }

private:
    log::TLogFile file_;
    TRunLog log_{file_};
    log::TLogTime started_;
};

// A failed update's reason for the log and the console: the message, and for a failed
// transfer why, in the user's words. What lies behind it (a class, a call, a library's text)
// goes to the log's "atualizacao.detalhe" line only.
String UpdateFailureText(const std::exception_ptr& error);

}  // namespace tarpelo
