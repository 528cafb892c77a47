#include "json.h"

#include <cmath>
#include <cstdio>

namespace schemalift::json {

void append_string(std::string& out, std::string_view utf8) {
    out += '"';
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

Value from_gbk(const Text& gbk) { return Value(text::to_utf8(gbk)); }

Value from_gbk(const std::optional<Text>& gbk) { return gbk ? from_gbk(*gbk) : Value(); }

std::string Value::dump() const {
    std::string out;
    write(out);
    return out;
}

void Value::write(std::string& out) const {
    struct Writer {
        std::string& out;
        void number(const char* format, int places, double d) const {
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            char buf[64];
            std::snprintf(buf, sizeof buf, format, places, d);
            out += buf;
        }
        void elements(const Array& a, bool lines) const {
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ',';
                if (lines) out += '\n';
                a[i].write(out);
            }
            out += ']';
        }
        void operator()(std::monostate) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(double d) const { number("%.*g", 6, d); }
        void operator()(Decimal d) const { number("%.*f", d.places, d.value); }
        void operator()(const std::string& s) const { append_string(out, s); }
        void operator()(const std::shared_ptr<Array>& a) const { elements(*a, false); }
        void operator()(const std::shared_ptr<Lines>& l) const { elements(l->items, true); }
        void operator()(const std::shared_ptr<Object>& o) const {
            out += '{';
            for (std::size_t i = 0; i < o->size(); ++i) {
                if (i) out += ',';
                append_string(out, (*o)[i].first);
                out += ':';
                (*o)[i].second.write(out);
            }
            out += '}';
        }
    };
    std::visit(Writer{out}, v_);
}

}  // namespace schemalift::json
