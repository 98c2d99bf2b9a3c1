/*
 * Tests small string, error and ownership helpers: adding a full stop to a message, grouping
 * digits, wording any thrown value by its innermost message, UTF-8 and UTF-16 conversion with
 * replacement characters, ASCII-only upper case, case-insensitive list sorting, and the order in
 * which owned components are freed.
 */
#include "core/StringList.h"
#include "core/SysUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <stdexcept>

using namespace tarpelo;

TEST(WithFullStop, FollowsTheCharacterCodeRule) {
    struct Row { const wchar_t* text; const wchar_t* expected; };
    // A full stop follows a letter (accented too), a digit or a colon; text ending in a full stop,
    // "!", ")", "," or a space, and empty text, are left as they are.
    const Row rows[] = {
        {L"falhou", L"falhou."}, {L"erro 42", L"erro 42."}, {L"motivo:", L"motivo:."},
        {L"fim.", L"fim."},      {L"pronto!", L"pronto!"},  {L"(x)", L"(x)"},
        {L"a,", L"a,"},          {L"a ", L"a "},            {L"", L""},
        {L"ação", L"ação."},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(WithFullStop(rows[i].text), rows[i].expected) << "row " << i;
}

TEST(GroupThousands, PutsAFullStopBeforeEveryThreeDigits) {
    struct Row { long long value; const wchar_t* expected; };
    // LLONG_MIN's magnitude is one more than LLONG_MAX, so its row checks the very edge of the
    // range.
    const Row rows[] = {
        {0, L"0"},         {999, L"999"},           {1000, L"1.000"},   {1234567, L"1.234.567"},
        {-1, L"-1"},       {-999, L"-999"},         {-1000, L"-1.000"}, {-123456, L"-123.456"},
        {LLONG_MAX, L"9.223.372.036.854.775.807"}, {LLONG_MIN, L"-9.223.372.036.854.775.808"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(GroupThousands(rows[i].value), rows[i].expected) << "row " << i;
}

TEST(InnermostMessage, InnerNonEmptyMessageWins) {
    Exception outer(L"outer");
    EXPECT_EQ(InnermostMessage(outer), L"outer");
    auto middle = std::make_shared<Exception>(L"middle");
    middle->InnerException = std::make_shared<Exception>(L"inner");
    outer.InnerException = middle;
    EXPECT_EQ(InnermostMessage(outer), L"inner");
    // An inner error with an empty message does not replace the outer one's.
    auto emptyInner = std::make_shared<Exception>(L"");
    Exception other(L"kept");
    other.InnerException = emptyInner;
    EXPECT_EQ(InnermostMessage(other), L"kept");
}

// Every box, log line and standard output words a raised error by this one rule.
TEST(MessageOf, EveryKindOfRaisedError) {
    Exception nested(L"Falha ao gravar o relatório");
    nested.InnerException = std::make_shared<Exception>(L"disco cheio");
    struct Row { std::exception_ptr error; String expected; };
    // Nested errors give the innermost message, std::bad_alloc a fixed wording, a standard
    // exception its what() taken as UTF-8, and any other thrown value a generic wording.
    const Row rows[] = {
        {std::make_exception_ptr(Exception(L"Não foi possivel")), L"Não foi possivel"},
        {std::make_exception_ptr(nested), L"disco cheio"},
        {std::make_exception_ptr(std::bad_alloc()), L"memória insuficiente"},
        {std::make_exception_ptr(std::runtime_error("sem conex\xC3\xA3o")), L"sem conexão"},
        {std::make_exception_ptr(42), L"erro inesperado"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(MessageOf(rows[i].error), rows[i].expected) << "row " << i;
}

TEST(Utf8, RoundTripsAndReplacesInvalidBytes) {
    const String text = L"Não foi possivel \xD83D\xDE00 ç";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(L"\x00E7"), "\xC3\xA7");
    struct Row { std::string in; String out; };
    // Each byte of a bad sequence becomes its own replacement character: the overlong pair gives
    // two, the encoded surrogate three, and a lone truncated lead byte one.
    const Row rows[] = {
        {"\xC3", L"\xFFFD"},              // truncated sequence
        {"\xC0\xAF", L"\xFFFD\xFFFD"},    // overlong
        {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate
        {"a\xFFz", L"a\xFFFDz"},
        {"\xF8\x81\x82", L"\xFFFD\xFFFD\xFFFD"},          // F5-FF never begin a sequence
        {"\xF5\x80\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(Utf8ToUtf16(rows[i].in), rows[i].out) << "row " << i << ": " << Utf16ToUtf8(Utf8ToUtf16(rows[i].in));
    // A lone high surrogate is written as the UTF-8 form of U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(String(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(UpperAscii, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(UpperAscii(L"notas.sql"), L"NOTAS.SQL");
    EXPECT_EQ(UpperAscii(L"ação_ç.sql"), L"AçãO_ç.SQL");
}

TEST(TStringList, SortsWithoutRegardToCaseLikeNtfs) {
    TStringList list;
    for (const wchar_t* s : {L"Z.SQL", L"b.sql", L"1.sql", L"A.sql", L"010.sql", L"002.sql"}) list.Add(s);
    list.Sort();
    // Case is ignored, so "b.sql" sorts before "Z.SQL", and digits compare as characters, so
    // "010.sql" comes before "1.sql".
    const wchar_t* expected[] = {L"002.sql", L"010.sql", L"1.sql", L"A.sql", L"b.sql", L"Z.SQL"};
    ASSERT_EQ(list.Count(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list[i], expected[i]) << "index " << i;
}

#include "core/Components.h"

namespace {
// Pushes its id into the shared log when destroyed, so the test sees the order of destruction.
struct Probe : tarpelo::TComponent {
    Probe(tarpelo::TComponent* owner, std::vector<int>& log, int id)
        : TComponent(owner), log_(log), id_(id) {}
    ~Probe() override { log_.push_back(id_); }
    std::vector<int>& log_;
    int id_;
};
}  // namespace

TEST(TComponent, OwnerFreesLastCreatedFirstAndForgetsDeletedChildren) {
    std::vector<int> log;
    auto* owner = new Probe(nullptr, log, 0);
    new Probe(owner, log, 1);
    auto* second = new Probe(owner, log, 2);
    new Probe(owner, log, 3);
    delete second;  // removes itself from its owner
    EXPECT_EQ(owner->ComponentCount(), 2);
    // Expected log 2, 0, 3, 1: 2 from its own delete, 0 from the owner's body, then the remaining
    // children newest first; 2 is not freed again because it left the owner's list.
    delete owner;
    // The owner's own destructor body runs before its components are freed.
    EXPECT_EQ(log, (std::vector<int>{2, 0, 3, 1}));
}
