#include <gtest/gtest.h>

#include "db/ConnectKeys.h"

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
        const auto keys = PgConnectKeywords({rows[i].server, L"d", L"u", L""});
        ASSERT_FALSE(keys.empty()) << "row " << i;
        EXPECT_EQ(keys[0].first, rows[i].key) << "row " << i;
    }
}

TEST(ConnectKeys, PasswordOnlyWhenSetAndValuesStayWhole) {
    auto keys = PgConnectKeywords({L"127.0.0.1", L"postgres", L"postgres", L""});
    TConnectKeywords expected = {{"hostaddr", "127.0.0.1"}, {"dbname", "postgres"}, {"user", "postgres"}};
    EXPECT_EQ(keys, expected);
    // A value that looks like more keys stays one value.
    keys = PgConnectKeywords({L"h", L"x port=1", L"u", L"p w='d'"});
    expected = {{"host", "h"}, {"dbname", "x port=1"}, {"user", "u"}, {"password", "p w='d'"}};
    EXPECT_EQ(keys, expected);
}
