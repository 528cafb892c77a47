// The string functions: case, trimming, lengths, parts, search and replacement, character codes.
// Lengths and positions count characters; DATALENGTH counts code page 936 bytes for char types.
#include <cstdio>

#include "functions.h"
#include "value_types.h"

namespace tsql {

namespace {

TV case_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(a[0].t);
    std::string s = call.text(0);
    for (char& c : s) {
        if (f == "lower" && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (f == "upper" && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return string_result(std::move(s), a[0].t);
}

TV trim_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(a[0].t);
    std::string s = call.text(0);
    if (f != "rtrim")
        s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
    if (f != "ltrim") {
        while (!s.empty() && s.back() == ' ') s.pop_back();
    }
    return string_result(std::move(s), a[0].t);
}

TV len_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(kInt);
    std::string s = call.text(0);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return int_tv(static_cast<std::int64_t>(char_length(s)));
}

TV datalength_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(kInt);
    if (is_string(a[0].t.id))
        return int_tv(static_cast<std::int64_t>(is_unicode(a[0].t.id) ? 2 * char_length(call.text(0))
                                                                      : gbk_length(call.text(0))));
    if (auto b = std::get_if<Bytes>(&a[0].v)) return int_tv(static_cast<std::int64_t>(b->data.size()));
    return int_tv(max_length_bytes(a[0].t));
}

TV substring_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    call.need(f == "substring" ? 3 : 2, f == "substring" ? 3 : 2);
    if (call.any_null()) return null_of(a[0].t);
    std::string s = call.text(0);
    std::vector<std::size_t> starts;  // byte offsets of characters
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    auto n = static_cast<std::int64_t>(starts.size());
    std::int64_t from = 0, count = 0;
    if (f == "substring") {
        from = as_int(a[1]) - 1;
        count = as_int(a[2]);
    } else if (f == "left") {
        from = 0;
        count = as_int(a[1]);
    } else {
        count = as_int(a[1]);
        from = n - count;
    }
    if (count < 0) raise(537);
    std::int64_t end = from + count;
    from = std::clamp<std::int64_t>(from, 0, n);
    end = std::clamp<std::int64_t>(end, 0, n);
    std::string r;
    if (end > from) {
        std::size_t b = starts[static_cast<std::size_t>(from)];
        std::size_t en = end == n ? s.size() : starts[static_cast<std::size_t>(end)];
        r = s.substr(b, en - b);
    }
    return string_result(std::move(r), a[0].t);
}

// STUFF(text, start, length, insert): `length` characters from `start` replaced by `insert`;
// NULL for a start outside the text or a negative length.
TV stuff_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(4, 4);
    if (is_null(a[0].v) || is_null(a[1].v) || is_null(a[2].v)) return null_of(a[0].t);
    std::string s = call.text(0), insert = is_null(a[3].v) ? std::string() : call.text(3);
    std::vector<std::size_t> starts;  // byte offsets of characters, and the end
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    auto n = static_cast<std::int64_t>(starts.size());
    starts.push_back(s.size());
    std::int64_t from = as_int(a[1]), count = as_int(a[2]);
    if (from < 1 || from > n || count < 0) return null_of(a[0].t);
    std::int64_t end = std::min(n, from - 1 + count);
    std::string r = s.substr(0, starts[static_cast<std::size_t>(from - 1)]) + insert +
                    s.substr(starts[static_cast<std::size_t>(end)]);
    SqlType t = a[0].t;
    if (is_unicode(a[3].t.id) && !is_unicode(t.id)) t = a[3].t;
    return string_result(std::move(r), t);
}

// The text of an XML value (what its value('.', type) reads): the characters between its tags,
// the entities decoded.
TV xml_value_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    SqlType t{TypeId::NVarChar, -1, 0, 0};
    if (is_null(a[0].v)) return null_of(t);
    std::string xml = call.text(0), out;
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'},    {"&gt;", '>'},    {"&amp;", '&'},  {"&quot;", '"'},
        {"&apos;", '\''}, {"&#x0D;", '\r'}, {"&#x0A;", '\n'}};
    for (std::size_t i = 0; i < xml.size();) {
        if (xml[i] == '<') {
            std::size_t close = xml.find('>', i);
            i = close == std::string::npos ? xml.size() : close + 1;
            continue;
        }
        bool decoded = false;
        if (xml[i] == '&')
            for (const auto& [entity, ch] : kEntities)
                if (std::string_view(xml).substr(i, entity.size()) == entity) {
                    out += ch;
                    i += entity.size();
                    decoded = true;
                    break;
                }
        if (!decoded) out += xml[i++];
    }
    return TV{std::move(out), t};
}

