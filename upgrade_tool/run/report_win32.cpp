// The reports directory on Windows: report.h says where it is.
#include "report.h"

#include "host/win32.h"
#include <shlobj.h>

namespace schemalift {

std::optional<std::filesystem::path> report_directory() {
    // The folder as the system names it, in UTF-16: no code page between it and the path.
    PWSTR data = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data) != S_OK) return std::nullopt;
    std::filesystem::path dir = std::filesystem::path(data) / L"schemalift_v10" / L"reports";
    CoTaskMemFree(data);
    return dir;
}

}  // namespace schemalift
