// wf_get_sql_go: splits a stored-program script into its drop text and the CREATE statement,
// and inserts " with ENCRYPTION " into the CREATE header so that the server stores the
// program encrypted.
//
// Keywords are whole words found outside comments ("--" to the end of the line, "/* */",
// nested as the server nests them), string literals ('...', N'...') and quoted identifiers
// ([...], "..."), so names such as up_format or @begin_date and words such as "was" in a
// comment do not move the clause. Searches run over an ASCII-lower-cased copy, whose byte
// positions are those of the original.
#include "script_rewrite.h"

#include <optional>
#include <vector>

namespace schemalift {
namespace {

// Only the first 1000 bytes of the trimmed script are searched for CREATE and the drop part.
constexpr std::size_t kSearchWindow = 1000;

struct Word {
    std::size_t pos;
    std::size_t len;
};

bool is_lead(char c) { return text::is_lead_byte(static_cast<unsigned char>(c)); }

// Bytes that make up names and keywords; every byte of a double-byte character counts.
bool is_word_byte(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '#' || c == '$' || c >= 0x80;
}

// Bytes of the character starting at i (a double-byte character's trail byte may be '[', ']'
// or '\'-like bytes that must not end a quoted part).
std::size_t char_len(std::string_view s, std::size_t i) {
    return (is_lead(s[i]) && i + 1 < s.size()) ? 2 : 1;
}

// Skips a part quoted by open/close, where a doubled close stands for itself; i is at open.
std::size_t skip_quoted(std::string_view s, std::size_t i, char close) {
    ++i;
    while (i < s.size()) {
        if (s[i] == close) {
            if (i + 1 < s.size() && s[i + 1] == close) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        i += char_len(s, i);
    }
    return i;
}

// Every word of s outside comments, string literals and quoted identifiers, in order.
std::vector<Word> code_words(std::string_view s) {
    std::vector<Word> words;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        const char next = i + 1 < n ? s[i + 1] : '\0';
        if (c == '-' && next == '-') {
            while (i < n && s[i] != '\n') ++i;
        } else if (c == '/' && next == '*') {
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    i += char_len(s, i);
                }
            }
        } else if (c == '\'' || c == '"') {
            i = skip_quoted(s, i, c);
        } else if (c == '[') {
            i = skip_quoted(s, i, ']');
        } else if (is_word_byte(c)) {
            const std::size_t start = i;
            while (i < n && is_word_byte(s[i])) i += char_len(s, i);
            words.push_back({start, std::min(i, n) - start});
        } else {
            ++i;
        }
    }
    return words;
}

bool is(std::string_view lowered, const Word& w, std::string_view keyword) {
    return lowered.substr(w.pos, w.len) == keyword;
}

// The line break before the line that starts at line_start: its first byte (CR of CR LF, or
// the LF alone). nullopt when the line is the first of the text.
std::optional<std::size_t> break_before(std::string_view s, std::size_t line_start) {
    if (line_start == 0) return std::nullopt;
    std::size_t lf = line_start - 1;  // s[lf] == '\n'
    return (lf > 0 && s[lf - 1] == '\r') ? lf - 1 : lf;
}

// Whether the word w stands alone on its line, with only blanks around it.
bool alone_on_line(std::string_view s, const Word& w, std::size_t& line_start) {
    std::size_t b = w.pos;
    while (b > 0 && s[b - 1] == ' ') --b;
    if (b > 0 && s[b - 1] != '\n') return false;
    std::size_t e = w.pos + w.len;
    while (e < s.size() && s[e] == ' ') ++e;
    if (e < s.size() && s[e] == '\r') ++e;
    if (e < s.size() && s[e] != '\n') return false;
    if (e == s.size()) return false;  // a line before CREATE always ends in a line break
    line_start = b;
    return true;
}

// Where the clause goes in a CREATE TRIGGER header: before the last FOR, AFTER or INSTEAD that
// introduces the firing events, not before the FOR of NOT FOR REPLICATION.
std::optional<std::size_t> trigger_insertion(std::string_view header_lower, const std::vector<Word>& words) {
    std::optional<std::size_t> at;
    for (std::size_t k = 0; k < words.size(); ++k) {
        const Word& w = words[k];
        const bool follows_not = k > 0 && is(header_lower, words[k - 1], "not");
        if ((is(header_lower, w, "for") && !follows_not) || is(header_lower, w, "after") ||
            is(header_lower, w, "instead"))
            at = w.pos;
    }
    return at;
}

bool is_trigger(std::string_view header_lower, const std::vector<Word>& words) {
    // words[0] is "create"; "create or alter trigger" is a trigger too.
    if (words.size() > 1 && is(header_lower, words[1], "trigger")) return true;
    return words.size() > 3 && is(header_lower, words[1], "or") && is(header_lower, words[2], "alter") &&
           is(header_lower, words[3], "trigger");
}

}  // namespace

bool wf_get_sql_go(Text& as_create, Text& as_drop) {
    const Text ls_source(text::trim_blanks(as_create));
    const Text ls_tmp = text::lower_ascii(std::string_view(ls_source).substr(0, kSearchWindow));

    // The first whole word "create" of the window that is code.
    const std::vector<Word> window_words = code_words(ls_tmp);
    std::optional<std::size_t> li_pos;  // 0-based start of "create"
    for (const Word& w : window_words) {
        // The byte after the word must lie inside the window too, as the blank of "create "
        // always did; a word cut by the window's end is not taken.
        if (!is(ls_tmp, w, "create") || w.pos + w.len == ls_tmp.size()) continue;
        li_pos = w.pos;
        break;
    }
    if (!li_pos) return false;

    as_create = ls_source.substr(*li_pos);
    const Text create_lower = text::lower_ascii(as_create);
    const std::vector<Word> create_words = code_words(create_lower);

    std::optional<std::size_t> li_pos_begin;
    for (const Word& w : create_words) {
        if (is(create_lower, w, "begin")) {
            li_pos_begin = w.pos;
            break;
        }
    }
    if (!li_pos_begin) return false;

    // The header: everything before that "begin", and the words in it.
    const std::string_view header_lower = std::string_view(create_lower).substr(0, *li_pos_begin);
    std::vector<Word> header_words;
    for (const Word& w : create_words) {
        if (w.pos >= *li_pos_begin) break;
        header_words.push_back(w);
    }
    std::optional<std::size_t> li_pos_as, li_pos_for;  // starts of the last "as" and "for"
    for (const Word& w : header_words) {
        if (is(header_lower, w, "as")) li_pos_as = w.pos;
        if (is(header_lower, w, "for")) li_pos_for = w.pos;
    }
    if (!li_pos_as) return false;

    std::size_t insert_at = li_pos_for.value_or(*li_pos_as);
    if (is_trigger(header_lower, header_words))
        insert_at = trigger_insertion(header_lower, header_words).value_or(insert_at);
    as_create.insert(insert_at, kEncryptionClause);

    // The drop part ends at the first line before CREATE that holds "go" alone.
    for (const Word& w : window_words) {
        if (w.pos >= *li_pos) break;
        std::size_t line_start = 0;
        if (!is(ls_tmp, w, "go") || !alone_on_line(ls_tmp, w, line_start)) continue;
        auto drop_end = break_before(ls_tmp, line_start);
        if (!drop_end || *drop_end == 0) return false;
        as_drop = ls_source.substr(0, *drop_end);
        return true;
    }
    return false;
}

}  // namespace schemalift
