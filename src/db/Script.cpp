#include "db/Script.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include "core/Ascii.h"
#include "core/Paths.h"
#include "db/PassPolicy.h"
#include "db/ScriptDecoder.h"
#include "db/SqlState.h"
#include "db/StatementFacts.h"
#include "db/StatementRunner.h"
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

bool ContainsIgnoreCase(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.size() > text.size()) return false;
    for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < lowerNeedle.size() && ToLowerAscii(text[i + k]) == lowerNeedle[k]) ++k;
        if (k == lowerNeedle.size()) return true;
    }
    return false;
}

// A parameter reference: the simple protocol refuses it with its own message, the extended
// one with another, so such a statement is sent as psql sends it. A '$1' inside quotes
// costs nothing but the pipeline's gain.
bool MayHoldParameter(std::string_view text) {
    for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1))
        if (i + 1 < text.size() && IsAsciiDigit(static_cast<unsigned char>(text[i + 1]))) return true;
    return false;
}

TStatementRunner::TKind KindOf(const TSqlStatement& statement) {
    if (statement.CopyFromStdin) return TStatementRunner::TKind::CopyFromStdin;
    if (statement.Keyword == "copy" || MayHoldParameter(statement.Text)) return TStatementRunner::TKind::Alone;
    return TStatementRunner::TKind::Plain;
}

// Whether a statement may change how the next ones are read (standard_conforming_strings)
// or sent (client_encoding): its outcome must be known before the script is read further.
bool MayChangeReading(const TSqlStatement& statement) {
    const std::string_view k = statement.Keyword;
    if (k == "reset" || k == "discard") return true;
    if (k == "set" && ContainsIgnoreCase(statement.Text, "names")) return true;
    return ContainsIgnoreCase(statement.Text, "standard_conforming_strings") ||
           ContainsIgnoreCase(statement.Text, "client_encoding");
}

// Ends a transaction, whose rollback undoes a SET made inside it.
bool EndsTransaction(std::string_view keyword) {
    return keyword == "commit" || keyword == "rollback" || keyword == "end" || keyword == "abort" ||
           keyword == "prepare";
}

// A psql command line that only guards psql's own reading of the dump: nothing to do.
bool IsHarmlessMetaCommand(std::string_view name) { return name == "restrict" || name == "unrestrict"; }

DWORD ReadPiece(HANDLE file, const String& fileName, std::vector<char>& buffer) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
        win::RaiseOSErrorAs<EInOutError>(L"ReadFile", ::GetLastError(), L"Erro ao ler o arquivo \"" + fileName + L"\".");
    return got;
}

void SeekFile(HANDLE file, const String& fileName, int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!::SetFilePointerEx(file, to, nullptr, FILE_BEGIN))
        win::RaiseOSErrorAs<EInOutError>(L"SetFilePointerEx", ::GetLastError(), L"Erro ao ler o arquivo \"" + fileName + L"\".");
}

// How a script file is read: its byte-order mark decides (as TScriptDecoder reads it);
// without one it is UTF-8 when every byte is, and ANSI when no UTF-8 character occurs. A
// file with both is mixed (Undecided), and not guessed at.
struct TFileEncoding {
    TScriptEncoding Encoding = TScriptEncoding::Undecided;
    int InvalidLine = 0;
    uint8_t InvalidByte = 0;
};

// Reads the whole file (unless it starts with a mark) and goes back to its start.
TFileEncoding ReadFileEncoding(HANDLE file, const String& fileName, std::vector<char>& buffer) {
    struct TMark {
        std::string_view Bytes;
        TScriptEncoding Encoding;
    };
    static const TMark kMarks[] = {{"\xEF\xBB\xBF", TScriptEncoding::Utf8Bom},
                                   {"\xFF\xFE", TScriptEncoding::Utf16LE},
                                   {"\xFE\xFF", TScriptEncoding::Utf16BE}};
    TUtf8Detector detector;
    TFileEncoding result;
    for (bool first = true;; first = false) {
        const DWORD got = ReadPiece(file, fileName, buffer);
        if (got == 0) break;
        if (first) {
            const std::string_view head(buffer.data(), got);
            for (const TMark& mark : kMarks)
                if (result.Encoding == TScriptEncoding::Undecided && head.substr(0, mark.Bytes.size()) == mark.Bytes)
                    result.Encoding = mark.Encoding;
            if (result.Encoding != TScriptEncoding::Undecided) break;  // the mark decides
        }
        detector.Feed(buffer.data(), got);
    }
    detector.Finish();
    SeekFile(file, fileName, 0);
    if (result.Encoding != TScriptEncoding::Undecided) return result;
    if (detector.IsMixed()) {
        result.InvalidLine = detector.FirstInvalidLine();
        result.InvalidByte = detector.FirstInvalidByte();
        return result;
    }
    result.Encoding = detector.IsUtf8() ? TScriptEncoding::Utf8 : TScriptEncoding::Ansi;
    return result;
}

