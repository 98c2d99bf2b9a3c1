#include "core/ArgvQuote.h"

#include <gtest/gtest.h>

using namespace tarpelo;

TEST(ArgvQuote, QuotesOnlyWhatTheRuntimeWouldSplitOrStrip) {
    struct Row { const wchar_t* argument; const wchar_t* quoted; };
    const Row rows[] = {
        {L"-Fc", L"-Fc"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"tab\there", L"\"tab\there\""},
        {L"C:\\Update\\Backup\\x.dump", L"C:\\Update\\Backup\\x.dump"},  // no blank: backslashes stay as they are
        {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},           // a trailing backslash before the closing quote
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},                                     // a\"b: two backslashes and an escaped quote
        {L"a\\\\b c", L"\"a\\\\b c\""},                                     // backslashes not before a quote stay single
        {L"host='db 1' sslmode=require", L"\"host='db 1' sslmode=require\""},
        {L"\"", L"\"\\\"\""},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(QuoteArgument(rows[i].argument), rows[i].quoted) << "row " << i;
}

TEST(ArgvQuote, CommandLineQuotesTheProgramAndSeparatesArguments) {
    EXPECT_EQ(QuoteCommandLine(L"C:\\Tarpelo\\pg_dump.exe", {L"-Fc", L"-f", L"C:\\a b\\x.dump"}),
              L"\"C:\\Tarpelo\\pg_dump.exe\" -Fc -f \"C:\\a b\\x.dump\"");
    EXPECT_EQ(QuoteCommandLine(L"p.exe", {}), L"\"p.exe\"");
}
