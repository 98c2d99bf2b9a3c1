// Signatures made by the minisign tool, as a publisher makes them, checked by TSignatureCheck.
#include "sign/SignatureCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

using namespace tarpelo;
using namespace tarpelo::sign;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh folder with two key pairs, "a" and "b", made without a password.
class MinisignFolder {
public:
    MinisignFolder() {
        char name[] = "/tmp/tarpelo-sign-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        folder_ = name;
        Run("-G -W -p a.pub -s a.key");
        Run("-G -W -p b.pub -s b.key");
    }
    ~MinisignFolder() { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // The public key line of pair: the second line of its .pub file.
    std::string KeyLine(const std::string& pair) const {
        std::istringstream lines(ReadFile(Path(pair + ".pub")));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        return line;
    }
    void Run(const std::string& arguments) const {
        const std::string command = "cd '" + folder_ + "' && " TARPELO_MINISIGN " " + arguments + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

private:
    std::string folder_;
};

TPublicKey KeyOf(const std::string& line) {
    TPublicKey key;
    String reason;
    if (!ParsePublicKey(line, key, reason)) throw std::runtime_error("bad key line: " + line);
    return key;
}

// The verdict for a file fed in pieces of `piece` bytes.
TSignatureVerdict Check(const TPublicKey& key, const std::string& signature, const std::string& file, size_t piece) {
    TSignatureCheck check(key, signature);
    for (size_t at = 0; at < file.size() && check.NeedsFile(); at += piece)
        check.Update(file.data() + at, std::min(piece, file.size() - at));
    return check.Finish();
}

// Bytes that are not all alike, so that a changed byte anywhere changes the digest.
std::string Archive(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string ReplaceLine(const std::string& text, size_t index, const std::string& with) {
    std::istringstream lines(text);
    std::string line, out;
    for (size_t i = 0; std::getline(lines, line); ++i) out += (i == index ? with : line) + "\n";
    return out;
}

// Flips one base64 digit in the middle of a line to another digit, keeping the file well formed.
std::string FlipDigit(const std::string& text, size_t lineIndex) {
    std::istringstream lines(text);
    std::string line;
    for (size_t i = 0; i <= lineIndex; ++i) std::getline(lines, line);
    line[line.size() / 2] = line[line.size() / 2] == 'A' ? 'B' : 'A';
    return ReplaceLine(text, lineIndex, line);
}

}  // namespace

TEST(SignatureCheck, MinisignSignaturesOfEveryKind) {
    MinisignFolder folder;
    const std::string archive = Archive(600 * 1024 + 7);  // more than one read buffer
    WriteFile(folder.Path("Bravelo.zip"), archive);
    folder.Run("-S -s a.key -m Bravelo.zip -t 'versao 2.1 de 14/12'");
    folder.Run("-S -l -s a.key -m Bravelo.zip -x legacy.minisig -t 'versao antiga'");
    folder.Run("-S -s b.key -m Bravelo.zip -x other.minisig");
    folder.Run("-S -l -s b.key -m Bravelo.zip -x other-legacy.minisig");
    const std::string prehashed = ReadFile(folder.Path("Bravelo.zip.minisig"));
    const std::string legacy = ReadFile(folder.Path("legacy.minisig"));
    const TPublicKey key = KeyOf(folder.KeyLine("a"));

    std::string changed = archive;
    changed[archive.size() / 2] ^= 1;
    const std::string longer = archive + "x";
    const std::string shorter = archive.substr(0, archive.size() - 1);

    struct Row {
        std::string signature;
        const std::string* file;
        TSignatureStatus status;
        const char* comment;    // the trusted comment, when valid
        const char* reasonHas;  // in the reason, when not
    };
    const Row rows[] = {
        {prehashed, &archive, TSignatureStatus::Valid, "versao 2.1 de 14/12", ""},
        {legacy, &archive, TSignatureStatus::Valid, "versao antiga", ""},
        // The archive changed after signing, in either form.
        {prehashed, &changed, TSignatureStatus::Invalid, nullptr, "não confere com o arquivo"},
        {legacy, &changed, TSignatureStatus::Invalid, nullptr, "não confere com o arquivo"},
        {prehashed, &longer, TSignatureStatus::Invalid, nullptr, "não confere com o arquivo"},
        {legacy, &shorter, TSignatureStatus::Invalid, nullptr, "não confere com o arquivo"},
        // Signed by another key.
        {ReadFile(folder.Path("other.minisig")), &archive, TSignatureStatus::OtherKey, nullptr, "assinada com a chave"},
        {ReadFile(folder.Path("other-legacy.minisig")), &archive, TSignatureStatus::OtherKey, nullptr,
         "assinada com a chave"},
        // Damaged signature files.
        {FlipDigit(prehashed, 1), &archive, TSignatureStatus::Invalid, nullptr, "não confere com o arquivo"},
        {FlipDigit(prehashed, 3), &archive, TSignatureStatus::Invalid, nullptr, "comentário assinado"},
        {ReplaceLine(prehashed, 2, "trusted comment: versao 9.9"), &archive, TSignatureStatus::Invalid, nullptr,
         "comentário assinado"},
        {ReplaceLine(legacy, 2, "trusted comment: versao antiga "), &archive, TSignatureStatus::Invalid, nullptr,
         "comentário assinado"},
        {prehashed.substr(0, prehashed.size() / 2), &archive, TSignatureStatus::Invalid, nullptr, "incompleto"},
        {"", &archive, TSignatureStatus::Invalid, nullptr, "incompleto"},
        {archive.substr(0, 300), &archive, TSignatureStatus::Invalid, nullptr, "arquivo de assinatura"},
        // The untrusted comment is not signed: editing it changes nothing.
        {ReplaceLine(prehashed, 0, "untrusted comment: outro texto"), &archive, TSignatureStatus::Valid,
         "versao 2.1 de 14/12", ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        for (const size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4093}}) {
            const TSignatureVerdict verdict = Check(key, rows[i].signature, *rows[i].file, piece);
            ASSERT_EQ(Utf16ToUtf8(SignatureStatusText(verdict.Status)), Utf16ToUtf8(SignatureStatusText(rows[i].status)))
                << "row " << i << ", pieces of " << piece << ": " << Utf16ToUtf8(verdict.Reason);
            if (rows[i].status == TSignatureStatus::Valid) {
                EXPECT_EQ(verdict.TrustedComment, rows[i].comment) << "row " << i;
            } else {
                EXPECT_EQ(verdict.TrustedComment, "") << "row " << i;
                EXPECT_NE(Utf16ToUtf8(verdict.Reason).find(rows[i].reasonHas), std::string::npos)
                    << "row " << i << ": " << Utf16ToUtf8(verdict.Reason);
            }
        }
    }
}

// The key ids in the reason are the ones minisign names in each .pub file's comment.
TEST(SignatureCheck, AnotherKeyIsNamedAsMinisignNamesIt) {
    MinisignFolder folder;
    WriteFile(folder.Path("SQL.zip"), "PK\x05\x06" + std::string(18, '\0'));
    folder.Run("-S -s b.key -m SQL.zip");
    // The .pub file's comment names the key id in hex without leading zeros; we print all 16.
    const auto idOf = [&](const std::string& pair) {
        const std::string text = ReadFile(folder.Path(pair + ".pub"));
        const std::string comment = text.substr(0, text.find('\n'));
        std::string id = comment.substr(comment.find_last_of(' ') + 1);
        return std::string(16 - std::min<size_t>(16, id.size()), '0') + id;
    };
    const TSignatureVerdict verdict =
        Check(KeyOf(folder.KeyLine("a")), ReadFile(folder.Path("SQL.zip.minisig")), "unused", 1);
    ASSERT_EQ(verdict.Status, TSignatureStatus::OtherKey) << Utf16ToUtf8(verdict.Reason);
    EXPECT_EQ(Utf16ToUtf8(verdict.Reason),
              "assinada com a chave " + idOf("b") + "; a chave configurada é " + idOf("a"));
}

// An empty file has a signature too, and nothing fed is not the same as something fed.
TEST(SignatureCheck, EmptyFile) {
    MinisignFolder folder;
    WriteFile(folder.Path("empty"), "");
    folder.Run("-S -s a.key -m empty");
    folder.Run("-S -l -s a.key -m empty -x empty.legacy");
    const TPublicKey key = KeyOf(folder.KeyLine("a"));
    for (const char* signature : {"empty.minisig", "empty.legacy"}) {
        const std::string text = ReadFile(folder.Path(signature));
        EXPECT_EQ(Check(key, text, "", 1).Status, TSignatureStatus::Valid) << signature;
        EXPECT_EQ(Check(key, text, std::string(1, '\0'), 1).Status, TSignatureStatus::Invalid) << signature;
    }
}