String MixedEncodingMessage(const TFileEncoding& encoding) {
    wchar_t byte[8];
    std::swprintf(byte, 8, L"0x%02X", static_cast<unsigned>(encoding.InvalidByte));
    return L"O arquivo mistura codificações: tem caracteres em UTF-8, mas o byte " + String(byte) + L" da linha " +
           std::to_wstring(encoding.InvalidLine) +
           L" não é UTF-8. O script não foi executado, para que nenhum texto seja gravado trocado; salve o arquivo "
           L"como UTF-8 e execute-o de novo.";
}

// The lines that end COPY data, read from the whole file as the pass reads it; then back to
// where the pass was.
TCopyEndLines ReadCopyEndLines(HANDLE file, const String& fileName, bool utf8WithoutMark) {
    LARGE_INTEGER here{};
    const LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(file, zero, &here, FILE_CURRENT))
        win::RaiseOSErrorAs<EInOutError>(L"SetFilePointerEx", ::GetLastError(), L"Erro ao ler o arquivo \"" + fileName + L"\".");
    SeekFile(file, fileName, 0);
    TAnsiCodePageDecoder ansi;
    TScriptDecoder decoder(ansi);
    decoder.AssumeUtf8WithoutMark(utf8WithoutMark);
    TCopyEndLines lines;
    std::vector<char> buffer(kReadSize);
    std::string text;
    for (;;) {
        const DWORD got = ReadPiece(file, fileName, buffer);
        text.clear();
        if (got == 0) {
            decoder.Finish(text);
            lines.Feed(text.data(), text.size());
            break;
        }
        decoder.Decode(buffer.data(), got, text);
        lines.Feed(text.data(), text.size());
    }
    lines.Finish();
    SeekFile(file, fileName, here.QuadPart);
    return lines;
}

const wchar_t kNotRunMessage[] = L"não executado: a transação foi perdida com a conexão";
const wchar_t kUndoneMessage[] =
    L"desfeito: o comando foi executado, mas a transação em que estava foi perdida com a conexão antes do COMMIT";
const wchar_t kOpenAtEndMessage[] = L"o script terminou com uma transação aberta; ela foi desfeita";
const wchar_t kRolledBackMessage[] =
    L"A transação não foi confirmada: um comando dentro dela falhou, e o COMMIT a desfez (ROLLBACK)";

// A failure the pass finds or words itself, with no report of the server's behind it.
TFDScriptError PassFailure(const String& fileName, int line, const String& sqlState, const String& message) {
    TFDScriptError error;
    error.FileName = fileName;
    error.Line = line;
    error.Diagnostic.SqlState = sqlState;
    error.Diagnostic.Message = message;
    return error;
}

}  // namespace

// One pass over a script: the splitter's statements go to the statement runner (none in a
// validation pass), and the runner's outcomes come back in script order.
//
// The pass follows the transaction blocks the script opens, so that a broken session loses
// no more than it must: statements of a block whose session broke are not run (the block
// could not commit whole), and neither is the rest of a script that had changed its
// session's settings, since it would run under others.
struct TFDScript::TPass : IStatementSink, IStatementEvents {
    TPass(TFDScript& script, const String& fileName, TStatementSplitter& splitter, HANDLE file, bool utf8WithoutMark)
        : script(script), fileName(fileName), splitter(splitter), file(file), utf8WithoutMark(utf8WithoutMark) {}

    using TPending = TPassStatement;

