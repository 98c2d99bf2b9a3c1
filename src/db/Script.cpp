#include "db/Script.h"

#include <windows.h>

#include "core/Paths.h"
#include "db/ScriptDecoder.h"
#include "win/Handles.h"
#include "win/Files.h"
#include "win/Win32Error.h"

namespace tarpelo::db {

namespace {

constexpr size_t kReadSize = 64 * 1024;

// The system's ANSI code page through MultiByteToWideChar. A double-byte lead byte at the
// end of a piece is left for the next one, so no character is cut in two.
class TAnsiCodePageDecoder : public IAnsiDecoder {
public:
    TAnsiCodePageDecoder() : codePage_(::GetACP()) {
        CPINFO info{};
        multiByte_ = ::GetCPInfo(codePage_, &info) && info.MaxCharSize > 1;
    }

    size_t AppendUtf8(const char* data, size_t size, bool final, std::string& out) override {
        if (codePage_ == CP_UTF8) {
            out.append(data, size);
            return size;
        }
        size_t n = size;
        if (multiByte_ && !final) {
            size_t i = 0;
            while (i < size) {
                if (::IsDBCSLeadByteEx(codePage_, static_cast<BYTE>(data[i]))) {
                    if (i + 1 == size) break;
                    i += 2;
                } else {
                    ++i;
                }
            }
            n = std::min(i, size);
        }
        size_t ascii = 0;
        while (ascii < n && static_cast<unsigned char>(data[ascii]) < 0x80) ++ascii;
        out.append(data, ascii);
        if (ascii == n) return n;
        const int count = static_cast<int>(n - ascii);
        wide_.resize(static_cast<size_t>(count));
        const int units = ::MultiByteToWideChar(codePage_, 0, data + ascii, count, wide_.data(), count);
        AppendUtf8Units(out, wide_.data(), static_cast<size_t>(units));
        return n;
    }

private:
    static void AppendUtf8Units(std::string& out, const wchar_t* units, size_t count) {
        tarpelo::AppendUtf8(out, units, count);
    }
    UINT codePage_;
    bool multiByte_ = false;
    std::wstring wide_;
};

win::unique_hfile OpenScriptFile(const String& name) {
    // Other readers are allowed, writers refused, for as long as the pass reads the file.
    win::unique_hfile file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) win::RaiseOSErrorAs<EFOpenError>(L"CreateFileW", ::GetLastError(), L"Não foi possível abrir o arquivo \"" + name + L"\".");
    return file;
}

bool IsMissingObject(const String& sqlState) {
    return sqlState == L"42P01" || sqlState == L"42703" || sqlState == L"42883" || sqlState == L"42704";
}

}  // namespace

String ResolveScriptFileName(const String& name) {
    if (ExtractFileExt(name).empty() && !win::FileExists(name)) return name + L".sql";
    return name;
}

bool TFDScript::ValidateAll() { return RunPass(false); }

bool TFDScript::ExecuteAll() { return RunPass(true); }

bool TFDScript::RunPass(bool execute) {
    const String fileName = ResolveScriptFileName(SQLScriptFileName);
    win::unique_hfile file = OpenScriptFile(fileName);
    if (execute && !Connection) throw EFDException(Name + L": nenhuma conexão definida");

    totalErrors_ = 0;
    errors_.clear();
    executed_ = 0;
    cancelled_ = cancel_;
    status_ = execute ? TFDScriptStatus::ssRunning : TFDScriptStatus::ssValidating;

    struct Sink : IStatementSink {
        TFDScript* self;
        const String* fileName;
        bool execute;
        void OnStatement(const TSqlStatement& s) override {
            if (execute && !self->cancelled_) self->RunStatement(*fileName, s);
        }
    } sink;
    sink.self = this;
    sink.fileName = &fileName;
    sink.execute = execute;

    TAnsiCodePageDecoder ansi;
    TScriptDecoder decoder(ansi);
    TStatementSplitter splitter;
    std::vector<char> buffer(kReadSize);
    std::string decoded;
    try {
        while (!cancelled_) {
            if (cancel_) {
                cancelled_ = true;
                break;
            }
            DWORD got = 0;
            if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
                win::RaiseOSErrorAs<EInOutError>(L"ReadFile", ::GetLastError(), L"Erro ao ler o arquivo \"" + fileName + L"\".");
            decoded.clear();
            if (got == 0) {
                decoder.Finish(decoded);
                splitter.Feed(decoded.data(), decoded.size(), sink);
                splitter.Finish(sink);
                break;
            }
            decoder.Decode(buffer.data(), got, decoded);
            splitter.Feed(decoded.data(), decoded.size(), sink);
        }
    } catch (...) {
        status_ = TFDScriptStatus::ssAborted;
        throw;
    }
    if (cancelled_) {
        status_ = TFDScriptStatus::ssAborted;
        return false;
    }
    status_ = totalErrors_ == 0 ? TFDScriptStatus::ssFinishSuccess : TFDScriptStatus::ssFinishWithErrors;
    return totalErrors_ == 0;
}

void TFDScript::RunStatement(const String& fileName, const TSqlStatement& statement) {
    if (OnBeforeStatement) OnBeforeStatement(statement.Line);
    TExecControl control;
    control.CancelRequested = &cancel_;
    if (OnNotice) {
        control.OnNotice = [&](const TPgDiagnostic& d) {
            OnNotice({fileName, statement.Line, d.Severity, d.Message, d.Detail, d.Hint});
        };
    }
    const TExecOutcome outcome = Connection->ExecuteDiscardingRows(statement.Text, control);
    if (outcome.Cancelled) {
        cancelled_ = true;
        return;
    }
    // A DROP of an object that is not there has done what it was for.
    if (outcome.Ok || (statement.Keyword == "drop" && IsMissingObject(outcome.Error.SqlState))) {
        CountOutcome();
        return;
    }
    const TPgDiagnostic& e = outcome.Error;
    CountFailure({fileName, statement.Line, e.SqlState, e.Message, e.Detail, e.Hint});
}

void TFDScript::CountFailure(TFDScriptError error) {
    ++totalErrors_;
    if (OnError) OnError(error);
    if (errors_.size() < kMaxErrorsKept) errors_.push_back(std::move(error));
    CountOutcome();
}

void TFDScript::CountOutcome() {
    ++executed_;
    if (OnProgress) OnProgress(executed_);
    if (cancel_) cancelled_ = true;
}

}  // namespace tarpelo::db
