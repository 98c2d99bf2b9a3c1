#include "headless/CommandLine.h"

#include "TarpeloVersion.h"
#include "core/Ascii.h"

namespace tarpelo {

namespace {

TCommandLine Invalid(const String& error) {
    TCommandLine line;
    line.Command = TCommand::Invalid;
    line.Error = error;
    return line;
}

bool IsSwitch(const String& arg) { return arg.size() > 1 && (arg[0] == L'/' || arg[0] == L'-'); }

// The switch's name without its "/" or "-", and its value after the first ":" (if any).
struct Switch {
    String Name;
    bool HasValue = false;
    String Value;
};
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
    bool runSql = false, update = false, help = false, report = false, restore = false, other = false;
    TCommandLine line;
    for (const String& arg : args) {
        if (!IsSwitch(arg)) return Invalid(L"Argumento inesperado: \"" + arg + L"\".");
        const Switch s = SplitSwitch(arg);
        const bool plain = !s.HasValue;
        bool* seen = nullptr;
        if (Is(s.Name, L"?") && plain) {
            seen = &help;
        } else if (Is(s.Name, L"executar") && plain) {
            seen = &runSql;
        } else if (Is(s.Name, L"atualizar") && plain) {
            seen = &update;
        } else if (Is(s.Name, L"restaurar")) {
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
        if (*seen) return Invalid(L"Opção repetida: \"" + arg + L"\".");
        *seen = true;
    }
    if (help) {
        line.Command = TCommand::Help;
        return line;
    }
    if (runSql && update) return Invalid(L"Use /executar ou /atualizar, não os dois.");
    if (restore && (runSql || update)) return Invalid(L"/restaurar não vale com /executar nem com /atualizar.");
    if (report && !runSql) return Invalid(L"/relatorio só vale com /executar.");
    if (other && !restore) return Invalid(L"/outrobanco só vale com /restaurar.");
    line.OtherDatabase = other;
    if (runSql) line.Command = TCommand::RunSql;
    if (update) line.Command = TCommand::UpdateProgram;
    if (restore) line.Command = TCommand::Restore;
    return line;
}

String UsageText() {
    return L"Uso: Tarpelo [/executar [/relatorio:<arquivo>] | /restaurar:<arquivo> [/outrobanco] | /atualizar | /?]\r\n"
           L"\r\n"
           L"  (sem opções)          abre a janela\r\n"
           L"  /executar             descompacta Update\\SQL.zip e executa os scripts, sem janela\r\n"
           L"  /relatorio:<arquivo>  com /executar, grava também um relatório JSON em <arquivo>\r\n"
           L"  /restaurar:<arquivo>  devolve ao banco a cópia de segurança <arquivo> (feita antes de\r\n"
           L"                        cada execução em Update\\Backup), sem janela: o banco volta a ser\r\n"
           L"                        exatamente o da cópia, e o que foi criado depois dela é apagado\r\n"
           L"  /outrobanco           com /restaurar, aceita uma cópia feita de outro banco\r\n"
           L"  /atualizar            baixa e prepara a nova versão do programa, sem janela\r\n"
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
