#include "db/Script.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "core/Ascii.h"
#include "core/Paths.h"
#include "db/IncludePath.h"
#include "db/PassPolicy.h"
#include "db/PsqlCopy.h"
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
    // Statements joined by "\;" are one query string, which only the simple protocol takes.
    if (statement.Joined || statement.Keyword == "copy" || MayHoldParameter(statement.Text))
        return TStatementRunner::TKind::Alone;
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

// Why a "\copy" line that reaches the pass (its rows are not in the script) is not run.
String PsqlCopyNotRun(std::string_view text) {
    switch (ReadPsqlCopy(text).Form) {
    case TPsqlCopyForm::FromFile:
        return L"O comando \\copy do psql só é executado com os dados no próprio script (from stdin), e este leria um "
               L"arquivo; ";
    case TPsqlCopyForm::FromProgram:
        return L"O comando \\copy do psql só é executado com os dados no próprio script (from stdin), e este executaria "
               L"um programa; ";
    case TPsqlCopyForm::To:
        return L"O comando \\copy ... to do psql não é executado em scripts (gravaria as linhas fora do banco); ";
    default:
        return L"O comando \\copy não pôde ser lido (o psql também o recusaria); ";
    }
}

// Why a psql command is not run, and what became of the statement around it.
String MetaCommandNotRun(const TSqlMetaCommand& command) {
    const String text = Utf8ToUtf16(command.Text);
    const String what = command.Name == "copy" ? PsqlCopyNotRun(command.Text)
                                               : L"O comando \\" + Utf8ToUtf16(command.Name) + L" do psql não é executado em scripts; ";
    if (command.InStatement) return what + L"foi ignorado, e o comando SQL antes dele continua na linha seguinte: " + text;
    if (command.SentStatement)
        return what + L"o comando SQL antes dele foi enviado, mas o resultado não foi usado como o psql o usaria: " + text;
    if (command.DropsStatement) return what + L"o comando SQL antes dele não foi enviado: " + text;
    return what + L"a linha foi ignorada: " + text;
}

// Why an include line names no file that can be read.
String IncludeRefused(const TIncludeTarget& target, const String& text) {
    const String written = Utf8ToUtf16(target.Written);
    switch (target.Problem) {
    case TIncludeProblem::NoName: return L"O comando de inclusão não diz que arquivo incluir: " + text;
    case TIncludeProblem::FromCommand:
        return L"O nome do arquivo a incluir viria de um comando do sistema, que não é executado: " + text;
    case TIncludeProblem::OutsideFolder:
        return L"Só arquivos da pasta dos scripts podem ser incluídos, e \"" + written + L"\" fica fora dela: " + text;
    default:
        return L"\"" + written + L"\" não é um nome de arquivo que o Windows leia como está escrito: " + text;
    }
}

// A file a script includes, open for the pass: writers are refused while it is read.
win::unique_hfile OpenIncludedFile(const String& path, DWORD& error) {
    win::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    error = file ? ERROR_SUCCESS : ::GetLastError();
    // A device name (CON, NUL, COM1) opens a device, which a script never is.
    if (file && ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        file.reset();
        error = ERROR_BAD_FILE_TYPE;
    }
    return file;
}

// A file being read by a pass. Two names are the same file when the system says so, whatever
// name opened it (short, in another case, a link), or, where it cannot say, when they are
// the same name as the file system compares names.
struct TOpenFile {
    String Path;
    String Shown;
    bool Known = false;
    DWORD Volume = 0;
    uint64_t Index = 0;

    TOpenFile(HANDLE file, String path, String shown) : Path(std::move(path)), Shown(std::move(shown)) {
        BY_HANDLE_FILE_INFORMATION info{};
        Known = ::GetFileInformationByHandle(file, &info) != 0;
        Volume = info.dwVolumeSerialNumber;
        Index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    }

    bool SameAs(const TOpenFile& other) const {
        if (Known && other.Known) return Volume == other.Volume && Index == other.Index;
        return ::CompareStringOrdinal(Path.c_str(), -1, other.Path.c_str(), -1, TRUE) == CSTR_EQUAL;
    }
};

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

