// schemalift.exe: the upgrade of the suite database from the command line (see cli.h).
#include <string>
#include <vector>

#include "cli.h"
#include "host/console.h"
#include "host/text.h"

// The arguments arrive in UTF-16; the command line takes them as UTF-8 through the tool's GBK
// text, so an argument that code page 936 cannot spell is a wrong command line.
int wmain(int argc, wchar_t** argv) {
    const schemalift::console::ConsoleOutput console_output;  // UTF-8 output shown right on a console
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::u16string wide(reinterpret_cast<const char16_t*>(argv[i]));
        auto gbk = schemalift::text::from_utf16_exact(wide);
        if (!gbk) return schemalift::cli::kExitUsage;
        args.push_back(schemalift::text::to_utf8(*gbk));
    }
    return schemalift::cli::main(args);
}
