// Worker threads whose end is reported on the user-interface thread.
#pragma once

#include <windows.h>

#include <exception>
#include <functional>

#include "core/Components.h"
#include "core/SysUtils.h"
#include "win/Handles.h"

namespace tarpelo::threads {

using TProc = std::function<void()>;

class TThread : public TObject {
public:
    ~TThread() override;
    const wchar_t* ClassName() const override { return L"TThread"; }

    // A suspended thread over proc that frees itself when its work is done.
    static TThread* CreateAnonymousThread(TProc proc);

    bool FreeOnTerminate = false;
    // Runs on the user-interface thread once the work has ended, while the worker waits.
    TNotifyEvent OnTerminate;
    void Start();

    // The error that ended the work, or null.
    std::exception_ptr FatalException;

    // Runs method on the user-interface thread and waits for it; runs it directly when
    // called there. An error raised by method is raised again in the caller.
    static void Synchronize(TThread* thread, const std::function<void()>& method);
    static bool IsMainThread();
    // Records the calling thread as the user-interface thread (the application does this).
    static void InitMainThread();

protected:
    explicit TThread(TProc proc);

private:
    static DWORD WINAPI ThreadProc(void* self);
    TProc proc_;
    win::unique_handle handle_;
};

// The message text of a stored error: Exception's message, or what() of a std::exception.
String ExceptionMessage(std::exception_ptr error);

}  // namespace tarpelo::threads
