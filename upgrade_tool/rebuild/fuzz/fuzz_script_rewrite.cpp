// libFuzzer target: wf_get_sql_go on arbitrary scripts. On true the CREATE statement holds the
// clause, and drop text and CREATE statement both come from the trimmed script.
#include <cstdint>
#include <cstdlib>

#include "script_rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace schemalift;
    const std::string in(reinterpret_cast<const char*>(data), size);
    Text create = in;
    Text drop = "untouched";
    const bool ok = wf_get_sql_go(create, drop);
    const std::string_view trimmed = text::trim_blanks(in);
    if (!ok) {
        if (drop != "untouched") std::abort();
        return 0;
    }
    if (drop.empty() || !trimmed.starts_with(drop)) std::abort();
    const std::size_t clause = create.find(kEncryptionClause);
    if (clause == Text::npos) std::abort();
    Text without = create;
    without.erase(clause, kEncryptionClause.size());
    if (!trimmed.ends_with(without) || trimmed.size() - without.size() > 1000) std::abort();
    return 0;
}
