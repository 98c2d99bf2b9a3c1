// The database module built as start-up builds it, against the sandbox server.
#include <gtest/gtest.h>

#include <windows.h>

#include "datamodule/DataModule.h"
#include "datamodule/Settings.h"
#include "core/Paths.h"
#include "db/LibPq.h"
#include "support/AppProcess.h"
#include "support/PgTestDb.h"
#include "support/WinTestFiles.h"
#include "vcl/Application.h"
#include "win/Files.h"

using namespace tarpelo;
using tarpelo::testing::RunCapturingOutput;
using tarpelo::testing::TempFolder;
using tarpelo::testing::WriteWholeFile;

namespace {

// The company record the tests read back.
const wchar_t* const kInsertEmpresa =
    L"insert into empresa (fantasia, pis, local_executavel) values ('Loja Ação', 1.25, 'C:\\Bravelo\\')";

// Each test starts with the company table holding one known row and a settings file aimed at the
// test database; TearDown frees any module the test created and deletes that file, so no test
// inherits either.
class DataModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without PGPORT the tests fail instead of skipping, so a missing server is not mistaken
        // for a pass.
        if (!tarpelo::testing::HaveSandboxServer()) GTEST_FAIL() << "PGPORT is not set: no sandbox server";
        auto c = tarpelo::testing::OpenTestDatabase();
        c->QueryRows(tarpelo::testing::kCreateEmpresa);
        c->QueryRows(kInsertEmpresa);
        // The settings are written after the row exists, so a module built from them finds it.
        WriteIni(tarpelo::testing::kTestDatabase);
    }
    void TearDown() override {
        delete dmPrincipal;
        dmPrincipal = nullptr;
        ::DeleteFileW(SettingsFileName().c_str());
    }
    // The settings beside the test program; no password, so PGPASSWORD applies.
    static void WriteIni(const String& database) {
        WriteWholeFile(SettingsFileName(), "[Conexao]\r\nServer=" +
                                               Utf16ToUtf8(tarpelo::testing::EnvText("PGHOST", L"127.0.0.1")) +
                                               "\r\nDatabase=" + Utf16ToUtf8(database) + "\r\n");
    }
};

}  // namespace

TEST_F(DataModuleTest, CreatedConnectedBeforeTheHandlerWhichSetsVendorLib) {
    // CreateForm builds the module and stores it in dmPrincipal.
    ASSERT_NO_THROW(vcl::Application->CreateForm(dmPrincipal));
    ASSERT_NE(dmPrincipal, nullptr);
    EXPECT_TRUE(dmPrincipal->FDConnection1->Connected());
    // The library was loaded under the stored bare name: the connection opened before
    // DataModuleCreate put the folder in front of it.
    EXPECT_EQ(db::pq::PgDriverName(), L"libpq.dll");
    const String vendorLib = dmPrincipal->PgLink->VendorLib;
    // The expected path adds no backslash, so ProgramFolder already ends in one; the next check
    // makes sure none was doubled where the two meet.
    EXPECT_EQ(vendorLib, win::ProgramFolder() + L"libpq.dll");
    EXPECT_EQ(vendorLib.find(L"\\\\"), String::npos) << Utf16ToUtf8(vendorLib);
    EXPECT_EQ(dmPrincipal->fdScripts->Connection, dmPrincipal->FDConnection1);
    EXPECT_EQ(dmPrincipal->fdEmpresa->Connection, dmPrincipal->FDConnection1);
    EXPECT_FALSE(dmPrincipal->fdEmpresa->Active());
    // The module's four own components (connection, link and the two queries) plus one field
    // component for each of the company query's 49 columns.
    EXPECT_EQ(dmPrincipal->ComponentCount(), 4 + 49);
}