String MixedEncodingMessage(const TFileEncoding& encoding, bool included) {
    wchar_t byte[8];
    std::swprintf(byte, 8, L"0x%02X", static_cast<unsigned>(encoding.InvalidByte));
    return L"O arquivo mistura codificações: tem caracteres em UTF-8, mas o byte " + String(byte) + L" da linha " +
           std::to_wstring(encoding.InvalidLine) + L" não é UTF-8. " +
           (included ? L"O arquivo não foi incluído" : L"O script não foi executado") +
           L", para que nenhum texto seja gravado trocado; salve o arquivo como UTF-8 e execute-o de novo.";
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
const wchar_t kEncodingRefusedMessage[] =
    L"não executado: o arquivo declara a codificação do seu texto (client_encoding), e o servidor a recusou; enviado "
    L"em outra codificação, o texto seria gravado com outros caracteres";
const wchar_t kOpenAtEndMessage[] = L"o script terminou com uma transação aberta; ela foi desfeita";
const wchar_t kRolledBackMessage[] =
    L"A transação não foi confirmada: um comando dentro dela falhou, e o COMMIT a desfez (ROLLBACK)";

// A file a pass reads: the script, or a file it includes. Each has its own encoding, and its
// own splitter, so a statement never runs on from one file into another (as in psql).
struct TScriptSource {
    String Path;
    String Shown;  // an included file: its path from the script's folder; empty for the script
    HANDLE File = nullptr;
    TScriptEncoding Encoding = TScriptEncoding::Undecided;
    TStatementSplitter Splitter;
    std::optional<TCopyEndLines> CopyEnds;  // read at the first COPY the server refuses
    long long LineEnds = 0;                 // read so far
    // A file in a code page whose SET client_encoding the server refused: its text, sent in
    // another encoding, would be stored as other characters.
    bool EncodingRefused = false;
    char LastChar = '\n';

    bool Utf8WithoutMark() const { return Encoding == TScriptEncoding::Utf8; }
    bool Unicode() const { return Encoding != TScriptEncoding::Ansi; }
};

String IncludeNotOpened(const String& shown, DWORD error, const String& text) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return L"O arquivo incluído \"" + shown + L"\" não foi encontrado na pasta dos scripts: " + text;
    case ERROR_BAD_FILE_TYPE: return L"\"" + shown + L"\" não é um arquivo: " + text;
    default:
        return L"O arquivo incluído \"" + shown + L"\" não pôde ser aberto (" + win::SysErrorMessage(error) + L"): " + text;
    }
}