    void OnStatement(const TSqlStatement& statement) override {
        if (script.cancel_) script.cancelled_ = true;
        if (!runner && !script.cancelled_) ++counted;
        if (!runner || script.cancelled_) return;
        if (script.OnBeforeStatement) script.OnBeforeStatement(statement.Line);
        const TStatementFacts facts = FactsOf(statement.Text);
        if (unicodeFile && facts.SetsClientEncoding) {
            PassOverEncodingChange(statement);
            return;
        }
        const TPending sent = policy.Follow(statement.Line, facts, statement.CopyFromStdin ? statement.DataLine : 0);
        lastLine = statement.Line;
        if (policy.Skipping()) {
            runner->Drain();  // its failure takes its place in script order
            if (policy.Skipping()) {
                CountNotRun(sent);
                return;
            }
        }
        pending.push_back(sent);
        copyRefused = false;
        sendingCopy = statement.CopyFromStdin;
        runner->Run(statement.Text, KindOf(statement));
        sendingCopy = false;
        // A refused COPY's inline data is passed over only when it ends somewhere; without a
        // "\." line after it, what follows is statements, as psql reads it.
        if (statement.CopyFromStdin && copyRefused && CopyDataEnd(statement.DataLine) == 0) splitter.NoCopyDataFollows();
        bool drain = false;
        if (MayChangeReading(statement)) drain = settingsTouched = true;
        else if (settingsTouched && EndsTransaction(statement.Keyword)) drain = true;
        // Whether a DROP's failure is forgiven depends on the transaction state it leaves,
        // known only once nothing is queued behind it.
        if (sent.Facts.Drop) drain = true;
        if (drain) runner->Drain();
        // Applies from the next byte the splitter reads.
        splitter.SetStandardConformingStrings(runner->StandardConformingStrings());
    }

    // A Unicode file's text always travels as UTF-8, for the server to convert: a change of
    // the client encoding would have the server read that UTF-8 as another encoding. The
    // statement is not sent; the log says so.
    void PassOverEncodingChange(const TSqlStatement& statement) {
        runner->Drain();  // its place in script order
        lastLine = statement.Line;
        if (script.OnNotice) {
            TPgDiagnostic notice;
            notice.Severity = L"NOTICE";
            notice.Message = L"O comando que muda client_encoding não foi enviado: o arquivo está em " +
                             Utf8ToUtf16(ScriptEncodingName(script.encoding_)) +
                             L" (Unicode), e seu texto vai ao servidor sempre em UTF-8, que o servidor converte para a "
                             L"codificação do banco.";
            notice.Report = notice.Message;
            script.OnNotice({fileName, statement.Line, notice});
        }
        script.CountOutcome();
    }

    void OnMetaCommand(const TSqlMetaCommand& command) override {
        if (script.cancelled_ || IsHarmlessMetaCommand(command.Name)) return;
        if (!runner) {
            ++counted;  // the execution pass counts it as a failure
            return;
        }
        runner->Drain();  // its failure takes its place in script order
        const String name = Utf8ToUtf16(command.Name);
        const String text = Utf8ToUtf16(command.Text);
        const String what = L"O comando \\" + name + L" do psql não é executado em scripts; ";
        script.CountFailure(PassFailure(
            fileName, command.Line, String(),
            command.InStatement      ? what + L"foi ignorado, e o comando SQL antes dele continua na linha seguinte: " + text
            : command.SentStatement  ? what + L"o comando SQL antes dele foi enviado, mas o resultado não foi usado como o "
                                             L"psql o usaria: " + text
            : command.DropsStatement ? what + L"o comando SQL antes dele não foi enviado: " + text
                                     : what + L"a linha foi ignorada: " + text));
    }

    void OnCopyData(std::string_view data) override {
        if (runner) runner->CopyData(data);
    }

    void OnCopyEnd(bool) override {
        if (runner) runner->CopyEnd();
    }

    // The first line from `dataLine` on that ends COPY data, or 0. The file is read for them
    // once, at the first COPY the server refuses.
    int CopyDataEnd(int dataLine) {
        if (!copyEnds) copyEnds = ReadCopyEndLines(file, fileName, utf8WithoutMark);
        return copyEnds->FirstFrom(dataLine);
    }

    void OnNotice(const TPgDiagnostic& notice) override {
        if (!script.OnNotice) return;
        const int line = pending.empty() ? lastLine : pending.front().Line;
        script.OnNotice({fileName, line, notice});
    }

