// libFuzzer target: the db.dat reader on arbitrary bytes. A package it accepts is written back
// to exactly the same bytes (every record head is checked) and reads back to the same records;
// a damaged one yields no record.
#include <cstdint>
#include <cstdlib>

#include "package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace package = schemalift::package;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const package::ReadResult r = package::read(in);
    if (r.damage) {
        if (!r.records.empty() || r.damage->offset > size) std::abort();
        return 0;
    }
    const std::string again = package::write(r.records);
    if (again != in) std::abort();
    const package::ReadResult back = package::read(again);
    if (back.damage || back.records.size() != r.records.size()) std::abort();
    for (std::size_t i = 0; i < r.records.size(); ++i)
        if (back.records[i].name != r.records[i].name || back.records[i].script != r.records[i].script)
            std::abort();
    return 0;
}