// A failure the pass finds or words itself, with no report of the server's behind it.
TFDScriptError PassFailure(const TScriptSource& source, int line, const String& sqlState, const String& message) {
    TFDScriptError error;
    error.FileName = source.Path;
    error.IncludedFile = source.Shown;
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
//
// psql's include commands read another file of the scripts' folder in their place, through
// a splitter of its own; the outcomes of its statements are all told, under its name, before
// the including file is read on.
struct TFDScript::TPass : IStatementSink, IStatementEvents {
    TPass(TFDScript& script, TScriptSource& top)
        : script(script), folder(ExtractFilePath(top.Path)), source(&top), openFiles{TOpenFile(top.File, top.Path, ExtractFileName(top.Path))} {}

    using TPending = TPassStatement;

    void OnStatement(const TSqlStatement& statement) override {
        if (script.cancel_) script.cancelled_ = true;
        if (!runner && !script.cancelled_) ++counted;
        if (!runner || script.cancelled_) return;
        if (script.OnBeforeStatement) script.OnBeforeStatement(statement.Line);
        const TStatementFacts facts = FactsOf(statement.Text);
        if (source->Unicode() && facts.SetsClientEncoding) {
            PassOverEncodingChange(statement);
            return;
        }
        if (source->EncodingRefused && !facts.SetsClientEncoding) {
            lastLine = statement.Line;
            Fail(*source, statement.Line, kEncodingRefusedMessage);
            // Its data, if it has any in the script, is passed over as a refused COPY's.
            if (statement.CopyFromStdin && CopyDataEnd(statement.DataLine) == 0) source->Splitter.NoCopyDataFollows();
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
        if (statement.CopyFromStdin && copyRefused && CopyDataEnd(statement.DataLine) == 0) source->Splitter.NoCopyDataFollows();
        bool drain = false;
        if (MayChangeReading(statement)) drain = settingsTouched = true;
        else if (settingsTouched && EndsTransaction(statement.Keyword)) drain = true;
        // Whether a DROP's failure is forgiven depends on the transaction state it leaves,
        // known only once nothing is queued behind it.
        if (sent.Facts.Drop) drain = true;
        if (drain) runner->Drain();
        // Applies from the next byte the splitter reads.
        source->Splitter.SetStandardConformingStrings(runner->StandardConformingStrings());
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
                             Utf8ToUtf16(ScriptEncodingName(source->Encoding)) +
                             L" (Unicode), e seu texto vai ao servidor sempre em UTF-8, que o servidor converte para a "
                             L"codificação do banco.";
            notice.Report = notice.Message;
            script.OnNotice({source->Path, statement.Line, notice, source->Shown});
        }
        script.CountOutcome();
    }

    void OnMetaCommand(const TSqlMetaCommand& command) override {
        if (script.cancelled_ || IsHarmlessMetaCommand(command.Name)) return;
        if (IsIncludeCommand(command.Name)) return Include(command);
        Fail(*source, command.Line, MetaCommandNotRun(command));
    }

    // A failure the pass words itself; a validation pass counts it for the execution pass.
    void Fail(const TScriptSource& at, int line, const String& message) {
        if (!runner) {
            ++counted;
            return;
        }
        runner->Drain();  // its failure takes its place in script order
        script.CountFailure(PassFailure(at, line, String(), message));
    }

    // Reads a file of the pass through its own splitter, to its end or the cancel.
    void Read(TScriptSource& read) {
        TScriptSource* const outer = std::exchange(source, &read);
        const bool included = outer != &read;
        struct TBack {
            TPass& pass;
            TScriptSource* outer;
            ~TBack() { pass.source = outer; }
        } back{*this, outer};
        TAnsiCodePageDecoder ansi;
        TScriptDecoder decoder(ansi);
        decoder.AssumeUtf8WithoutMark(read.Utf8WithoutMark());
        if (runner) {
            runner->SetTextFromAnsiFile(!read.Unicode());
            read.Splitter.SetStandardConformingStrings(runner->StandardConformingStrings());
        }
        std::vector<char> buffer(kReadSize);
        std::string decoded;
        auto feed = [&] {
            read.LineEnds += std::count(decoded.begin(), decoded.end(), '\n');
            if (!decoded.empty()) read.LastChar = decoded.back();
            read.Splitter.Feed(decoded.data(), decoded.size(), *this);
        };
        while (!script.cancelled_) {
            if (script.cancel_) {
                script.cancelled_ = true;
                break;
            }
            const DWORD got = ReadPiece(read.File, read.Path, buffer);
            decoded.clear();
            if (got == 0) {
                decoder.Finish(decoded);
                feed();
                read.Splitter.Finish(*this);
                break;
            }
            decoder.Decode(buffer.data(), got, decoded);
            feed();
        }
        if (runner && included) runner->Drain();  // told under the included file's name
    }

    // Why a file being read already (or one more level of files) is not included; empty: it is.
    String WhyNotOpenedAgain(const TOpenFile& opened, const String& text) const {
        if (std::any_of(openFiles.begin(), openFiles.end(), [&](const TOpenFile& open) { return open.SameAs(opened); })) {
            String chain;
            for (const TOpenFile& open : openFiles) chain += open.Shown + L" → ";
            return L"Inclusão circular: " + chain + opened.Shown + L". O arquivo não foi incluído de novo: " + text;
        }
        if (openFiles.size() > kMaxIncludeDepth)
            return L"Inclusões demais, uma dentro da outra (mais de " + std::to_wstring(kMaxIncludeDepth) +
                   L"); o arquivo não foi incluído: " + text;
        return String();
    }

    // "\i" and its kin: the file named is read in the command's place, unless it is not in the
    // scripts' folder, cannot be read, or is being read already (an include that would never end).
    void Include(const TSqlMetaCommand& command) {
        if (runner) runner->Drain();  // what came before is told under the including file's name
        const String text = Utf8ToUtf16(command.Text);
        String including = ExtractFilePath(source->Shown);
        if (!including.empty()) including.pop_back();
        const TIncludeTarget target = ResolveInclude(command.Text, Utf16ToUtf8(including));
        if (target.Problem != TIncludeProblem::None) return Fail(*source, command.Line, IncludeRefused(target, text));
        TScriptSource included;
        included.Shown = Utf8ToUtf16(target.Relative);
        included.Path = folder + included.Shown;
        DWORD error = 0;
        const win::unique_hfile file = OpenIncludedFile(included.Path, error);
        if (!file) return Fail(*source, command.Line, IncludeNotOpened(included.Shown, error, text));
        const TOpenFile opened(file.get(), included.Path, included.Shown);
        if (const String refusal = WhyNotOpenedAgain(opened, text); !refusal.empty())
            return Fail(*source, command.Line, refusal);
        included.File = file.get();
        std::vector<char> buffer(kReadSize);
        const TFileEncoding encoding = ReadFileEncoding(file.get(), included.Path, buffer);
        included.Encoding = encoding.Encoding;
        if (included.Encoding == TScriptEncoding::Undecided)
            return Fail(included, encoding.InvalidLine, MixedEncodingMessage(encoding, true));
        TScriptSource& outer = *source;
        if (std::find(script.includedFiles_.begin(), script.includedFiles_.end(), included.Path) == script.includedFiles_.end())
            script.includedFiles_.push_back(included.Path);
        openFiles.push_back(opened);
        Read(included);
        openFiles.pop_back();
        if (runner) {
            runner->SetTextFromAnsiFile(!outer.Unicode());
            outer.Splitter.SetStandardConformingStrings(runner->StandardConformingStrings());
        }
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
        if (!source->CopyEnds) source->CopyEnds = ReadCopyEndLines(source->File, source->Path, source->Utf8WithoutMark());
        return source->CopyEnds->FirstFrom(dataLine);
    }

    void OnNotice(const TPgDiagnostic& notice) override {
        if (!script.OnNotice) return;
        const int line = pending.empty() ? lastLine : pending.front().Line;
        script.OnNotice({source->Path, line, notice, source->Shown});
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
        // Its outcome is known before the next statement is read (it changes the reading).
        if (statement.Facts.SetsClientEncoding && !source->Unicode()) source->EncodingRefused = !outcome.Ok;
        if (outcome.Ok && statement.Facts.Commits && outcome.RolledBack) {
            script.CountFailure(PassFailure(*source, statement.Line, sqlstate::kInFailedSqlTransaction, kRolledBackMessage));
            return;
        }
        if (outcome.Ok || TPassPolicy::Forgiven(statement, outcome.Error.SqlState, outcome.Transaction)) {
            script.CountOutcome();
            return;
        }
        TFDScriptError error{source->Path, statement.Line, outcome.Error, 0, source->Shown};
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
            script.CountFailure(PassFailure(*source, line, sqlstate::kConnectionFailure, kUndoneMessage), false);
    }

    void OnReconnected(const String& reason) override {
        if (script.OnReconnect) script.OnReconnect({source->Path, lastLine, reason});
    }

    void CountNotRun(const TPending& statement) {
        policy.NotRun(statement);
        script.CountFailure(PassFailure(*source, statement.Line, sqlstate::kConnectionFailure, kNotRunMessage));
    }

    static constexpr size_t kMaxIncludeDepth = 32;

    TFDScript& script;
    const String folder;  // the script's, from which included files are named
    TScriptSource* source;  // the file being read; the script before and after it is read
    // The files being read, the script first: one included again would include itself
    // without end.
    std::vector<TOpenFile> openFiles;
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

bool MayIncludeFiles(const String& name) {
    win::unique_hfile file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return false;  // its pass says why
    constexpr std::string_view kPatterns[] = {"\\i", {"\\\0i\0", 4}, {"\0\\\0i", 4}};
    constexpr size_t kKept = 3;  // a pattern cut by the end of a piece
    std::vector<char> buffer(kKept + kReadSize);
    size_t kept = 0;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data() + kept, static_cast<DWORD>(kReadSize), &got, nullptr) || got == 0)
            return false;
        const std::string_view text(buffer.data(), kept + got);
        for (const std::string_view pattern : kPatterns)
            if (text.find(pattern) != std::string_view::npos) return true;
        kept = std::min(kKept, text.size());
        std::memmove(buffer.data(), buffer.data() + text.size() - kept, kept);
    }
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
    includedFiles_.clear();
    executed_ = 0;
    ranAfterCancel_ = 0;
    sessionChanged_ = false;
    cancelled_ = cancel_;
    status_ = execute ? TFDScriptStatus::ssRunning : TFDScriptStatus::ssValidating;
    if (!execute) counted_ = 0;

    encoding_ = TScriptEncoding::Undecided;

    TScriptSource top;
    top.Path = fileName;
    top.File = file.get();
    std::vector<char> buffer(kReadSize);
    try {
        const TFileEncoding fileEncoding = ReadFileEncoding(file.get(), fileName, buffer);
        encoding_ = top.Encoding = fileEncoding.Encoding;
        if (encoding_ == TScriptEncoding::Undecided) {
            if (!cancelled_) {
                CountFailure(PassFailure(top, fileEncoding.InvalidLine, sqlstate::kCharacterNotInRepertoire,
                                         MixedEncodingMessage(fileEncoding, false)));
            }
            return EndPass();
        }
        TPass pass(*this, top);
        if (execute && !cancelled_)
            pass.runner = std::make_unique<TStatementRunner>(*Connection, pass, cancel_, cancelSignal_.get(), Pipelined);
        pass.Read(top);
        if (pass.runner) {
            pass.runner->Finish();
            // The next script, and whoever uses the connection next, start outside any block.
            if (pass.runner->RollBackOpenTransaction()) {
                const int line = std::max(pass.lastLine, LastLineOf(top.LineEnds, top.LastChar));
                CountFailure(PassFailure(top, line, String(), kOpenAtEndMessage), false);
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
