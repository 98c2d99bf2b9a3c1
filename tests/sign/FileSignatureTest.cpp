// The signature file beside an archive, read from disk and checked with the statically linked
// libcrypto, against signatures the minisign tool makes.
#include "sign/FileSignature.h"

#include <gtest/gtest.h>

#include "support/MinisignTool.h"
#include "support/WinTestFiles.h"

using namespace tarpelo;
using namespace tarpelo::sign;
using namespace tarpelo::testing;

namespace {

// Throws so that a bad key line stops the test instead of checking against an empty key.
TPublicKey KeyOf(const std::string& line) {
    TPublicKey key;
    String reason;
    if (!ParsePublicKey(line, key, reason)) throw std::runtime_error("bad key line: " + line);
    return key;
}

// Bytes vary with position ((i * 131) xor (i >> 9), cut to a char), so one flipped byte changes
// the content.
std::string Archive(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

}  // namespace

TEST(FileSignature, EveryOutcomeFromDisk) {
    TempFolder folder(L"sig");
    const TPublicKey key = KeyOf(MakeMinisignKeys(folder.path(), "a"));
    // Pair "b" exists only to sign other.zip, giving the OtherKey case against key "a".
    MakeMinisignKeys(folder.path(), "b");
    // Larger than the read buffer, so the digest is fed more than once.
    const std::string archive = Archive(700 * 1024 + 3);
    for (const wchar_t* name : {L"good.zip", L"legacy.zip", L"changed.zip", L"other.zip", L"damaged.zip", L"missing.zip"})
        WriteWholeFile(folder / name, archive);
    // -l makes the legacy form and -t sets the trusted comment, which the verdict must return
    // unchanged.
    RunMinisign(folder.path(), "-S -s a.key -m good.zip -t \"versao 3\"");
    RunMinisign(folder.path(), "-S -l -s a.key -m legacy.zip -t \"versao 3 antiga\"");
    RunMinisign(folder.path(), "-S -s a.key -m changed.zip");
    RunMinisign(folder.path(), "-S -s b.key -m other.zip");
    RunMinisign(folder.path(), "-S -s a.key -m damaged.zip");
    // changed.zip is rewritten after signing with one bit flipped, so its otherwise intact
    // signature no longer matches.
    std::string changed = archive;
    changed[12345] ^= 0x20;
    WriteWholeFile(folder / L"changed.zip", changed);
    std::string damaged = ReadWholeFile(folder / L"damaged.zip.minisig");
    // Cutting 30 bytes off the signature file cuts into its last line; the check must still return
    // Invalid and not throw.
    damaged.resize(damaged.size() - 30);
    WriteWholeFile(folder / L"damaged.zip.minisig", damaged);

    struct Row {
        const wchar_t* file;
        TSignatureStatus status;
        const char* text;
        const char* comment;
    };
    const Row rows[] = {
        {L"good.zip", TSignatureStatus::Valid, "assinatura válida", "versao 3"},
        {L"legacy.zip", TSignatureStatus::Valid, "assinatura válida", "versao 3 antiga"},
        {L"changed.zip", TSignatureStatus::Invalid, "assinatura inválida", ""},
        {L"other.zip", TSignatureStatus::OtherKey, "assinada por outra chave", ""},
        {L"damaged.zip", TSignatureStatus::Invalid, "assinatura inválida", ""},
        {L"missing.zip", TSignatureStatus::Missing, "assinatura ausente", ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const String path = folder / rows[i].file;
        // No signature was made for missing.zip, so the file SignatureFileOf names for it is
        // absent and the verdict is Missing.
        const TSignatureVerdict verdict = VerifyFileSignature(path, SignatureFileOf(path), key);
        EXPECT_EQ(Utf16ToUtf8(SignatureStatusText(verdict.Status)), rows[i].text)
            << "row " << i << ": " << Utf16ToUtf8(verdict.Reason);
        // Every row that is not valid must return an empty trusted comment.
        EXPECT_EQ(verdict.TrustedComment, rows[i].comment) << "row " << i;
    }
}

// A signature that exists but cannot be checked because the archive is gone is an error the
// caller reports, not a verdict about the signature.
TEST(FileSignature, ArchiveThatCannotBeReadRaises) {
    TempFolder folder(L"sig");
    const TPublicKey key = KeyOf(MakeMinisignKeys(folder.path(), "a"));
    WriteWholeFile(folder / L"SQL.zip", "abc");
    RunMinisign(folder.path(), "-S -s a.key -m SQL.zip");
    ::DeleteFileW((folder / L"SQL.zip").c_str());
    // The message must contain the archive's name so the caller can say which file was unreadable.
    try {
        VerifyFileSignature(folder / L"SQL.zip", folder / L"SQL.zip.minisig", key);
        FAIL() << "no error";
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find(L"SQL.zip"), String::npos) << Utf16ToUtf8(e.Message());
    }
}
