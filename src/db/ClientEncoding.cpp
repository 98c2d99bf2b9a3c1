#include "db/ClientEncoding.h"

#include "core/Ascii.h"

namespace tarpelo::db {

namespace {

struct TEncodingCodePage {
    std::string_view Name;
    unsigned CodePage;
};

// The server's names for its client encodings. Where Windows has only a superset (GBK for
// EUC_CN, UHC for EUC_KR), a character outside the smaller set is still refused: by the
// server, which converts from the encoding it was told.
constexpr TEncodingCodePage kCodePages[] = {
    {"UTF8", 65001},        {"UNICODE", 65001},     {"WIN1250", 1250},      {"WIN1251", 1251},
    {"WIN1252", 1252},      {"WIN1253", 1253},      {"WIN1254", 1254},      {"WIN1255", 1255},
    {"WIN1256", 1256},      {"WIN1257", 1257},      {"WIN1258", 1258},      {"WIN866", 866},
    {"WIN874", 874},        {"LATIN1", 28591},      {"LATIN2", 28592},      {"LATIN3", 28593},
    {"LATIN4", 28594},      {"LATIN5", 28599},      {"LATIN7", 28603},      {"LATIN9", 28605},
    {"ISO_8859_5", 28595},  {"ISO_8859_6", 28596},  {"ISO_8859_7", 28597},  {"ISO_8859_8", 28598},
    {"KOI8R", 20866},       {"KOI8U", 21866},       {"SJIS", 932},          {"EUC_JP", 20932},
    {"GBK", 936},           {"EUC_CN", 936},        {"GB18030", 54936},     {"UHC", 949},
    {"EUC_KR", 949},        {"BIG5", 950},          {"JOHAB", 1361},
};

}  // namespace

unsigned CodePageOfClientEncoding(std::string_view name) {
    for (const TEncodingCodePage& entry : kCodePages)
        if (EqualsIgnoreCaseAscii(name, entry.Name)) return entry.CodePage;
    return 0;
}

bool IsUtf8ClientEncoding(std::string_view name) { return CodePageOfClientEncoding(name) == 65001; }

bool IsSqlAsciiClientEncoding(std::string_view name) { return EqualsIgnoreCaseAscii(name, std::string_view("SQL_ASCII")); }

}  // namespace tarpelo::db
