// The faces the window and its message boxes draw with have real glyphs for the tool's Chinese
// texts in the test prefix (as on a Chinese Windows), not the empty boxes of a font without them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The glyphs of text that face lacks (GetGlyphIndicesW marks them 0xFFFF).
std::wstring missing_glyphs(const LOGFONTW& font, const std::wstring& text) {
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT f = CreateFontIndirectW(&font);
    HGDIOBJ old = SelectObject(dc, f);
    std::vector<WORD> glyphs(text.size());
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                     GGI_MARK_NONEXISTING_GLYPHS);
    std::wstring missing;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (glyphs[i] == 0xFFFF) missing += text[i];
    SelectObject(dc, old);
    DeleteObject(f);
    DeleteDC(dc);
    return missing;
}

LOGFONTW face(const wchar_t* name) {
    LOGFONTW f{};
    f.lfHeight = -13;
    f.lfCharSet = GB2312_CHARSET;
    wcsncpy(f.lfFaceName, name, LF_FACESIZE - 1);
    return f;
}

const std::wstring kTexts =
    L"数据库升级云杉V10连锁管理系统升级数据库之前，其他电脑不要进行业务操作，升级完后在重新进入软件"
    L"数据库更新日期：运行本程序前，请先备份数据库！此程序把用户数据库升级到最新版本，并保留其原有数据。"
    L"退出(&E)管理软件不能连接到数据库！(错误信息：更新成功提示存储过程重建完成";

TEST(Win32Fonts, WindowFacesHaveTheChineseGlyphs) {
    for (const char* name : {"宋体", "隶书"}) {
        std::wstring wide(LF_FACESIZE, L'\0');
        wide.resize(
            static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), LF_FACESIZE)) -
            1);
        EXPECT_EQ(missing_glyphs(face(wide.c_str()), kTexts).size(), 0u) << name;
    }
}

TEST(Win32Fonts, MessageBoxFaceHasTheChineseGlyphs) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    LOGFONTW f = metrics.lfMessageFont;
    EXPECT_EQ(missing_glyphs(f, kTexts).size(), 0u);
}

}  // namespace
