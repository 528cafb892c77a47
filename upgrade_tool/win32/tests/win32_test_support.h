// Helpers of the Windows unit tests: a temporary directory as tool text, and registry keys of
// HKEY_LOCAL_MACHINE (32-bit view) that are removed again at the end of a test.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "host/text.h"
#include "temp_dir.h"

namespace schemalift::win32_testing {

inline std::wstring wide_path(const Text& gbk_text) {
    const std::u16string w = text::to_utf16(gbk_text);
    return {w.begin(), w.end()};
}

// A TempDir whose dir() is tool text with a trailing backslash.
class WinTempDir : public testing_support::TempDir {
public:
    Text dir() const {
        const std::u16string w = path().u16string();
        return text::from_utf16(w) + "\\";
    }
};

class ScopedRegistryKey {
public:
    explicit ScopedRegistryKey(std::wstring subkey) : subkey_(std::move(subkey)) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey_.c_str());
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                        nullptr, &key_, nullptr);
    }
    ~ScopedRegistryKey() {
        if (key_) RegCloseKey(key_);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, subkey_.c_str());
    }
    ScopedRegistryKey(const ScopedRegistryKey&) = delete;
    ScopedRegistryKey& operator=(const ScopedRegistryKey&) = delete;

    bool set_text(const wchar_t* name, const std::wstring& value) {
        return key_ &&
               RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    bool set_binary(const wchar_t* name, const std::string& bytes) {
        return key_ && RegSetValueExW(key_, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
    }

private:
    std::wstring subkey_;
    HKEY key_ = nullptr;
};

}  // namespace schemalift::win32_testing
