// File and process chores of the main window: folder reset, temporary paths and names,
// file-name trimming, and stopping another program.
#include "window/Principal.h"

#include <shellapi.h>

#include <memory>

#include "core/Paths.h"
#include "vcl/Application.h"
#include "win/Files.h"
#include "win/Handles.h"

namespace tarpelo {

namespace {

// Lets the window handle what is waiting, so it stays responsive between the slow steps.
void ProcessPendingMessages() {
    if (vcl::Application) vcl::Application->ProcessMessages();
}

// The shell's source list: the path, its terminating zero, and one more zero to end the list.
constexpr size_t kDirBufUnits = 256;
constexpr size_t kLongestDirPath = kDirBufUnits - 2;

// GetTempPathW's text when the system reports a folder that fits 260 units; else empty.
String TempPathInto(wchar_t* buffer) {
    const DWORD n = ::GetTempPathW(MAX_PATH, buffer);
    if (n == 0 || n > MAX_PATH) return String();
    return String(buffer);
}

// The folder and everything in it to the recycle bin, silently. SHFileOperationW wants a
// list of names ending in two zero units.
bool DeleteToRecycleBin(const String& folder) {
    wchar_t DirBuf[kDirBufUnits] = {};
    folder.copy(DirBuf, folder.size());
    SHFILEOPSTRUCTW SHFileOpStruct = {};
    SHFileOpStruct.hwnd = nullptr;
    SHFileOpStruct.wFunc = FO_DELETE;
    SHFileOpStruct.pFrom = DirBuf;
    SHFileOpStruct.pTo = nullptr;
    SHFileOpStruct.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT;  // 0x54
    return ::SHFileOperationW(&SHFileOpStruct) == 0;
}

}  // namespace

bool TfrmAtualizar::criarDiretorio(const String& diretorioTemp) {
    if (!win::DirectoryExists(diretorioTemp)) {
        ::CreateDirectoryW(diretorioTemp.c_str(), nullptr);
        ProcessPendingMessages();
        return true;
    }
    // A longer path would have to be cut to fit the list, and a cut path can name another
    // folder, which would then be deleted in its place.
    if (diretorioTemp.size() > kLongestDirPath) return false;
    // A zero unit would end the first name early and make the rest a second name.
    if (diretorioTemp.find(L'\0') != String::npos) return false;
    ProcessPendingMessages();
    const bool result = DeleteToRecycleBin(diretorioTemp);
    ::CreateDirectoryW(diretorioTemp.c_str(), nullptr);
    ProcessPendingMessages();
    return result;
}

String TfrmAtualizar::ExtractName(const String& Filename) {
    ProcessPendingMessages();
    const String aExt = ExtractFileExt(Filename);
    String name = ExtractFileName(Filename);
    if (!aExt.empty()) {
        // The first occurrence, not the last: "my.txtfile.txt" gives "myfile.txt".
        const size_t aPos = name.find(aExt);
        if (aPos != String::npos) name.erase(aPos, aExt.size());
    }
    ProcessPendingMessages();
    return name;
}

String TfrmAtualizar::GetTmpDir() {
    ProcessPendingMessages();
    const std::unique_ptr<wchar_t[]> buffer(new wchar_t[MAX_PATH + 1]());
    return TempPathInto(buffer.get());
}

String TfrmAtualizar::GetTmpFileName(const String& ext) {
    ProcessPendingMessages();
    const std::unique_ptr<wchar_t[]> buffer(new wchar_t[MAX_PATH + 1]());
    const String folder = GetTmpDir();
    if (folder.empty()) return String();
    // Unique number 0: the system picks the name and creates the empty file under it.
    if (::GetTempFileNameW(folder.c_str(), L"VEV", 0, buffer.get()) == 0) return String();
    return ChangeFileExt(String(buffer.get()), ext);
}

String TfrmAtualizar::GetWindowsTemp() {
    wchar_t buffer[MAX_PATH + 1] = {};
    String folder = TempPathInto(buffer);
    if (folder.empty()) return String();
    if (folder.back() != L'\\') folder += L'\\';
    return folder + L"ZuriduRidu\\";
}

void TfrmAtualizar::KillProcess(HWND hWindowHandle, const String& nome) {
    DWORD_PTR DWResult = 0;
    ::SendMessageTimeoutW(hWindowHandle, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &DWResult);
    if (!::IsWindow(hWindowHandle)) return;
    DWORD hprocessID = 0;
    ::GetWindowThreadProcessId(hWindowHandle, &hprocessID);
    if (hprocessID == 0) return;
    const win::unique_handle processHandle(
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, hprocessID));  // 0x401
    if (!processHandle) return;
    const String dir = ExtractFilePath(nome);
    const String EXE = ExtractFileName(nome);
    // The replacement starts before the old process ends.
    ::ShellExecuteW(nullptr, nullptr, EXE.c_str(), nullptr, dir.c_str(), SW_HIDE);
    ::TerminateProcess(processHandle.get(), 0);
}

}  // namespace tarpelo
