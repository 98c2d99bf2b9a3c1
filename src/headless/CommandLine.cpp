/*
 * Parses the program's switches into a TCommandLine, writes them for the log with the password
 * masked, and supplies the usage text. Parsing runs in two stages. The loop takes each argument
 * either as a connection value for /configurar or as one of the flag switches, refusing unknown
 * ones and repeats. The checks after it refuse combinations and pick the single command. The first
 * error returns Invalid with a Portuguese message.
 */
#include "headless/CommandLine.h"

#include "TarpeloVersion.h"
#include "core/Ascii.h"

namespace tarpelo {

namespace {

// The caller returns this at once, so anything parsed before the error is dropped.
TCommandLine Invalid(const String& error) {
    TCommandLine line;
    line.Command = TCommand::Invalid;
    line.Error = error;
    return line;
}

// A lone "/" or "-" is not a switch, so the loop reports it as an unexpected argument.
bool IsSwitch(const String& arg) { return arg.size() > 1 && (arg[0] == L'/' || arg[0] == L'-'); }

// The switch's name without its "/" or "-", and its value after the first ":" (if any).
struct Switch {
    String Name;
    bool HasValue = false;
    String Value;
};
// Example: "/Porta:5432" gives Name "Porta", HasValue true and Value "5432". "/porta:" has
// HasValue true with an empty Value. "/x:a:b" keeps "a:b" as the value, since only the first colon
// splits.
Switch SplitSwitch(const String& arg) {
    Switch s;
    const size_t colon = arg.find(L':');
    s.Name = arg.substr(1, colon == String::npos ? String::npos : colon - 1);
    if (colon != String::npos) {
        s.HasValue = true;
        s.Value = arg.substr(colon + 1);
    }
    return s;
}

bool Is(const String& name, std::wstring_view expected) { return EqualsIgnoreCaseAscii(name, expected); }

}  // namespace

TCommandLine ParseCommandLine(const std::vector<String>& args) {
    bool runSql = false, update = false, help = false, report = false, restore = false, other = false,
         status = false, configure = false, anyValue = false;
    TCommandLine line;
    // /configurar's values: the switch's name and where its value goes.
    TInitialSettings& initial = line.Initial;
    // seen is kept per entry, so a connection value given twice is refused.
    struct Value { const wchar_t* name; String* target; bool seen; };
    Value values[] = {{L"servidor", &initial.Server, false}, {L"porta", &initial.Port, false},
                      {L"banco", &initial.Database, false}, {L"usuario", &initial.User, false},
                      {L"senha", &initial.Password, false}, {L"sslmode", &initial.SslMode, false}};
    for (const String& arg : args) {
        if (!IsSwitch(arg)) return Invalid(L"Argumento inesperado: \"" + arg + L"\".");
        const Switch s = SplitSwitch(arg);
        const bool plain = !s.HasValue;
        bool* seen = nullptr;
        Value* value = nullptr;
        // A value switch counts only when it has a colon; "/senha" without one falls through to
        // the chain below and is refused as unknown.
        for (Value& v : values)
            if (Is(s.Name, v.name) && s.HasValue) value = &v;
        if (value) {
            // Named in the message without its value: it may be the password.
            if (value->seen) return Invalid(L"Opção repetida: /" + String(value->name) + L".");
            if (s.Value.find_first_of(L"\r\n") != String::npos)
                return Invalid(L"O valor de /" + String(value->name) + L" não pode ter quebras de linha.");
            // anyValue is checked after the loop: connection values need /configurar.
            value->seen = anyValue = true;
            *value->target = s.Value;
            continue;
        }
        // Flag switches must be plain: "/executar:x" has a value, matches no branch, and is
        // reported as unknown.
        if (Is(s.Name, L"?") && plain) {
            seen = &help;
        } else if (Is(s.Name, L"executar") && plain) {
            seen = &runSql;
        } else if (Is(s.Name, L"atualizar") && plain) {
            seen = &update;
        } else if (Is(s.Name, L"situacao") && plain) {
            seen = &status;
        } else if (Is(s.Name, L"configurar") && plain) {
            seen = &configure;
        } else if (Is(s.Name, L"restaurar")) {
            // An empty value covers both "/restaurar" and "/restaurar:", since HasValue is not
            // looked at here.
            if (s.Value.empty()) return Invalid(L"Informe o arquivo da cópia: /restaurar:<arquivo>.");
            seen = &restore;
            line.RestorePath = s.Value;
        } else if (Is(s.Name, L"outrobanco") && plain) {
            seen = &other;
        } else if (Is(s.Name, L"relatorio")) {
            if (s.Value.empty()) return Invalid(L"Informe o arquivo do relatório: /relatorio:<arquivo>.");
            seen = &report;
            line.ReportPath = s.Value;
        } else {
            return Invalid(L"Opção desconhecida: \"" + arg + L"\".");
        }
        // seen points at the flag chosen by the branch above, so a second "/executar" (in any case
        // or prefix) is refused.
        if (*seen) return Invalid(L"Opção repetida: \"" + arg + L"\".");
        *seen = true;
    }
    // /? wins over every combination check below: with it, conflicting switches are not reported.
    if (help) {
        line.Command = TCommand::Help;
        return line;
    }
    // The checks run in this order, so the first rule broken picks the message; "/executar
    // /atualizar /configurar" reports the /executar and /atualizar clash.
    if (runSql && update) return Invalid(L"Use /executar ou /atualizar, não os dois.");
    if (restore && (runSql || update)) return Invalid(L"/restaurar não vale com /executar nem com /atualizar.");
    if (status && (runSql || update || restore))
        return Invalid(L"/situacao não vale com /executar, /atualizar nem /restaurar.");
    if (configure && (runSql || update || restore || status || report))
        return Invalid(L"/configurar vale sozinho, com os valores da conexão.");
    if (anyValue && !configure)
        return Invalid(L"/servidor, /porta, /banco, /usuario, /senha e /sslmode só valem com /configurar.");
    // Configure survives the assignments below, because the check above refused it together with
    // any of those flags. With no switch at all, Command keeps TCommandLine's default.
    if (configure) line.Command = TCommand::Configure;
    // This refuses /relatorio given alone, with /configurar, or with /restaurar.
    if (report && !runSql && !update && !status)
        return Invalid(L"/relatorio só vale com /executar, /atualizar ou /situacao.");
    if (other && !restore) return Invalid(L"/outrobanco só vale com /restaurar.");
    line.OtherDatabase = other;
    // After the checks, at most one of these four flags is set, so the order of the assignments
    // decides nothing.
    if (runSql) line.Command = TCommand::RunSql;
    if (update) line.Command = TCommand::UpdateProgram;
    if (restore) line.Command = TCommand::Restore;
    if (status) line.Command = TCommand::Status;
    return line;
}

String ArgumentsForLog(const std::vector<String>& args) {
    String text;
    for (const String& arg : args) {
        // Only /senha's value is masked, whatever its case: "/senha:abc" is logged as
        // "/senha:***". Without a colon, find gives npos, and npos + 1 wraps to 0. The prefix is
        // then empty, and the whole argument is logged as "***".
        const bool secret = IsSwitch(arg) && Is(SplitSwitch(arg).Name, L"senha");
        // Arguments are joined by single spaces, without quoting.
        text += (text.empty() ? L"" : L" ") + (secret ? arg.substr(0, arg.find(L':') + 1) + L"***" : arg);
    }
    return text;
}

// TARPELO_VERSION_W joins the wide literals around it at compile time, so it must expand to a wide
// string literal.
String UsageText() {
    return L"Uso: Tarpelo [/executar | /atualizar | /situacao] [/relatorio:<arquivo>]\r\n"
           L"       Tarpelo /restaurar:<arquivo> [/outrobanco] | /?\r\n"
           L"\r\n"
           L"  (sem opções)          abre a janela\r\n"
           L"  /executar             descompacta Update\\SQL.zip e executa os scripts, sem janela\r\n"
           L"  /relatorio:<arquivo>  com /executar, /atualizar ou /situacao, grava também um relatório\r\n"
           L"                        JSON em <arquivo>\r\n"
           L"  /restaurar:<arquivo>  devolve ao banco a cópia de segurança <arquivo> (feita antes de\r\n"
           L"                        cada execução em Update\\Backup), sem janela: o banco volta a ser\r\n"
           L"                        exatamente o da cópia, e o que foi criado depois dela é apagado\r\n"
           L"  /outrobanco           com /restaurar, aceita uma cópia feita de outro banco\r\n"
           L"  /atualizar            baixa e prepara a nova versão do programa, sem janela\r\n"
           L"  /situacao             mostra o histórico de execuções deste banco e, para cada script\r\n"
           L"                        do SQL.zip atual, se é novo, já aplicado ou se falhou antes\r\n"
           L"  /configurar /servidor:<s> /porta:<n> /banco:<b> /usuario:<u> /senha:<x> /sslmode:<m>\r\n"
           L"                        cria Tarpelo.ini com esses valores quando ele ainda não existe\r\n"
           L"                        (o instalador .msi usa esta opção)\r\n"
           L"  /?                    mostra este texto\r\n"
           L"\r\n"
           L"As opções podem começar com / ou - e valem em maiúsculas ou minúsculas.\r\n"
           L"Códigos de saída: 0 tudo certo; 1 algum comando falhou; 2 não foi possível\r\n"
           L"começar ou a execução foi interrompida; 3 opção desconhecida ou argumentos inválidos.\r\n"
           L"Cada execução fica registrada em Tarpelo.log, ao lado de Tarpelo.exe.\r\n"
           L"\r\n"
           L"Tarpelo versão " TARPELO_VERSION_W L"\r\n";
}

}  // namespace tarpelo
