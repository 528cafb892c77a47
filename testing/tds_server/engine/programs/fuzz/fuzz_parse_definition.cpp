// libFuzzer target: any batch text gives a definition or an error, never a crash or a hang,
// and an error always names a line inside the batch.
#include "programs.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view batch(reinterpret_cast<const char*>(data), size);
    const auto result = tsql::programs::parse_definition(batch);
    if (const auto* error = std::get_if<tsql::programs::Error>(&result)) {
        std::size_t lines = 1;
        for (char c : batch) lines += c == '\n';
        if (error->line < 1 || static_cast<std::size_t>(error->line) > lines) __builtin_trap();
        (void)tsql::programs::message_text(*error);
    }
    return 0;
}
