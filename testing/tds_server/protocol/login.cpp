#include "login.h"

#include "text_codec.h"

namespace tds {

std::string prelogin_response(std::uint8_t encryption) {
    // Option table: VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator; then the data.
    struct Opt {
        std::uint8_t token;
        std::string data;
    };
    const Opt opts[] = {
        {0x00, std::string("\x0F\x00\x07\xD0\x00\x00", 6)},  // 15.0.2000, sub-build 0
        {0x01, std::string(1, static_cast<char>(encryption))},
        {0x02, std::string("\x00", 1)},
        {0x03, std::string()},
        {0x04, std::string("\x00", 1)},
    };
    Writer w;
    std::uint16_t offset = static_cast<std::uint16_t>(std::size(opts) * 5 + 1);
    for (const auto& o : opts) {
        w.u8(o.token);
        w.u16be(offset);
        w.u16be(static_cast<std::uint16_t>(o.data.size()));
        offset = static_cast<std::uint16_t>(offset + o.data.size());
    }
    w.u8(0xFF);
    for (const auto& o : opts) w.bytes(o.data);
    const auto& d = w.data();
    return {d.begin(), d.end()};
}

std::optional<std::uint8_t> prelogin_encryption(std::string_view payload) {
    Reader r(payload);
    while (!r.failed()) {
        std::uint8_t token = r.u8();
        if (token == 0xFF || r.failed()) break;
        std::uint16_t off = r.u16be();
        std::uint16_t len = r.u16be();
        if (token == 0x01 && len >= 1 && off < payload.size()) return static_cast<std::uint8_t>(payload[off]);
    }
    return std::nullopt;
}

std::string obfuscate_password(std::string_view utf16le) {
    std::string out(utf16le);
    for (auto& c : out) {
        auto b = static_cast<unsigned char>(c);
        b = static_cast<unsigned char>(((b << 4) | (b >> 4)) ^ 0xA5);
        c = static_cast<char>(b);
    }
    return out;
}

std::string deobfuscate_password(std::string_view obfuscated) {
    std::string out(obfuscated);
    for (auto& c : out) {
        auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) ^ 0xA5);
        c = static_cast<char>(static_cast<unsigned char>((b << 4) | (b >> 4)));
    }
    return out;
}

std::optional<Login7> parse_login7(std::string_view payload) {
    Reader r(payload);
    Login7 l;
    std::uint32_t length = r.u32();
    l.tds_version = r.u32();
    l.packet_size = r.u32();
    if (r.failed() || length > payload.size() || payload.size() < 94 - 8) return std::nullopt;
    // Offset/length pairs (in characters) start at byte 36.
    auto field = [&](std::size_t at) -> std::string_view {
        Reader f(payload);
        f.seek(at);
        std::size_t off = f.u16();
        std::size_t chars = f.u16();
        if (f.failed() || off + chars * 2 > payload.size()) return {};
        return payload.substr(off, chars * 2);
    };
    l.host = utf16le_to_utf8(field(36));
    l.user = utf16le_to_utf8(field(40));
    l.password = utf16le_to_utf8(deobfuscate_password(field(44)));
    l.app_name = utf16le_to_utf8(field(48));
    l.server = utf16le_to_utf8(field(52));
    l.library = utf16le_to_utf8(field(60));
    l.language = utf16le_to_utf8(field(64));
    l.database = utf16le_to_utf8(field(68));
    return l;
}

std::optional<std::uint32_t> negotiate_version(std::uint32_t requested) {
    if (requested >= kTds74) return kTds74;
    if (requested >= kTds73B) return kTds73B;
    if (requested >= kTds73A) return kTds73A;
    if (requested >= kTds72) return kTds72;
    if (requested >= 0x71000000) return kTds71;
    if (requested >= kTds70) return kTds70;
    return std::nullopt;
}

}  // namespace tds
