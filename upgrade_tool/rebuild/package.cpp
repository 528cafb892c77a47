// The db.dat package: writer, checks and reader.
#include "package.h"

#include "digest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace schemalift::package {
namespace {

// The fixed field lengths of a record: the name starts at byte 7 (after the six-byte name head);
// body head, body end and terminator are four bytes each.
constexpr std::size_t kNameStart = 6;
constexpr std::size_t kMarker = 4;

std::string offset_text(std::size_t offset) { return std::to_string(offset); }

// Writes the bytes of s in reverse order to dst (s.size() bytes). Eight bytes at a time, each
// word byte-swapped: the reversal runs at close to copying speed.
void reverse_into(std::string_view s, char* dst) {
    const std::size_t n = s.size();
    const char* src = s.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + n - i - 8, 8);
        w = __builtin_bswap64(w);
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[n - 1 - i];
}

}  // namespace

Text reversed(std::string_view s) {
    Text out(s.size(), '\0');
    reverse_into(s, out.data());
    return out;
}

void append_record(Text& out, std::string_view name, std::string_view script) {
    out.reserve(out.size() + kNameHead.size() + name.size() + kBodyHead.size() + script.size() +
                kBodyEnd.size());
    out += kNameHead;
    out += name;
    out += kBodyHead;
    const std::size_t at = out.size();
    out.resize(at + script.size());
    reverse_into(script, out.data() + at);
    out += kBodyEnd;
}

Text write(const std::vector<Record>& records) {
    std::size_t size = kTerminator.size();
    for (const Record& r : records)
        size += kNameHead.size() + r.name.size() + kBodyHead.size() + r.script.size() + kBodyEnd.size();
    Text out;
    out.reserve(size);
    for (const Record& r : records) append_record(out, r.name, r.script);
    out += kTerminator;
    return out;
}

std::optional<Refusal> check(const Text& name, const Text& script) {
    using K = Refusal::Kind;
    if (name.find(kBodyHead) != Text::npos) return Refusal{K::NameHoldsBodyHead, name};
    if (name.find(kBodyEnd) != Text::npos) return Refusal{K::NameHoldsBodyEnd, name};
    if (!name.empty() && name.back() == '^') return Refusal{K::NameEndsWithCaret, name};
    if (script.find(kBodyEnd) != Text::npos) return Refusal{K::ScriptHoldsBodyEnd, name};
    if (!script.empty() && script.front() == '#') return Refusal{K::ScriptStartsWithHash, name};
    return std::nullopt;
}

ReadResult read(std::string_view file) {
    ReadResult result;
    auto damaged = [&](Damage::Kind kind, std::size_t offset) {
        result.records.clear();
        result.damage = Damage{kind, offset};
        return std::move(result);
    };
    std::size_t pos = 0;  // start of the remaining text
    while (file.substr(pos) != kTerminator) {
        const std::size_t end = file.find(kBodyEnd, pos);
        if (end == std::string_view::npos) {
            const std::string_view rest = file.substr(pos);
            if (rest.starts_with(kTerminator)) return damaged(Damage::Kind::TrailingBytes, pos + kMarker);
            if (rest.ends_with(kTerminator)) return damaged(Damage::Kind::NoBodyEnd, pos);
            return damaged(Damage::Kind::MissingTerminator, pos);
        }
        const std::string_view record = file.substr(pos, end - pos);
        const std::size_t head = record.find(kBodyHead);
        if (head == std::string_view::npos) return damaged(Damage::Kind::NoBodyHead, pos);
        if (head < kNameStart) return damaged(Damage::Kind::BodyHeadTooEarly, pos + head);
        // Every record starts with its name head; a damaged head means the cut is off.
        if (!record.starts_with(kNameHead)) return damaged(Damage::Kind::NoNameHead, pos);
        const std::string_view body = record.substr(head + kMarker);
        result.records.push_back({Text(record.substr(kNameStart, head - kNameStart)), reversed(body)});
        pos = end + kMarker;
    }
    return result;
}

Text describe(const Damage& d) {
    const Text at = offset_text(d.offset);
    switch (d.kind) {
        case Damage::Kind::MissingTerminator:
            return gbk(u8"第 ") + at + gbk(u8" 字节起缺少结束标记“@@@@”（文件不完整）");
        case Damage::Kind::TrailingBytes:
            return gbk(u8"结束标记“@@@@”之后第 ") + at + gbk(u8" 字节起还有多余内容");
        case Damage::Kind::NoBodyHead: return gbk(u8"第 ") + at + gbk(u8" 字节起的记录缺少“^^^^”");
        case Damage::Kind::BodyHeadTooEarly:
            return gbk(u8"第 ") + at + gbk(u8" 字节处的“^^^^”位于记录名称之前");
        case Damage::Kind::NoBodyEnd: return gbk(u8"第 ") + at + gbk(u8" 字节起的记录缺少“####”");
        case Damage::Kind::NoNameHead: return gbk(u8"第 ") + at + gbk(u8" 字节起的记录不以“$$$$$$”开头");
    }
    return {};
}

