#include <gtest/gtest.h>

#include "db/ConnectKeys.h"

using namespace tarpelo;
using namespace tarpelo::db;

TEST(ConnectKeys, ServerKeyFollowsTheAddressForm) {
    struct Row { const wchar_t* server; const char* key; };
    const Row rows[] = {
        {L"127.0.0.1", "hostaddr"}, {L"10.0.255.1", "hostaddr"}, {L"localhost", "host"},
        {L"db.example", "host"},    {L"1.2.3", "host"},          {L"256.1.1.1", "host"},
        {L"1.2.3.4.5", "host"},     {L"01.2.3.4", "hostaddr"},   {L"1.2.3.4 ", "host"},
        {L"::1", "host"},           {L"1..2.3", "host"},         {L"1234.1.1.1", "host"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto keys = PgConnectKeywords({rows[i].server, L"d", L"u", L"", 0, L"", L""});
        ASSERT_FALSE(keys.empty()) << "row " << i;
        EXPECT_EQ(keys[0].first, rows[i].key) << "row " << i;
    }
}

namespace {

// Every connection names the program, last, so that a DBA and a waiting run can tell its sessions.
// Every connection ends with the same two keys: text as UTF-8, and the program's name.
TConnectKeywords Named(TConnectKeywords keys) {
    keys.emplace_back("client_encoding", "UTF8");
    keys.emplace_back("application_name", "Tarpelo");
    return keys;
}

}  // namespace

TEST(ConnectKeys, PasswordOnlyWhenSetAndValuesStayWhole) {
    auto keys = PgConnectKeywords({L"127.0.0.1", L"postgres", L"postgres", L"", 0, L"", L""});
    TConnectKeywords expected = {{"hostaddr", "127.0.0.1"}, {"dbname", "postgres"}, {"user", "postgres"}};
    EXPECT_EQ(keys, Named(expected));
    // A value that looks like more keys stays one value.
    keys = PgConnectKeywords({L"h", L"x port=1", L"u", L"p w='d'", 0, L"", L""});
    expected = {{"host", "h"}, {"dbname", "x port=1"}, {"user", "u"}, {"password", "p w='d'"}};
    EXPECT_EQ(keys, Named(expected));
}

TEST(ConnectKeys, PortAndTlsKeysOnlyWhenSet) {
    struct Row { TPgConnectSettings settings; TConnectKeywords expected; };
    const Row rows[] = {
        // Nothing set: PGPORT, PGSSLMODE and the library's defaults decide.
        {{L"db.loja", L"d", L"u", L"", 0, L"", L""}, {{"host", "db.loja"}, {"dbname", "d"}, {"user", "u"}}},
        {{L"db.loja", L"d", L"u", L"", 55506, L"require", L""},
         {{"host", "db.loja"}, {"port", "55506"}, {"dbname", "d"}, {"user", "u"}, {"sslmode", "require"}}},
        {{L"127.0.0.1", L"d", L"u", L"s", 1, L"verify-ca", L"C:\\certs\\ca.crt"},
         {{"hostaddr", "127.0.0.1"}, {"port", "1"}, {"dbname", "d"}, {"user", "u"}, {"password", "s"},
          {"sslmode", "verify-ca"}, {"sslrootcert", "C:\\certs\\ca.crt"}}},
        // verify-full checks the certificate against "host": a dotted address goes as both.
        {{L"127.0.0.1", L"d", L"u", L"", 0, L"verify-full", L""},
         {{"hostaddr", "127.0.0.1"}, {"host", "127.0.0.1"}, {"dbname", "d"}, {"user", "u"}, {"sslmode", "verify-full"}}},
        {{L"localhost", L"d", L"u", L"", 0, L"verify-full", L""},
         {{"host", "localhost"}, {"dbname", "d"}, {"user", "u"}, {"sslmode", "verify-full"}}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(PgConnectKeywords(rows[i].settings), Named(rows[i].expected)) << "row " << i;
    }
}

TEST(ConnectKeys, ToolConnInfoQuotesEveryValueAndLeavesThePasswordOut) {
    struct Row { TPgConnectSettings settings; const char* expected; };
    const Row rows[] = {
        {{L"127.0.0.1", L"loja", L"postgres", L"segredo", 0, L"", L""},
         "hostaddr='127.0.0.1' dbname='loja' user='postgres'"},
        {{L"db.loja", L"a b", L"u", L"", 5433, L"verify-full", L"C:\\certs\\ca.crt"},
         "host='db.loja' port='5433' dbname='a b' user='u' sslmode='verify-full' sslrootcert='C:\\\\certs\\\\ca.crt'"},
        // A value that tries to end its quotes and add a key stays one value.
        {{L"h", L"x' password='p", L"o'brien\\", L"p", 0, L"", L""},
         "host='h' dbname='x\\' password=\\'p' user='o\\'brien\\\\'"},
        {{L"h", L"café", L"u", L"", 0, L"", L""}, "host='h' dbname='caf\xc3\xa9' user='u'"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(PgToolConnInfo(rows[i].settings), rows[i].expected) << "row " << i;
}

TEST(ConnectKeys, PortIsOneTo65535InDigitsOnly) {
    struct Row { const wchar_t* text; int expected; };  // -1: refused
    const Row rows[] = {
        {L"5432", 5432}, {L"1", 1},     {L"65535", 65535}, {L"055506", -1}, {L"00080", 80},
        {L"0", -1},      {L"65536", -1}, {L"99999", -1},   {L"", -1},       {L"-1", -1},
        {L"+5432", -1},  {L"54 32", -1}, {L"5432a", -1},   {L"0x10", -1},   {L"\x0665", -1},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto port = ParsePort(rows[i].text);
        EXPECT_EQ(port.value_or(-1), rows[i].expected) << "row " << i;
    }
}

TEST(ConnectKeys, SslModeIsOneOfTheLibrarysNamesInAnyCase) {
    struct Row { const wchar_t* text; const wchar_t* expected; };  // null: refused
    const Row rows[] = {
        {L"disable", L"disable"},   {L"allow", L"allow"},         {L"prefer", L"prefer"},
        {L"require", L"require"},   {L"verify-ca", L"verify-ca"}, {L"verify-full", L"verify-full"},
        {L"REQUIRE", L"require"},   {L"Verify-Full", L"verify-full"},
        {L"", nullptr},             {L"required", nullptr},       {L"verify_full", nullptr},
        {L"verify-", nullptr},      {L"true", nullptr},           {L"requ\x0130re", nullptr},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto mode = ParseSslMode(rows[i].text);
        if (!rows[i].expected) {
            EXPECT_FALSE(mode.has_value()) << "row " << i << ": " << Utf16ToUtf8(*mode);
        } else {
            EXPECT_EQ(mode.value_or(L"<refused>"), rows[i].expected) << "row " << i;
        }
    }
    EXPECT_EQ(SslModeList(), L"disable, allow, prefer, require, verify-ca, verify-full");
}

TEST(ConnectKeys, AdviceNamesTheSettingThatCanFixTheFailure) {
    // The library's texts as they arrive (after "connection to server at ... failed: ").
    struct Row { const char* message; const wchar_t* names; };  // null: no advice
    const Row rows[] = {
        {"server certificate for \"localhost\" does not match host name \"127.0.0.1\"", L"Server"},
        {"server certificate for \"a\" (and 2 other names) does not match host name \"b\"", L"verify-ca"},
        {"SSL error: certificate verify failed", L"SSLRootCert"},
        {"root certificate file \"C:\\users\\u\\AppData\\Roaming/postgresql/root.crt\" does not exist\n"
         "Either provide the file or change sslmode to disable server certificate verification.", L"SSLRootCert"},
        {"could not get home directory to locate root certificate file", L"SSLRootCert"},
        {"could not read root certificate file \"C:\\x.crt\": no certificate or crl found", L"PEM"},
        {"server does not support SSL, but SSL was required", L"SSLMode"},
        {"FATAL:  no pg_hba.conf entry for host \"127.0.0.1\", user \"postgres\", database \"postgres\", no encryption",
         L"SSLMode=disable"},
        {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused (0x0000274D/10061)", L"Port"},
        {"FATAL:  password authentication failed for user \"postgres\"", nullptr},
        {"FATAL:  database \"x\" does not exist", nullptr},
        {"FATAL:  no pg_hba.conf entry for host \"127.0.0.1\", user \"u\", database \"d\", SSL encryption", nullptr},
        {"", nullptr},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String advice = ConnectFailureAdvice(rows[i].message);
        if (!rows[i].names) {
            EXPECT_TRUE(advice.empty()) << "row " << i << ": " << Utf16ToUtf8(advice);
        } else {
            EXPECT_NE(advice.find(rows[i].names), String::npos) << "row " << i << ": " << Utf16ToUtf8(advice);
            EXPECT_EQ(advice.back(), L'.') << "row " << i;
        }
    }
}
