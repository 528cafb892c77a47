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
    // Taking the clause out again at one of its places gives the script from CREATE on.
    bool found = false;
    for (std::size_t at = create.find(kEncryptionClause); !found && at != Text::npos;
         at = create.find(kEncryptionClause, at + 1)) {
        Text without = create;
        without.erase(at, kEncryptionClause.size());
        found = trimmed.ends_with(without) && trimmed.size() - without.size() < 1000;
    }
    if (!found) std::abort();
    return 0;
}