    void OnOutcome(const TStatementOutcome& outcome) override {
        const TPending statement = pending.front();
        pending.pop_front();
        // The server's word on the block, where it is known for the latest statement sent.
        if (pending.empty()) policy.ServerTransaction(outcome.Transaction);
        if (outcome.Cancelled) {
            script.cancelled_ = true;
            policy.Ran(statement, false);  // a block it would have opened is not open
            return;
        }
        if (script.cancel_ && !outcome.BeforeCancel) ++script.ranAfterCancel_;
        switch (outcome.Loss) {
        case TLoss::MetTheBreak:
            // The block it was in is lost, unless it was the block's end, or its end may have
            // run behind it: then the block's fate is unknown.
            CountUndone(policy.LostWhileRunning(statement, BlockEndAmongFirst(outcome.UnknownBehind)));
            break;
        case TLoss::Unknown:
            policy.Unconfirmed(statement);
            break;
        case TLoss::NotRun:
            CountNotRun(statement);
            return;
        case TLoss::None:
            break;
        }
        // No session could be opened for it: the server never saw it.
        if (!outcome.Ok && outcome.Loss == TLoss::None && outcome.Error.SqlState == sqlstate::kUnableToConnect)
            policy.NoSession(statement);
        policy.Ran(statement, outcome.Ok && outcome.Loss == TLoss::None);
        if (outcome.Ok && statement.Facts.Commits && outcome.RolledBack) {
            script.CountFailure(PassFailure(fileName, statement.Line, sqlstate::kInFailedSqlTransaction, kRolledBackMessage));
            return;
        }
        if (outcome.Ok || TPassPolicy::Forgiven(statement, outcome.Error.SqlState, outcome.Transaction)) {
            script.CountOutcome();
            return;
        }
        TFDScriptError error{fileName, statement.Line, outcome.Error, 0};
        if (statement.CopyDataLine && sendingCopy) {
            // Refused (or failed) before its data was asked for: that data is passed over
            // when it ends somewhere.
            copyRefused = true;
            if (const int end = CopyDataEnd(statement.CopyDataLine)) error.DataLinesSkipped = end - statement.CopyDataLine;
        }
        script.CountFailure(std::move(error));
    }

    // Whether the block of the statement just reported ends among the next `count` pending ones.
    bool BlockEndAmongFirst(size_t count) const {
        for (size_t i = 0; i < count && i < pending.size(); ++i) {
            if (pending[i].Facts.Block == TBlockEffect::Ends) return true;
            if (pending[i].Facts.Block == TBlockEffect::Opens) return false;
        }
        return false;
    }

    bool ResendAfterLoss(size_t behind) override { return policy.SendAgain(pending[behind]); }

    void OnSessionEnded() override { CountUndone(policy.LostBefore(pending.empty() ? nullptr : &pending.front())); }

    // What ran of a block lost with its session was undone by the server with it.
    void CountUndone(const std::vector<int>& lines) {
        for (const int line : lines)
            script.CountFailure(PassFailure(fileName, line, sqlstate::kConnectionFailure, kUndoneMessage), false);
    }

    void OnReconnected(const String& reason) override {
        if (script.OnReconnect) script.OnReconnect({fileName, lastLine, reason});
    }

    void CountNotRun(const TPending& statement) {
        policy.NotRun(statement);
        script.CountFailure(PassFailure(fileName, statement.Line, sqlstate::kConnectionFailure, kNotRunMessage));
    }

    TFDScript& script;
    const String& fileName;
    TStatementSplitter& splitter;
    HANDLE file;
    bool utf8WithoutMark;
    bool unicodeFile = false;  // read as UTF-8 or UTF-16, not in a code page
    std::optional<TCopyEndLines> copyEnds;
    bool sendingCopy = false;  // a COPY ... FROM STDIN is being handed over
    bool copyRefused = false;  // it failed before its data
    std::unique_ptr<TStatementRunner> runner;  // none in a validation pass
    std::deque<TPending> pending;              // handed to the runner, outcome not known yet
    int lastLine = 0;
    bool settingsTouched = false;
    TPassPolicy policy;
    long long counted = 0;        // by a validation pass
};

