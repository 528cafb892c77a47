#include <gtest/gtest.h>

#include "host/ini.h"

namespace schemalift {
namespace {

TEST(Ini, ValuesBySectionAndKey) {
    const std::string_view content =
        "\xEF\xBB\xBF"
        "top = before any header\r\n"
        "; comment=no\n"
        "# comment=no\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\n"
        "DATABASE = qzpos \n"
        "ServerName=127.0.0.1,1433\n"
        "database=second\n"
        "[General]\n"
        "odbc_driver=FreeTDS\n"
        "empty=\n"
        "[broken\n"
        "odbc_driver=not in a section\n";
    struct Case {
        std::string_view section, key;
        std::optional<std::string_view> value;
    } cases[] = {
        {"General", "top", "before any header"},
        {"general", "ODBC_DRIVER", "FreeTDS"},
        {"General", "empty", ""},
        {"General", "comment", std::nullopt},
        {"hkey_local_machine\\software\\QZPOSV9", "DATABASE", "second"},  // the last one counts
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "servername", "127.0.0.1,1433"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9", "top", std::nullopt},
        {"missing", "DATABASE", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini_value(content, c.section, c.key), c.value) << c.section << " " << c.key;
}

}  // namespace
}  // namespace schemalift
