// Test main: points the system host's registry at a directory of this process before any
// thread starts, so the tests can write the suite's registry values without setenv races.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "rebuild-registry-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return 2;
    fs::create_directories(fs::path(dir) / "qzposv9");
    setenv("XDG_CONFIG_DIRS", dir.c_str(), 1);

    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
