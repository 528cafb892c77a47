#include "support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rebuild_test {

Text appname() { return schemalift::gbk(u8"云杉管理软件V10"); }

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "rebuild-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void set_registry(const std::vector<std::pair<std::string, std::string>>& values) {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs == nullptr) throw std::runtime_error("XDG_CONFIG_DIRS is not set");
    std::string ini = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\n";
    for (const auto& [name, value] : values) ini += name + "=" + value + "\n";
    write_file(fs::path(dirs) / "qzposv9" / "registry.ini", ini);
}

}  // namespace rebuild_test
