// The tool's settings on Windows, run under Wine: the registry values of
// HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10 and the password protected for the machine.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>

#include "host/odbc_session.h"
#include "host/tool_settings.h"
#include "win32_test_support.h"

namespace schemalift {
namespace {

const wchar_t kKey[] = L"SOFTWARE\\schemalift_v10";

std::string as_bytes(const std::vector<unsigned char>& v) { return {v.begin(), v.end()}; }

TEST(Win32Settings, DefaultsWithoutTheKey) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
    const ToolSettings s = load_tool_settings();
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.odbc_driver, "SQL Server");
    EXPECT_EQ(s.package_source_dir, "e:\\G\\qzposv97\\sql\\pr_tr\\");
    EXPECT_EQ(s.log_pass, "");
}

TEST(Win32Settings, TextValuesFromTheRegistry) {
    win32_testing::ScopedRegistryKey key(kKey);
    ASSERT_TRUE(key.set_text(L"odbc_driver", L"FreeTDS"));
    ASSERT_TRUE(key.set_text(L"package_source_dir", L"d:\\源\\pr_tr\\"));
    const ToolSettings s = load_tool_settings();
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.odbc_driver, "FreeTDS");
    EXPECT_EQ(s.package_source_dir, gbk(u8"d:\\源\\pr_tr\\"));
    EXPECT_EQ(s.encrypt, "request");
    EXPECT_EQ(s.ca_file, "");
}

TEST(Win32Settings, TransportSecurityFromTheRegistryIsChecked) {
    struct Case {
        const wchar_t* encrypt;
        const char* expected;  // nullptr: refused
    } cases[] = {{L"REQUIRE", "require"}, {L"request", "request"}, {L"always", nullptr}};
    for (const Case& c : cases) {
        win32_testing::ScopedRegistryKey key(kKey);
        ASSERT_TRUE(key.set_text(L"encrypt", c.encrypt));
        ASSERT_TRUE(key.set_text(L"ca_file", L"C:\\certs\\根.pem"));
        const ToolSettings s = load_tool_settings();
        EXPECT_EQ(s.ca_file, gbk(u8"C:\\certs\\根.pem"));
        if (c.expected) {
            EXPECT_EQ(s.error, "");
            EXPECT_EQ(s.encrypt, c.expected);
        } else {
            EXPECT_EQ(s.error, gbk(u8"设置 encrypt 的值 always 无效：应为 request 或 require"));
        }
    }
}

TEST(Win32Settings, ProtectedPasswordComesBackAndIsNotInTheClear) {
    for (const Text& password : {Text("abcdefg"), gbk(u8"密码}x;y="), Text("")}) {
        const auto bytes = protect_password(password);
        ASSERT_TRUE(bytes);
        if (!password.empty()) EXPECT_EQ(as_bytes(*bytes).find(text::to_utf8(password)), std::string::npos);
        EXPECT_EQ(unprotect_password(*bytes), password);
    }
}

TEST(Win32Settings, StoredPasswordIsReadBackFromTheRestrictedKey) {
    win32_testing::ScopedRegistryKey key(kKey);
    ASSERT_EQ(store_protected_password(gbk(u8"店长密码")), "");
    const ToolSettings s = load_tool_settings();
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.log_pass, gbk(u8"店长密码"));

    // log_pass is REG_BINARY and holds no clear text.
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"log_pass", RRF_RT_ANY, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    std::string stored(size, '\0');
    RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"log_pass", RRF_RT_ANY, &type, stored.data(), &size);
    EXPECT_EQ(stored.find(text::to_utf8(gbk(u8"店长密码"))), std::string::npos);

    // The key's access list: protected, Administrators and SYSTEM only.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(L"MACHINE\\SOFTWARE\\schemalift_v10", SE_REGISTRY_KEY,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = &ace->SidStart;
        EXPECT_TRUE(IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                    IsWellKnownSid(sid, WinLocalSystemSid));
    }
    LocalFree(descriptor);
}

TEST(Win32Settings, DamagedOrForeignPasswordGivesTheClearMessage) {
    const auto good = protect_password("abcdefg");
    ASSERT_TRUE(good);
    const std::string whole = as_bytes(*good);
    std::string last_flipped = whole;  // the signature at the end no longer matches
    last_flipped.back() = static_cast<char>(last_flipped.back() ^ 0x5A);
    const std::string cut = whole.substr(0, whole.size() - 8);
    for (const std::string& bytes :
         {last_flipped, cut, std::string("not protected at all"), std::string(1, '\0')}) {
        win32_testing::ScopedRegistryKey key(kKey);
        ASSERT_TRUE(key.set_binary(L"log_pass", bytes));
        const ToolSettings s = load_tool_settings();
        EXPECT_EQ(s.error, gbk(u8"登录密码不能解密（它须由本机的数据保护 CryptProtectData 加密）"));
        EXPECT_EQ(s.log_pass, "");
    }
}

}  // namespace
}  // namespace schemalift
