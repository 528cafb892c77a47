// The package builder (button get): packs the *.sql scripts of the source directory into
// db.dat in the run directory.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>

#include "host/replace_file.h"
#include "package.h"
#include "rebuild.h"

namespace schemalift {

namespace {

// A tool path (GBK) as the file system names it, the way the host's file services do.
std::optional<std::filesystem::path> fs_path(const Text& path) {
    auto native = SystemHost::native_path(path);
    if (!native) return std::nullopt;
    return text::path_from_utf8(*native);
}

// Puts complete content in place of package_path (db.dat or its digest file), whole or not at
// all: a failure at any point leaves the old file whole. The reason comes back for the message.
Status<Text> replace_package(const Text& package_path, std::string_view content) {
    auto replaced = replace_file(package_path, content);
    if (replaced) return {};
    const ReplaceFileError& e = replaced.error();
    if (e.step == ReplaceFileError::Step::WriteTemporary)
        return Status<Text>::failure(gbk(u8"无法写入临时文件 ") + package_path + ".tmp");
    return Status<Text>::failure(gbk(u8"无法以临时文件替换 ") + package_path + ": " +
                                 text::from_utf8(e.cause));
}

}  // namespace

void cb_get_clicked(Host& host, LineSink& sink, const Text& is_runpath, const Text& source_dir,
                    const Text& gs_appname) {
    BusyPointer busy(host);

    // A missing directory lists nothing, and the package is then just the terminator.
    const std::vector<Text> files = sorted_file_list(host, source_dir + "*.sql").value_or({});
    sink.listing(files);
    const package::Packed packed = package::pack_files(host, source_dir, files);

    if (!packed.refusals.empty()) {
        Text msg = gbk(u8"以下脚本不能打入升级包，db.dat 未改动：");
        for (const package::Refusal& r : packed.refusals) {
            msg += "\r\n";
            msg += package::describe(r);
        }
        sink.notice({gs_appname, msg});
        return;
    }

    const Text package_path = is_runpath + "db.dat";
    if (auto replaced = replace_package(package_path, packed.package); !replaced) {
        sink.notice(
            {gs_appname, with_reason(gbk(u8"升级包 db.dat 未能写入，原升级包未改动。"), replaced.error())});
        return;
    }
    // The digest goes beside the package, so that the applier can tell a damaged copy. Should
    // it not be written, the old digest goes too: the new package then reads as not verified
    // instead of as damaged.
    const Text digest_path = package_path + Text(package::kDigestSuffix);
    const std::string line = package::digest_line(packed.package, "db.dat");
    Status<Text> digest_written =
        line.empty() ? Status<Text>::failure(gbk(u8"无法计算 SHA-256")) : replace_package(digest_path, line);
    if (!digest_written) {
        if (auto stale = fs_path(digest_path)) {
            std::error_code ec;
            std::filesystem::remove(*stale, ec);
        }
        sink.notice(
            {gs_appname, with_reason(gbk(u8"升级包 db.dat 已写入，但其校验文件 db.dat.sha256 未能写入。"),
                                     digest_written.error())});
    }
}

}  // namespace schemalift
