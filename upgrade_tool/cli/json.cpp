#include "json.h"

#include "report.h"

#include <cmath>
#include <cstdio>

namespace schemalift::json {

namespace {

void write_string(std::string& out, const std::string& s) { append_json_string(out, s); }

}  // namespace

std::string Value::dump() const {
    std::string out;
    write(out);
    return out;
}

void Value::write(std::string& out) const {
    struct Writer {
        std::string& out;
        void operator()(std::monostate) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(double d) const {
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6g", d);
            out += buf;
        }
        void operator()(const std::string& s) const { write_string(out, s); }
        void operator()(const std::shared_ptr<Array>& a) const {
            out += '[';
            for (std::size_t i = 0; i < a->size(); ++i) {
                if (i) out += ',';
                (*a)[i].write(out);
            }
            out += ']';
        }
        void operator()(const std::shared_ptr<Object>& o) const {
            out += '{';
            for (std::size_t i = 0; i < o->size(); ++i) {
                if (i) out += ',';
                write_string(out, (*o)[i].first);
                out += ':';
                (*o)[i].second.write(out);
            }
            out += '}';
        }
    };
    std::visit(Writer{out}, v_);
}

}  // namespace schemalift::json