std::string describe_en(const Damage& d) {
    const std::string at = " at byte offset " + offset_text(d.offset);
    switch (d.kind) {
        case Damage::Kind::MissingTerminator:
            return "no terminator \"@@@@\"" + at + " (file cut short or terminator missing)";
        case Damage::Kind::TrailingBytes: return "bytes after the terminator \"@@@@\"" + at;
        case Damage::Kind::NoBodyHead: return "record without \"^^^^\"" + at;
        case Damage::Kind::BodyHeadTooEarly: return "\"^^^^\" before the name's first byte" + at;
        case Damage::Kind::NoBodyEnd: return "record without \"####\"" + at;
        case Damage::Kind::NoNameHead: return "record not starting with \"$$$$$$\"" + at;
    }
    return {};
}

Text describe(const Refusal& r) {
    Text why;
    switch (r.kind) {
        case Refusal::Kind::NameHoldsBodyHead: why = gbk(u8"文件名含有“^^^^”"); break;
        case Refusal::Kind::NameHoldsBodyEnd: why = gbk(u8"文件名含有“####”"); break;
        case Refusal::Kind::ScriptHoldsBodyEnd: why = gbk(u8"脚本含有“####”"); break;
        case Refusal::Kind::Unreadable: why = gbk(u8"无法读取文件"); break;
        case Refusal::Kind::NameEndsWithCaret: why = gbk(u8"文件名以“^”结尾"); break;
        case Refusal::Kind::ScriptStartsWithHash: why = gbk(u8"脚本以“#”开头"); break;
    }
    return r.name + gbk(u8"：") + why;
}

std::string describe_en(const Refusal& r) {
    std::string why;
    switch (r.kind) {
        case Refusal::Kind::NameHoldsBodyHead: why = "the name contains \"^^^^\""; break;
        case Refusal::Kind::NameHoldsBodyEnd: why = "the name contains \"####\""; break;
        case Refusal::Kind::ScriptHoldsBodyEnd: why = "the script contains \"####\""; break;
        case Refusal::Kind::Unreadable: why = "the file cannot be read"; break;
        case Refusal::Kind::NameEndsWithCaret: why = "the name ends in \"^\""; break;
        case Refusal::Kind::ScriptStartsWithHash: why = "the script starts with \"#\""; break;
    }
    return text::to_utf8(r.name) + ": " + why;
}

bool read_file(Host& host, const Text& path, Text& content) {
    content.clear();
    const int handle =
        host.file_open(path, FileMode::Stream, FileAccess::Read, FileLock::Write, WriteMode::Replace);
    if (handle < 0) return false;
    Text piece;
    int n;
    while ((n = host.file_read(handle, piece)) > 0) content += piece;
    host.file_close(handle);
    return n == kFileEnd;
}

Packed pack_files(Host& host, const Text& dir, const std::vector<Text>& names) {
    Packed packed;
    packed.names = names;
    std::vector<Record> records;
    records.reserve(names.size());
    for (const Text& name : names) {
        Record r{name, {}};
        if (!read_file(host, dir + name, r.script)) {
            packed.refusals.push_back({Refusal::Kind::Unreadable, name});
        } else if (auto refusal = check(r.name, r.script)) {
            packed.refusals.push_back(std::move(*refusal));
        } else {
            records.push_back(std::move(r));
        }
    }
    if (packed.refusals.empty()) packed.package = write(records);
    return packed;
}

Packed pack_directory(Host& host, const Text& dir) {
    return pack_files(host, dir, host.list_files(dir + "*.sql").value_or({}));
}

std::string digest_line(std::string_view content, std::string_view file_name) {
    auto digest = sha256_hex(content);
    if (!digest) return {};
    return *digest + "  " + std::string(file_name) + "\n";
}

Text file_name_of(const Text& path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (text::is_lead_byte(c) && i + 1 < path.size())
            ++i;
        else if (c == '/' || c == '\\')
            start = i + 1;
    }
    return path.substr(start);
}

DigestCheck check_digest(Host& host, const Text& package_path, std::string_view content) {
    using O = DigestCheck::Outcome;
    const Text digest_path = package_path + Text(kDigestSuffix);
    const Text digest_name = file_name_of(digest_path);
    if (!host.file_exists(digest_path)) return {O::Absent, {}};
    Text line;
    if (!read_file(host, digest_path, line)) {
        const Text why = host.file_error();
        return {O::Mismatch, digest_name + gbk(u8" 无法读取") + (why.empty() ? Text{} : gbk(u8"：") + why)};
    }
    // "<64 hex digits>" then " " or " *" (sha256sum's text and binary marks), then the name.
    const std::string_view l = std::string_view(line).substr(0, line.find_first_of("\r\n"));
    const bool hex64 = l.size() > 66 && std::all_of(l.begin(), l.begin() + 64, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       });
    if (!hex64 || l[64] != ' ' || (l[65] != ' ' && l[65] != '*'))
        return {O::Mismatch, digest_name + gbk(u8" 不是 sha256sum 格式的校验行")};
    const Text package_name = file_name_of(package_path);
    if (l.substr(66) != package_name)
        return {O::Mismatch,
                digest_name + gbk(u8" 校验的是 ") + Text(l.substr(66)) + gbk(u8"，不是 ") + package_name};
    const auto actual = sha256_hex(content);
    if (!actual || text::lower_ascii(l.substr(0, 64)) != *actual)
        return {O::Mismatch, package_name + gbk(u8" 的 SHA-256 与 ") + digest_name + gbk(u8" 不符")};
    return {O::Verified, {}};
}

}  // namespace schemalift::package
