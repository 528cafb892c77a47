// Text of the tool: byte strings in code page 936 (GBK).
//
// Everything inside the tool (statements, file contents, list items, message texts) is a
// GBK byte string. Conversions to UTF-8 (Linux file names, the window toolkit, source
// literals) and UTF-16 (ODBC wide calls, Windows) happen only through this module.
// Lengths and positions count bytes; positions are 1-based where a function says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace schemalift {

using Text = std::string;  // GBK bytes

namespace text {

// GBK <-> UTF-8. Bytes that cannot be converted become '?' so a conversion never fails.
std::string to_utf8(std::string_view gbk);
Text from_utf8(std::string_view utf8);

// GBK <-> UTF-16 (native order).
std::u16string to_utf16(std::string_view gbk);
Text from_utf16(std::u16string_view utf16);

// GBK -> UTF-16 for a secret (a connection string with its password): written straight into
// out, sized once to gbk.size() units, with no temporary copy on the way (the converter's own
// working storage is overwritten after use). The caller wipes out. False, with out empty, when
// gbk is not valid GBK.
bool secret_to_utf16(std::string_view gbk, std::u16string& out);
// UTF-8 -> GBK for a secret (the password read from the settings), in the same way: straight
// into out, sized once to utf8.size() bytes (GBK never takes more). False, with out empty, when
// utf8 has no exact GBK spelling.
bool secret_from_utf8(std::string_view utf8, Text& out);

// A file-system path from UTF-8 bytes, exactly on every platform (on Windows through UTF-16,
// never through the system's code page), and a path as UTF-8 bytes.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Strict forms: nullopt when any byte sequence cannot be converted (used for file names,
// where a '?' would name another file).
std::optional<std::string> to_utf8_exact(std::string_view gbk);
std::optional<Text> from_utf8_exact(std::string_view utf8);
std::optional<std::u16string> to_utf16_exact(std::string_view gbk);
std::optional<Text> from_utf16_exact(std::u16string_view utf16);

// The 0-based offset of the first byte of s that does not start a valid GBK character; nullopt
// when all of s is valid GBK.
std::optional<std::size_t> first_invalid_gbk(std::string_view s);

// The 0-based offset of the first control character of s (bytes 0x00 to 0x1F and 0x7F: a GBK
// trail byte is never one of them); nullopt when there is none. Names of servers, databases and
// stores must have none: a line break in a name would start a line of its own in a script, a
// report or a table.
std::optional<std::size_t> first_control_character(std::string_view s);

// A byte that starts a double-byte character in code page 936 (0x81..0xFE).
constexpr bool is_lead_byte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// ASCII-only case folding: the second byte of a double-byte character is never touched.
Text lower_ascii(std::string_view s);
Text upper_ascii(std::string_view s);

// Removes the leading and trailing bytes that `chars` holds (ASCII: never a trail byte).
std::string_view trim(std::string_view s, std::string_view chars);
// Blanks (byte 32) only.
inline std::string_view trim_blanks(std::string_view s) { return trim(s, " "); }
// Blanks, tabs and line ends, as around the keys and values of a settings file.
inline std::string_view trim_space(std::string_view s) { return trim(s, " \t\r\n"); }

// Equal but for ASCII letter case (double-byte characters compare by their bytes).
bool equal_ignore_case(std::string_view a, std::string_view b);
// needle occurs in hay, ASCII letter case ignored.
bool contains_ignore_case(std::string_view hay, std::string_view needle);

// Name order ignoring ASCII letter case; names equal but for case are ordered by their bytes,
// so the order is total and stable. Returns <0, 0 or >0.
int compare_ignore_case(std::string_view a, std::string_view b);
inline bool less_ignore_case(std::string_view a, std::string_view b) { return compare_ignore_case(a, b) < 0; }

}  // namespace text

// A Chinese (or any) literal written in UTF-8 in the source, as the tool's GBK text.
// gbk(u8"提示") converts once per call; use it where the text is needed.
Text gbk(std::u8string_view utf8);
Text gbk(std::string_view utf8);

}  // namespace schemalift
