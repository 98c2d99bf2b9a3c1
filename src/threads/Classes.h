// Worker threads whose end is reported on the user-interface thread.
#pragma once

#include <windows.h>

#include <exception>
#include <functional>

#include "core/SysUtils.h"
#include "vcl/Forms.h"

namespace tarpelo::threads {

using TProc = std::function<void()>;

class TThread : public vcl::TObject {
public:
    ~TThread() override;
    const wchar_t* ClassName() const override { return L"TThread"; }

    // A suspended thread over proc that frees itself when its work is done.
    static TThread* CreateAnonymousThread(TProc proc);

    bool FreeOnTerminate = false;
    // Runs on the user-interface thread once the work has ended, while the worker waits.
    vcl::TNotifyEvent OnTerminate;
    void Start();
    // Waits until the worker has ended (not for a self-freeing thread, which may be gone).
    void WaitFor();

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
    HANDLE handle_ = nullptr;
};

// The message text of a stored error: Exception's message, or what() of a std::exception.
String ExceptionMessage(std::exception_ptr error);

}  // namespace tarpelo::threads
