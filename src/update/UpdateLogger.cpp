#include "update/UpdateLogger.h"

#include "runlog/RunEnvironment.h"
#include "datamodule/Settings.h"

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

}  // namespace

TUpdateLogger::TUpdateLogger(bool headless) : started_(log::LocalNow()) { log_.UpdateStarted(UpdateStart(headless)); }

void TUpdateLogger::Finish(TUpdateRecord& record, const std::exception_ptr& error) {
    record.Started = started_;
    record.Finished = log::LocalNow();
    if (error) record.Failure = UpdateFailureText(error);
    log_.UpdateFinished(record);
}

String UpdateFailureText(const std::exception_ptr& error) {
    const String message = MessageOf(error);
    try {
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        if (!e.Cause.empty() && message.find(e.Cause) == String::npos)
            return WithFullStop(message) + L" (" + e.Cause + L")";
    } catch (...) {
    }
    return message;
}

}  // namespace tarpelo
