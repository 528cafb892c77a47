#include "text_codec.h"

#include <cstring>

#include "host/text.h"

namespace tds {

// The wire's UTF-16 is little-endian, which is the byte order of the machines the server runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the TDS wire text is UTF-16LE");

namespace text = schemalift::text;

std::string utf8_to_utf16le(std::string_view utf8) {
    std::u16string u = text::utf8_to_utf16(utf8);
    return std::string(reinterpret_cast<const char*>(u.data()), u.size() * 2);
}

std::string utf16le_to_utf8(std::string_view u16) {
    std::u16string u(u16.size() / 2, u'\0');
    if (!u.empty()) std::memcpy(u.data(), u16.data(), u.size() * 2);
    std::string out = text::utf16_to_utf8(u);
    if (u16.size() % 2) out += '?';  // an odd last byte is half a character
    return out;
}

std::string utf8_to_cp936(std::string_view utf8) { return text::from_utf8(utf8); }
std::string cp936_to_utf8(std::string_view cp936) { return text::to_utf8(cp936); }

}  // namespace tds
