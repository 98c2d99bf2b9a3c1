/*
 * Loads the installation's connection and update settings from the INI file beside the executable,
 * and each absent key keeps TSettings' default. The password is stored DPAPI-protected and
 * base64-encoded under PasswordProtected. A clear-text Password key, when present, is used for
 * this load and replaced by its protected form wherever that can be written. Several buffers that
 * held the password are zeroed before they are released.
 */
#include "Settings.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <vector>

#include "core/Paths.h"
#include "win/Files.h"

namespace tarpelo {

namespace {

constexpr const wchar_t* kConnection = L"Conexao";
constexpr const wchar_t* kUpdate = L"Atualizacao";
constexpr const wchar_t* kPlainPassword = L"Password";
constexpr const wchar_t* kProtectedPassword = L"PasswordProtected";
// Ties the protected value to this use, so another program's DPAPI blob is not taken for ours.
constexpr char kEntropy[] = "Tarpelo.ini [Conexao] PasswordProtected";

// A key that is not there reads as this, which no INI value can hold.
constexpr const wchar_t* kMissing = L"\x01missing\x01";

void Wipe(String& text) {
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

// Reads one key and doubles the buffer until the whole value fits.
String ReadKey(const String& ini, const wchar_t* section, const wchar_t* key, const String& fallback) {
    std::vector<wchar_t> buffer(256);
    for (;;) {
        const DWORD n = ::GetPrivateProfileStringW(section, key, kMissing, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), ini.c_str());
        // GetPrivateProfileStringW returns the size minus one or two when it truncates, so a value
        // is accepted only with room to spare: with 256 slots, a 254-character value gives 254,
        // which fails the test, and the buffer grows to 512.
        if (n + 2 < buffer.size()) {
            String value(buffer.data(), n);
            ::SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
            // The sentinel means the key was absent, so the caller's fallback is returned; an
            // empty value present in the file comes back empty.
            return value == kMissing ? fallback : value;
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard padded base64: each 3 bytes become 4 characters, and a lone final byte gives two
// characters followed by "==".
String Base64Encode(const BYTE* data, size_t size) {
    String out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t b = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < size ? uint32_t{data[i + 2]} : 0);
        out += static_cast<wchar_t>(kBase64[(b >> 18) & 63]);
        out += static_cast<wchar_t>(kBase64[(b >> 12) & 63]);
        out += i + 1 < size ? static_cast<wchar_t>(kBase64[(b >> 6) & 63]) : L'=';
        out += i + 2 < size ? static_cast<wchar_t>(kBase64[b & 63]) : L'=';
    }
    return out;
}

bool Base64Decode(const String& text, std::vector<BYTE>& out) {
    uint32_t bits = 0;
    int count = 0;
    for (wchar_t c : text) {
        // Decoding stops at the first padding sign, and any characters after it are ignored.
        if (c == L'=') break;
        const char* at = c < 128 ? std::strchr(kBase64, static_cast<char>(c)) : nullptr;
        // A zero character would match the alphabet's terminator in strchr, so it is refused
        // separately.
        if (!at || c == 0) return false;
        bits = (bits << 6) | static_cast<uint32_t>(at - kBase64);
        if (++count == 4) {
            out.push_back(static_cast<BYTE>(bits >> 16));
            out.push_back(static_cast<BYTE>(bits >> 8));
            out.push_back(static_cast<BYTE>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Leftover symbols: one carries only 6 bits and cannot make a byte; two carry 12 bits, and
    // their top 8 are the byte (shift 4); three carry 18 bits, which give two bytes (shifts 10 and
    // 2).
    if (count == 1) return false;
    if (count >= 2) out.push_back(static_cast<BYTE>(bits >> (count == 2 ? 4 : 10)));
    if (count == 3) out.push_back(static_cast<BYTE>(bits >> 2));
    return true;
}

// Owns a blob that DPAPI allocated, and zeroes it and frees it with LocalFree when it goes.
struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (blob.pbData) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB EntropyBlob() {
    // The terminating zero is left out of the entropy, so protecting and unprotecting both use
    // this same length.
    return DATA_BLOB{static_cast<DWORD>(sizeof kEntropy - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

// The password protected for this machine, as base64; empty when DPAPI refuses.
String ProtectPassword(const String& password) {
    DATA_BLOB plain{static_cast<DWORD>(password.size() * sizeof(wchar_t)),
                    reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password.data()))};
    DATA_BLOB entropy = EntropyBlob();
    LocalBlob sealed;
    // LOCAL_MACHINE lets any account on this computer unprotect the value; UI_FORBIDDEN keeps
    // DPAPI from prompting.
    if (!::CryptProtectData(&plain, L"Tarpelo", &entropy, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &sealed.blob))
        return String();
    return Base64Encode(sealed.blob.pbData, sealed.blob.cbData);
}

String UnprotectPassword(const String& ini, const String& base64) {
    std::vector<BYTE> bytes;
    DATA_BLOB entropy = EntropyBlob();
    LocalBlob plain;
    if (Base64Decode(base64, bytes)) {
        DATA_BLOB sealed{static_cast<DWORD>(bytes.size()), bytes.data()};
        // An odd byte count cannot be UTF-16 text, so it counts as a failure.
        if (::CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain.blob) &&
            plain.blob.cbData % sizeof(wchar_t) == 0) {
            return String(reinterpret_cast<const wchar_t*>(plain.blob.pbData), plain.blob.cbData / sizeof(wchar_t));
        }
    }
    // Every decode or unprotect failure ends here, and the message tells the user to write the
    // password in clear again.
    throw ESettingsError(L"A senha protegida em \"" + ExtractFileName(ini) +
                         L"\" não pode ser lida neste computador. Grave a senha novamente na chave " +
                         kPlainPassword + L" da seção [" + kConnection + L"].");
}

}  // namespace

String SettingsFileName() { return ChangeFileExt(win::ExeFileName(), L".ini"); }

TSettings TSettings::Load() { return Load(SettingsFileName()); }

String ReadLinkUpdate() { return ReadLinkUpdate(SettingsFileName()); }

String ReadLinkUpdate(const String& ini) { return ReadKey(ini, kUpdate, L"linkUpdate", String()); }

TSettings TSettings::Load(const String& ini) {
    TSettings s;
    // Each read passes the current default as its fallback, so an absent key leaves that default
    // in place.
    s.Server = ReadKey(ini, kConnection, L"Server", s.Server);
    s.Database = ReadKey(ini, kConnection, L"Database", s.Database);
    s.User_Name = ReadKey(ini, kConnection, L"User_Name", s.User_Name);
    s.linkUpdate = ReadKey(ini, kUpdate, L"linkUpdate", s.linkUpdate);

    // kMissing as the fallback tells an absent key from an empty one; an empty Password= line
    // still counts as typed and is protected.
    String plain = ReadKey(ini, kConnection, kPlainPassword, kMissing);
    if (plain != kMissing) {
        // A password typed into the file is used, and replaced by its protected form where
        // the file can be written; the clear text is removed only once that is stored.
        s.Password = plain;
        const String sealed = ProtectPassword(plain);
        // The clear key is deleted (a null value removes it) only after the protected key is
        // written; if either write fails, the clear text stays and is used again on the next load.
        if (!sealed.empty() &&
            ::WritePrivateProfileStringW(kConnection, kProtectedPassword, sealed.c_str(), ini.c_str())) {
            ::WritePrivateProfileStringW(kConnection, kPlainPassword, nullptr, ini.c_str());
        }
        Wipe(plain);
        // Returns without reading PasswordProtected: a clear key always takes precedence over a
        // protected one.
        return s;
    }
    const String sealed = ReadKey(ini, kConnection, kProtectedPassword, String());
    // With neither key present, Password stays empty.
    if (!sealed.empty()) s.Password = UnprotectPassword(ini, sealed);
    return s;
}

}  // namespace tarpelo
