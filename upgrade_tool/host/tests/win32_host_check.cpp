// The Windows code paths of the host, run under Wine: code page 936 conversion, files with
// share modes, FindFirstFile listing and the registry's 32-bit view. Cross-built with mingw-w64;
// GoogleTest is not available for that target, so the checks count failures themselves.
#include <windows.h>

#include <cstdio>
#include <string>

#include "host/test_host.h"

using namespace schemalift;

namespace {

int failures = 0;

#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);             \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

std::wstring wide(const Text& gbk_text) {
    auto u = text::to_utf16(gbk_text);
    return {u.begin(), u.end()};
}

void write_file(TestHost& host, const Text& path, const Text& content) {
    const int h = host.file_open(path, FileMode::Stream, FileAccess::Write, FileLock::Write, WriteMode::Replace);
    CHECK(h > 0);
    CHECK(host.file_write(h, content) == static_cast<int>(content.size()));
    CHECK(host.file_close(h) == 1);
}

void check_text() {
    CHECK(gbk(u8"提示") == "\xcc\xe1\xca\xbe");
    CHECK(text::to_utf8("\xcc\xe1\xca\xbe") == "提示");
    CHECK(text::to_utf16("A\xb1\xed") == u"A表");
    CHECK(text::from_utf16(u"A表") == "A\xb1\xed");
    CHECK(text::from_utf8("x\xf0\x9f\x98\x80y") == "x?y");
    CHECK(!text::from_utf8_exact("x\xf0\x9f\x98\x80y"));
    CHECK(!text::to_utf8_exact("a\xff"));
    CHECK(text::lower_ascii("CREATE \x81\x41") == "create \x81\x41");
}

void check_files(TestHost& host, const Text& dir) {
    write_file(host, dir + "lines.sql", "one\r\ntwo\n\r\nlast");
    int h = host.file_open(dir + "lines.sql");
    CHECK(h > 0);
    CHECK(host.file_open(dir + "lines.sql") == kFileError);  // the default lock keeps others out
    Text line;
    std::string got;
    for (int n; (n = host.file_read(h, line)) >= 0;) got += "[" + line + "]";
    CHECK(got == "[one][two][][last]");
    CHECK(host.file_close(h) == 1);

    for (const auto& [size, pieces] : {std::pair{32765, 1}, {32766, 2}, {65531, 3}}) {
        write_file(host, dir + "db.dat", Text(static_cast<std::size_t>(size), '@'));
        CHECK(host.file_length(dir + "db.dat") == size);
        h = host.file_open(dir + "db.dat", FileMode::Stream, FileAccess::Read, FileLock::Read, WriteMode::Replace);
        int count = 0;
        std::size_t total = 0;
        for (int n; (n = host.file_read(h, line)) > 0; ++count) total += static_cast<std::size_t>(n);
        host.file_close(h);
        CHECK(count == pieces);
        CHECK(total == static_cast<std::size_t>(size));
    }

    h = host.file_open(dir + "db.dat", FileMode::Line, FileAccess::Write, FileLock::Write, WriteMode::Append);
    CHECK(host.file_write(h, "x") == 1);
    host.file_close(h);
    CHECK(host.file_length(dir + "db.dat") == 65531 + 3);
    CHECK(host.file_exists(dir + "db.dat"));
    CHECK(!host.file_exists(dir + "missing"));
    CHECK(host.file_length(dir + "missing") == -1);
}

void check_listing(TestHost& host, const Text& dir) {
    const Text list_dir = dir + "list\\";
    CreateDirectoryW(wide(list_dir).c_str(), nullptr);
    for (const char* n : {"b.sql", "A.SQL", "\xb1\xed.sql", "ro.sql", "hidden.sql", "x.txt"})
        write_file(host, list_dir + n, "x");
    CreateDirectoryW(wide(list_dir + "dir.sql").c_str(), nullptr);
    SetFileAttributesW(wide(list_dir + "ro.sql").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(wide(list_dir + "hidden.sql").c_str(), FILE_ATTRIBUTE_HIDDEN);
    CHECK((host.list_files(list_dir + "*.sql").value_or({}) ==
           std::vector<Text>{"A.SQL", "b.sql", "\xb1\xed.sql"}));
    CHECK(host.list_files(list_dir + "*.none").value_or({}).empty());
    CHECK(!host.list_files(dir + "missing\\*.sql").ok());
    SetFileAttributesW(wide(list_dir + "ro.sql").c_str(), FILE_ATTRIBUTE_NORMAL);
}

void check_registry(TestHost& host) {
    HKEY key = nullptr;
    CHECK(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\qzposv9", 0, nullptr, 0,
                          KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) == ERROR_SUCCESS);
    const std::wstring db = L"pos_表";
    RegSetValueExW(key, L"DATABASE", 0, REG_SZ, reinterpret_cast<const BYTE*>(db.c_str()),
                   static_cast<DWORD>((db.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    Text v = "unchanged";
    CHECK(host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "database", v));
    CHECK(v == "pos_\xb1\xed");
    v = "unchanged";
    CHECK(!host.registry_get("HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "PATH", v));
    CHECK(v == "unchanged");
}

}  // namespace

int main() {
    TestHost host;
    wchar_t tmp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, tmp);
    const Text dir = text::from_utf16(std::u16string(tmp, tmp + wcslen(tmp))) + "schemalift-host-" +
                     std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryW(wide(dir).c_str(), nullptr);
    CHECK(!host.current_directory().empty());

    check_text();
    check_files(host, dir);
    check_listing(host, dir);
    check_registry(host);

    std::printf("%d failed check(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
