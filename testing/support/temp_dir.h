// A temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#ifdef _WIN32
#include <process.h>
#endif

namespace testing_support {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // A new directory of the temporary directory, named after the process and a count.
        static unsigned count = 0;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("schemalift-" + std::to_string(_getpid()) + "-" + std::to_string(++count));
            std::error_code ec;
            if (std::filesystem::create_directory(path_, ec)) break;
            if (ec) std::abort();
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "schemalift-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken the owner's rights away to make the directory unreadable.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The directory as tool text with a trailing separator (ASCII paths only).
#ifdef _WIN32
    std::string dir() const { return path_.string() + "\\"; }
#else
    std::string dir() const { return path_.string() + "/"; }
#endif

    // Writes bytes to a file below the directory (UTF-8 name) and returns its path.
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
};

}  // namespace testing_support
