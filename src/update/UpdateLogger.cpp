#include "update/UpdateLogger.h"

#include "runlog/RunEnvironment.h"
#include "datamodule/Settings.h"
#include "update/ProgramUpdate.h"

namespace tarpelo {

namespace {

TRunStart UpdateStart(bool headless) {
    TSettings settings;
    try {
        settings = TSettings::Load();
    } catch (const Exception&) {
        // The start names the machine and user; the update itself reports the settings.
    }
    return DescribeRunStart(settings, headless);
}

// What lies behind a failure (the failing call, a library's or layer's own text): for whoever
// reads the log, never for the output or a box.
String FailureDetail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return e.Cause;
    } catch (...) {
    }
    return String();
}

}  // namespace

TUpdateLogger::TUpdateLogger(bool headless) : started_(log::LocalNow()) { log_.UpdateStarted(UpdateStart(headless)); }

void TUpdateLogger::Finish(TUpdateRecord& record, const std::exception_ptr& error) {
    record.Started = started_;
    record.Finished = log::LocalNow();
    if (error) {
        record.Failure = UpdateFailureText(error);
        const String detail = FailureDetail(error);
        if (!detail.empty()) file_.Write(log::TLogEvent("atualizacao.detalhe").Add("causa", detail).Text());
    }
    log_.UpdateFinished(record);
}

String UpdateFailureText(const std::exception_ptr& error) {
    const String message = MessageOf(error);
    try {
        std::rethrow_exception(error);
    } catch (const EUpdateDownloadError& e) {
        if (!e.Reason.empty()) return WithFullStop(message) + L" (" + e.Reason + L")";
    } catch (...) {
    }
    return message;
}

}  // namespace tarpelo
