/*
 * Builds the database module in code. ReadLayout loads the settings and creates, all owned by the
 * module, the connection, the client-library link, the company query with its persistent fields,
 * and the script runner. LoadingEnded then opens the connection. On success it protects a clear
 * password and logs why when it could not; on a PostgreSQL error it rewords the message with the
 * fix before rethrowing. DataModuleCreate runs last and points the library link at the program's
 * folder. A failure during layout or loading frees every component created so far.
 */
#include "datamodule/DataModule.h"

#include "datamodule/ConnectFailure.h"
#include "datamodule/Settings.h"
#include "core/Paths.h"
#include "log/LogFile.h"
#include "vcl/Application.h"
#include "win/Files.h"

namespace tarpelo {

// This file only defines the pointer as null; it does not assign it.
TdmPrincipal* dmPrincipal = nullptr;

namespace {

// The company record's persistent fields, in layout order: column, kind, size (text
// length or decimal scale; 0 keeps the kind's default) and precision.
#define TARPELO_EMPRESA_FIELDS(X)                    \
    X(cod_empresa, TFDAutoIncField, 0, 0)            \
    X(caixa, TIntegerField, 0, 0)                    \
    X(loja, TIntegerField, 0, 0)                     \
    X(ecf, TIntegerField, 0, 0)                      \
    X(serie, TWideStringField, 0, 0)                 \
    X(fantasia, TWideStringField, 50, 0)             \
    X(razao_social, TWideStringField, 50, 0)         \
    X(cnpj, TWideStringField, 18, 0)                 \
    X(inscricao_estadual, TWideStringField, 15, 0)   \
    X(telefone, TWideStringField, 15, 0)             \
    X(endereco, TWideStringField, 50, 0)             \
    X(bairro, TWideStringField, 30, 0)               \
    X(cidade, TWideStringField, 30, 0)               \
    X(estado, TWideStringField, 2, 0)                \
    X(cep, TWideStringField, 9, 0)                   \
    X(inscricao_municipal, TWideStringField, 15, 0)  \
    X(p001, TWideStringField, 48, 0)                 \
    X(p002, TWideStringField, 48, 0)                 \
    X(p003, TWideStringField, 48, 0)                 \
    X(id_caixa, TIntegerField, 0, 0)                 \
    X(id_caixa_erp, TIntegerField, 0, 0)             \
    X(pis, TBCDField, 2, 12)                         \
    X(cofins, TBCDField, 2, 12)                      \
    X(cliente_coringa, TIntegerField, 0, 0)          \
    X(cliente_consumidor, TIntegerField, 0, 0)       \
    X(coo_inicial, TIntegerField, 0, 0)              \
    X(coo_final, TIntegerField, 0, 0)                \
    X(gt_inicial, TFMTBCDField, 2, 18)               \
    X(gt_final, TFMTBCDField, 2, 18)                 \
    X(code, TWideStringField, 32, 0)                 \
    X(ibge, TWideStringField, 10, 0)                 \
    X(nfce, TWideStringField, 9, 0)                  \
    X(hash, TWideStringField, 32, 0)                 \
    X(numero, TWideStringField, 10, 0)               \
    X(cfop_avista, TIntegerField, 0, 0)              \
    X(cfop_tributado_interno, TIntegerField, 0, 0)   \
    X(cfop_tributado_externo, TIntegerField, 0, 0)   \
    X(cfop_subst_interno, TIntegerField, 0, 0)       \
    X(cfop_subst_externo, TIntegerField, 0, 0)       \
    X(cfop_naoincidencia_interno, TIntegerField, 0, 0) \
    X(cfop_naoincidencia_externo, TIntegerField, 0, 0) \
    X(cfop_isento_interno, TIntegerField, 0, 0)      \
    X(cfop_isento_externo, TIntegerField, 0, 0)      \
    X(id_caixa_sangria, TIntegerField, 0, 0)         \
    X(cpf, TWideStringField, 14, 0)                  \
    X(codigo_seguranca_fichas, TWideStringField, 255, 0) \
    X(representante_legal, TWideStringField, 100, 0) \
    X(caminho_winrar, TWideStringField, 150, 0)      \
    X(local_executavel, TWideStringField, 100, 0)

// Field kinds without Precision fall to this no-op. The two non-template overloads below match the
// BCD kinds exactly, so they win overload resolution. For example, pis gets Size 2 and Precision
// 12.
template <typename Field>
void SetPrecision(Field*, int) {}
void SetPrecision(db::TBCDField* f, int precision) { f->Precision = precision; }
void SetPrecision(db::TFMTBCDField* f, int precision) { f->Precision = precision; }

// One persistent field as the layout stores it: owned by the module, shown through the
// query, with FieldName and Origin the column's name.
template <typename Field>
Field* ReadField(TComponent* owner, db::TFDQuery* query, const wchar_t* column, int size, int precision) {
    auto* field = new Field(owner);
    // The query name plus the column matches the member name, for example "fdEmpresa" + "cnpj"
    // gives "fdEmpresacnpj".
    field->Name = query->Name + column;
    field->FieldName = column;
    field->Origin = column;
    // A size of 0 leaves the kind's default size in place.
    if (size) field->Size = size;
    SetPrecision(field, precision);
    // The field is attached to its query only after all its properties are set.
    field->SetDataSet(query);
    return field;
}

}  // namespace

TdmPrincipal::TdmPrincipal(TComponent* owner) : TComponent(owner) {
    Name = L"dmPrincipal";
    try {
        ReadLayout();
        LoadingEnded();
    } catch (...) {
        // A destructor does not run when a constructor throws, so the components created so far
        // must be freed here.
        DestroyComponents();
        throw;
    }
    // The creation handler runs only once construction has finished; an error in it is
    // shown and goes no further.
    try {
        DataModuleCreate(this);
    } catch (...) {
        // Without an Application object the error is dropped.
        if (vcl::Application) vcl::Application->HandleException(this);
    }
}

TdmPrincipal::~TdmPrincipal() { DestroyComponents(); }

void TdmPrincipal::ReadLayout() {
    // Loading the settings can raise before any component exists.
    settings_ = TSettings::Load();
    const TSettings& settings = settings_;

    FDConnection1 = new db::TFDConnection(this);
    FDConnection1->Name = L"FDConnection1";
    // ConnectionParams does not set DriverID, so it is set right after the params are assigned.
    FDConnection1->Params = settings.ConnectionParams();
    FDConnection1->Params.DriverID = L"PG";
    FDConnection1->SetStoredConnected(true);  // acted on when loading ends

    PgLink = new db::TFDPhysPgDriverLink(this);
    PgLink->Name = L"PgLink";
    // The connection opens in LoadingEnded with this bare name; the full path beside the program
    // is set only afterwards, in DataModuleCreate.
    PgLink->VendorLib = L"libpq.dll";

    fdEmpresa = new db::TFDQuery(this);
    fdEmpresa->Name = L"fdEmpresa";
    fdEmpresa->Connection = FDConnection1;
    fdEmpresa->SQL = L"select * from empresa";
    fdEmpresa->UpdateOptions.KeyFields = L"cod_empresa";
    fdEmpresa->UpdateOptions.AutoIncFields = L"cod_empresa";
// Expands once per entry of TARPELO_EMPRESA_FIELDS, in layout order. For example, cnpj becomes
// fdEmpresacnpj = ReadField<db::TWideStringField>(this, fdEmpresa, L"cnpj", 18, 0).
#define TARPELO_READ_FIELD(column, Kind, size, precision) \
    fdEmpresa##column = ReadField<db::Kind>(this, fdEmpresa, L## #column, size, precision);
    TARPELO_EMPRESA_FIELDS(TARPELO_READ_FIELD)
#undef TARPELO_READ_FIELD
    fdEmpresacod_empresa->ProviderFlags = db::pfInUpdate | db::pfInWhere | db::pfInKey;
    fdEmpresacod_empresa->IdentityInsert = true;

    fdScripts = new db::TFDScript(this);
    fdScripts->Name = L"fdScripts";
    fdScripts->Connection = FDConnection1;
}

void TdmPrincipal::LoadingEnded() {
    try {
        // Acts on the stored connected flag set in ReadLayout: this call is what opens the
        // connection.
        FDConnection1->Loaded();
        // Only a password that logged in is worth keeping: one mistyped stays as typed.
        if (FDConnection1->Connected()) PasswordNotProtected = settings_.ProtectClearPassword();
        // The text stays empty when the connection did not open or the password was protected, so
        // nothing is logged.
        if (!PasswordNotProtected.empty()) {
            log::TLogFile file;
            file.Write(log::TLogEvent("senha.nao-protegida").Add("motivo", PasswordNotProtected).Text());
        }
    } catch (db::EPgNativeException& e) {
        // The library's own text stays as the detail.
        e.SetMessage(ConnectFailureText(e.Message(), settings_, win::FileExists(settings_.IniPath)));
        throw;
    }
}

void TdmPrincipal::DataModuleCreate(TObject* Sender) {
    // The path comes from the Application when there is one, otherwise from the system's own
    // executable name.
    const String exe = vcl::Application ? vcl::Application->ExeName() : win::ExeFileName();
    PgLink->VendorLib = JoinPath(ExtractFilePath(exe), L"libpq.dll");
}

}  // namespace tarpelo