TV replace_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(3, 3);
    if (call.any_null()) return null_of(a[0].t);
    std::string s = call.text(0), from = call.text(1), to = call.text(2), out;
    if (from.empty()) return string_result(s, a[0].t);
    for (std::size_t i = 0; i < s.size();) {
        if (i + from.size() <= s.size() && iequals(std::string_view(s).substr(i, from.size()), from)) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    SqlType t = a[0].t;
    if (is_string(t.id)) t.length = std::max(t.length, static_cast<int>(gbk_length(out)));
    return string_result(std::move(out), t);
}

TV charindex_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(2, 3);
    if (is_null(a[0].v) || is_null(a[1].v)) return null_of(kInt);
    std::string needle = fold(call.text(0)), hay = fold(call.text(1));
    std::size_t start =
        a.size() > 2 ? static_cast<std::size_t>(std::max<std::int64_t>(as_int(a[2]) - 1, 0)) : 0;
    std::size_t pos = hay.find(needle, std::min(start, hay.size()));
    if (pos == std::string::npos) return int_tv(0);
    return int_tv(static_cast<std::int64_t>(char_length(hay.substr(0, pos)) + 1));
}

TV repeat_family(FunctionCall& call) {
    auto& a = call.args;
    const std::string& f = call.name();
    const std::size_t count = f == "space" ? 1 : 2;
    call.need(count, count);
    std::string unit = f == "space" ? " " : call.text(0);
    std::int64_t n = as_int(a[f == "space" ? 0 : 1]);
    // A (max) argument repeats beyond 8000 bytes and gives a (max) result.
    const bool max = f != "space" && is_string(a[0].t.id) && a[0].t.length < 0;
    std::string r;
    for (std::int64_t i = 0; i < n && !unit.empty() && (max || r.size() < 8000); ++i) r += unit;
    if (max)
        return TV{std::move(r),
                  SqlType{is_unicode(a[0].t.id) ? TypeId::NVarChar : TypeId::VarChar, -1, 0, 0}};
    return text_tv(r);
}

TV char_family(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    if (is_null(a[0].v)) return null_of(varchar(1));
    std::int64_t c = as_int(a[0]);
    if (c < 0 || c > 127) return null_of(varchar(1));
    return text_tv(std::string(1, static_cast<char>(c)));
}

TV code_family(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 1);
    if (is_null(a[0].v) || call.text(0).empty()) return null_of(kInt);
    return int_tv(static_cast<unsigned char>(call.text(0)[0]));
}

TV quotename_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 2);
    if (is_null(a[0].v)) return null_of(nvarchar(258));
    std::string s = call.text(0), r = "[";
    for (char c : s) {
        r += c;
        if (c == ']') r += ']';
    }
    return text_tv(r + "]", true);
}

TV str_function(FunctionCall& call) {
    auto& a = call.args;
    call.need(1, 3);
    if (is_null(a[0].v)) return null_of(varchar(10));
    int width = a.size() > 1 ? static_cast<int>(as_int(a[1])) : 10;
    int decimals = a.size() > 2 ? static_cast<int>(as_int(a[2])) : 0;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, to_double(a[0].v, a[0].t));
    std::string s = buf;
    if (static_cast<int>(s.size()) > width) s = std::string(static_cast<std::size_t>(width), '*');
    return text_tv(s);
}

TV newid_function(FunctionCall&) { return TV{new_guid(), SqlType{TypeId::UniqueIdentifier, 16, 0, 0}}; }

}  // namespace

void add_string_functions(FunctionTable& table) {
    for (const char* name : {"lower", "upper"}) table[name] = {case_family};
    for (const char* name : {"ltrim", "rtrim", "trim"}) table[name] = {trim_family};
    table["len"] = {len_function};
    table["datalength"] = {datalength_function};
    for (const char* name : {"substring", "left", "right"}) table[name] = {substring_family};
    table["replace"] = {replace_function};
    table["stuff"] = {stuff_function};
    table["$xml_value"] = {xml_value_function};
    table["charindex"] = {charindex_function};
    for (const char* name : {"replicate", "space"}) table[name] = {repeat_family};
    for (const char* name : {"char", "nchar"}) table[name] = {char_family};
    for (const char* name : {"ascii", "unicode"}) table[name] = {code_family};
    table["quotename"] = {quotename_function};
    table["str"] = {str_function};
    table["newid"] = {newid_function};
}

}  // namespace tsql
