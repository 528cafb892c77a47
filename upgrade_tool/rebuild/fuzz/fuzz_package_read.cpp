// libFuzzer target: the db.dat reader on arbitrary bytes. A package it accepts is written
// back byte for byte; a damaged one yields no record.
#include <cstdint>
#include <cstdlib>

#include "package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace package = schemalift::package;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const package::ReadResult r = package::read(in);
    if (r.damage) {
        if (!r.records.empty() || r.damage->offset > size) std::abort();
    } else if (package::write(r.records) != in) {
        std::abort();
    }
    return 0;
}