TEST_F(DataModuleTest, CompanyRecordFieldsAndFirstRow) {
    vcl::Application->CreateForm(dmPrincipal);
    db::TFDQuery* q = dmPrincipal->fdEmpresa;
    ASSERT_EQ(q->Fields().size(), 49u);
    struct Row { size_t index; const wchar_t* name; const wchar_t* kind; int size; };
    // Spot checks along the list, from the key at 0 to the last column at 48; for the decimal
    // fields Size is 2 while Precision is checked below.
    const Row rows[] = {
        {0, L"cod_empresa", L"TFDAutoIncField", 0},    {4, L"serie", L"TWideStringField", 20},
        {5, L"fantasia", L"TWideStringField", 50},     {13, L"estado", L"TWideStringField", 2},
        {21, L"pis", L"TBCDField", 2},                 {27, L"gt_inicial", L"TFMTBCDField", 2},
        {45, L"codigo_seguranca_fichas", L"TWideStringField", 255},
        {48, L"local_executavel", L"TWideStringField", 100},
    };
    for (const Row& r : rows) {
        const db::TField* f = q->Fields()[r.index];
        EXPECT_EQ(f->FieldName, r.name) << "row " << r.index;
        EXPECT_EQ(f->Origin, r.name) << "row " << r.index;
        EXPECT_STREQ(f->ClassName(), r.kind) << "row " << r.index;
        EXPECT_EQ(f->Size, r.size) << "row " << r.index;
        // Field components are named by the query's name followed by the column's, as in
        // fdEmpresapis.
        EXPECT_EQ(f->Name, L"fdEmpresa" + String(r.name)) << "row " << r.index;
    }
    EXPECT_EQ(dmPrincipal->fdEmpresapis->Precision, 12);
    EXPECT_EQ(dmPrincipal->fdEmpresagt_final->Precision, 18);
    // The key takes part in updates, in the WHERE clause and as the key, and IdentityInsert lets
    // its value be written; an ordinary column such as caixa is not marked as key.
    EXPECT_EQ(dmPrincipal->fdEmpresacod_empresa->ProviderFlags, unsigned{db::pfInUpdate | db::pfInWhere | db::pfInKey});
    EXPECT_TRUE(dmPrincipal->fdEmpresacod_empresa->IdentityInsert);
    EXPECT_EQ(dmPrincipal->fdEmpresacaixa->ProviderFlags, unsigned{db::pfInUpdate | db::pfInWhere});

    q->Open();
    ASSERT_FALSE(q->IsEmpty());
    // Values from the row inserted in SetUp; caixa was not inserted, so it reads as null.
    EXPECT_EQ(q->FieldByName(L"local_executavel")->AsWideString(), L"C:\\Bravelo\\");
    EXPECT_EQ(dmPrincipal->fdEmpresafantasia->AsWideString(), L"Loja Ação");
    EXPECT_EQ(dmPrincipal->fdEmpresapis->AsWideString(), L"1.25");
    EXPECT_TRUE(dmPrincipal->fdEmpresacaixa->IsNull());
    EXPECT_THROW(q->FieldByName(L"no_such_field"), db::EDatabaseError);
    q->Close();
    // Once closed, a field reads as empty text.
    EXPECT_EQ(dmPrincipal->fdEmpresalocal_executavel->AsWideString(), L"");
}

TEST_F(DataModuleTest, RefusedConnectionLeavesNoModule) {
    WriteIni(L"tarpelo_no_such_database");
    try {
        vcl::Application->CreateForm(dmPrincipal);
        ADD_FAILURE() << "the module was created without its database";
    } catch (const db::EPgNativeException& e) {
        EXPECT_NE(e.Message().find(L"tarpelo_no_such_database"), String::npos) << Utf16ToUtf8(e.Message());
    }
    // A refused connection must leave dmPrincipal null and the application owning no component, so
    // nothing half-built survives.
    EXPECT_EQ(dmPrincipal, nullptr);
    EXPECT_EQ(vcl::Application->ComponentCount(), 0);
}

TEST_F(DataModuleTest, WithoutTheLibraryTheModuleIsNotCreated) {
    TempFolder folder(L"dm");
    // The probe is copied as Tarpelo.exe into an empty folder, so no libpq.dll sits beside it.
    ASSERT_TRUE(::CopyFileW((win::ProgramFolder() + L"app_datamodule_probe.exe").c_str(),
                            (folder / L"Tarpelo.exe").c_str(), FALSE));
    WriteWholeFile(folder / L"Tarpelo.ini", "[Conexao]\r\nDatabase=tarpelo_test\r\n");
    const std::string without = RunCapturingOutput(folder / L"Tarpelo.exe", folder.path());
    // rfind from position 0 matches only at the start, so this checks a prefix and lets the rest
    // of the line vary.
    EXPECT_EQ(without.rfind("EFDException: Não foi possível carregar a biblioteca cliente do PostgreSQL \"libpq.dll\": ", 0), 0u)
        << without;
    EXPECT_NE(without.find("dmPrincipal nil"), std::string::npos) << without;

    ASSERT_TRUE(::CopyFileW((win::ProgramFolder() + L"libpq.dll").c_str(), (folder / L"libpq.dll").c_str(), FALSE));
    const std::string with = RunCapturingOutput(folder / L"Tarpelo.exe", folder.path());
    // With the library beside it the same run succeeds, and VendorLib is that folder's libpq.dll.
    EXPECT_EQ(with, "created " + Utf16ToUtf8(folder.path()) + "\\libpq.dll\r\ndmPrincipal set\r\n");
}
