// The database module: the connection, the client-library link, the company record and the
// SQL script runner, created from the module's layout.
#pragma once

#include "datamodule/Settings.h"
#include "core/Components.h"
#include "db/Connection.h"
#include "db/Query.h"
#include "db/Script.h"

namespace tarpelo {

class TdmPrincipal : public TComponent {
public:
    // Reads the layout (the connection only remembers that it is to be connected), tells
    // every component that loading has ended (the connection opens now), then runs
    // DataModuleCreate. Raises when the client library cannot be loaded or the server
    // refuses; the partly built module is freed.
    explicit TdmPrincipal(TComponent* owner);
    ~TdmPrincipal() override;
    const wchar_t* ClassName() const override { return L"TdmPrincipal"; }

    // Why the clear password that logged in is still in clear in the settings file (logged
    // when the module opened); empty when it was protected or there was none.
    String PasswordNotProtected;

    db::TFDConnection* FDConnection1 = nullptr;
    db::TFDPhysPgDriverLink* PgLink = nullptr;
    db::TFDQuery* fdEmpresa = nullptr;
    db::TFDAutoIncField* fdEmpresacod_empresa = nullptr;
    db::TIntegerField* fdEmpresacaixa = nullptr;
    db::TIntegerField* fdEmpresaloja = nullptr;
    db::TIntegerField* fdEmpresaecf = nullptr;
    db::TWideStringField* fdEmpresaserie = nullptr;
    db::TWideStringField* fdEmpresafantasia = nullptr;
    db::TWideStringField* fdEmpresarazao_social = nullptr;
    db::TWideStringField* fdEmpresacnpj = nullptr;
    db::TWideStringField* fdEmpresainscricao_estadual = nullptr;
    db::TWideStringField* fdEmpresatelefone = nullptr;
    db::TWideStringField* fdEmpresaendereco = nullptr;
    db::TWideStringField* fdEmpresabairro = nullptr;
    db::TWideStringField* fdEmpresacidade = nullptr;
    db::TWideStringField* fdEmpresaestado = nullptr;
    db::TWideStringField* fdEmpresacep = nullptr;
    db::TWideStringField* fdEmpresainscricao_municipal = nullptr;
    db::TWideStringField* fdEmpresap001 = nullptr;
    db::TWideStringField* fdEmpresap002 = nullptr;
    db::TWideStringField* fdEmpresap003 = nullptr;
    db::TIntegerField* fdEmpresaid_caixa = nullptr;
    db::TIntegerField* fdEmpresaid_caixa_erp = nullptr;
    db::TBCDField* fdEmpresapis = nullptr;
    db::TBCDField* fdEmpresacofins = nullptr;
    db::TIntegerField* fdEmpresacliente_coringa = nullptr;
    db::TIntegerField* fdEmpresacliente_consumidor = nullptr;
    db::TIntegerField* fdEmpresacoo_inicial = nullptr;
    db::TIntegerField* fdEmpresacoo_final = nullptr;
    db::TFMTBCDField* fdEmpresagt_inicial = nullptr;
    db::TFMTBCDField* fdEmpresagt_final = nullptr;
    db::TWideStringField* fdEmpresacode = nullptr;
    db::TWideStringField* fdEmpresaibge = nullptr;
    db::TWideStringField* fdEmpresanfce = nullptr;
    db::TWideStringField* fdEmpresahash = nullptr;
    db::TWideStringField* fdEmpresanumero = nullptr;
    db::TIntegerField* fdEmpresacfop_avista = nullptr;
    db::TIntegerField* fdEmpresacfop_tributado_interno = nullptr;
    db::TIntegerField* fdEmpresacfop_tributado_externo = nullptr;
    db::TIntegerField* fdEmpresacfop_subst_interno = nullptr;
    db::TIntegerField* fdEmpresacfop_subst_externo = nullptr;
    db::TIntegerField* fdEmpresacfop_naoincidencia_interno = nullptr;
    db::TIntegerField* fdEmpresacfop_naoincidencia_externo = nullptr;
    db::TIntegerField* fdEmpresacfop_isento_interno = nullptr;
    db::TIntegerField* fdEmpresacfop_isento_externo = nullptr;
    db::TIntegerField* fdEmpresaid_caixa_sangria = nullptr;
    db::TWideStringField* fdEmpresacpf = nullptr;
    db::TWideStringField* fdEmpresacodigo_seguranca_fichas = nullptr;
    db::TWideStringField* fdEmpresarepresentante_legal = nullptr;
    db::TWideStringField* fdEmpresacaminho_winrar = nullptr;
    db::TWideStringField* fdEmpresalocal_executavel = nullptr;
    db::TFDScript* fdScripts = nullptr;

    void DataModuleCreate(TObject* Sender);

private:
    void ReadLayout();
    void LoadingEnded();

    TSettings settings_;  // what the connection was made from
};

extern TdmPrincipal* dmPrincipal;

}  // namespace tarpelo