namespace {

// The script's last line: a final line end closes the last line rather than opening one.
int LastLineOf(long long lineEnds, char lastChar) { return static_cast<int>(lineEnds + (lastChar != '\n' ? 1 : 0)); }

}  // namespace

String ResolveScriptFileName(const String& name) {
    if (ExtractFileExt(name).empty() && !win::FileExists(name)) return name + L".sql";
    return name;
}

void TFDScript::Cancel() {
    cancel_ = true;
    ::SetEvent(cancelSignal_.get());
}

void TFDScript::ClearCancel() {
    ::ResetEvent(cancelSignal_.get());
    cancel_ = false;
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
    ranAfterCancel_ = 0;
    sessionChanged_ = false;
    cancelled_ = cancel_;
    status_ = execute ? TFDScriptStatus::ssRunning : TFDScriptStatus::ssValidating;
    if (!execute) counted_ = 0;

    encoding_ = TScriptEncoding::Undecided;

    TAnsiCodePageDecoder ansi;
    TScriptDecoder decoder(ansi);
    TStatementSplitter splitter;
    std::vector<char> buffer(kReadSize);
    std::string decoded;
    long long lineEnds = 0;
    char lastChar = '\n';
    try {
        const TFileEncoding fileEncoding = ReadFileEncoding(file.get(), fileName, buffer);
        encoding_ = fileEncoding.Encoding;
        if (encoding_ == TScriptEncoding::Undecided) {
            if (!cancelled_) {
                CountFailure(PassFailure(fileName, fileEncoding.InvalidLine, sqlstate::kCharacterNotInRepertoire,
                                         MixedEncodingMessage(fileEncoding)));
            }
            return EndPass();
        }
        const bool utf8WithoutMark = encoding_ == TScriptEncoding::Utf8;
        decoder.AssumeUtf8WithoutMark(utf8WithoutMark);
        TPass pass(*this, fileName, splitter, file.get(), utf8WithoutMark);
        pass.unicodeFile = encoding_ != TScriptEncoding::Ansi;
        auto feed = [&] {
            lineEnds += std::count(decoded.begin(), decoded.end(), '\n');
            if (!decoded.empty()) lastChar = decoded.back();
            splitter.Feed(decoded.data(), decoded.size(), pass);
        };
        if (execute && !cancelled_) {
            pass.runner = std::make_unique<TStatementRunner>(*Connection, pass, cancel_, cancelSignal_.get(), Pipelined);
            pass.runner->SetTextFromAnsiFile(encoding_ == TScriptEncoding::Ansi);
            splitter.SetStandardConformingStrings(pass.runner->StandardConformingStrings());
        }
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
                feed();
                splitter.Finish(pass);
                break;
            }
            decoder.Decode(buffer.data(), got, decoded);
            feed();
        }
        if (pass.runner) {
            pass.runner->Finish();
            // The next script, and whoever uses the connection next, start outside any block.
            if (pass.runner->RollBackOpenTransaction()) {
                const int line = std::max(pass.lastLine, LastLineOf(lineEnds, lastChar));
                CountFailure(PassFailure(fileName, line, String(), kOpenAtEndMessage), false);
            }
            // Each script starts in the session the first one had, as psql run per file does.
            pass.runner->ResetSession();
            sessionChanged_ = pass.policy.SessionChanged();
        }
        pass.runner.reset();
        if (!execute) counted_ = pass.counted;
    } catch (...) {
        status_ = TFDScriptStatus::ssAborted;
        throw;
    }
    return EndPass();
}

bool TFDScript::EndPass() {
    if (cancelled_ || cancel_) {
        cancelled_ = true;
        status_ = TFDScriptStatus::ssAborted;
        return false;
    }
    status_ = totalErrors_ == 0 ? TFDScriptStatus::ssFinishSuccess : TFDScriptStatus::ssFinishWithErrors;
    return totalErrors_ == 0;
}

void TFDScript::CountFailure(TFDScriptError error, bool ofAStatement) {
    ++totalErrors_;
    if (OnError) OnError(error);
    if (errors_.size() < kMaxErrorsKept) errors_.push_back(std::move(error));
    if (ofAStatement) CountOutcome();
}

void TFDScript::CountOutcome() {
    ++executed_;
    if (OnProgress) OnProgress(executed_);
    if (cancel_) cancelled_ = true;
}

}  // namespace tarpelo::db
