// The package builder (button get): packs the *.sql scripts of the source directory into
// db.dat in the run directory.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "package.h"
#include "rebuild.h"

namespace schemalift {

namespace {

// A tool path (GBK) as the file system names it, the way the host's file services do.
std::optional<std::filesystem::path> fs_path(const Text& path) {
#ifdef _WIN32
    auto wide = text::to_utf16_exact(path);
    if (!wide) return std::nullopt;
    return std::filesystem::path(*wide);
#else
    auto native = SystemHost::native_path(path);
    if (!native) return std::nullopt;
    return std::filesystem::path(*native);
#endif
}

// Writes content to path (replacing it), with other programs kept from writing while it is
// open. The pieces (no larger than a stream read returns) keep every count that file_write
// reports exact, whatever the package's size; they do not change the content. False on any
// failure; opened tells whether the file was opened (and so may have been created).
bool write_whole_file(Host& host, const Text& path, std::string_view content, bool& opened) {
    const int handle = host.file_open(path, FileMode::Stream, FileAccess::Write, FileLock::Write,
                                      WriteMode::Replace);
    opened = handle >= 0;
    if (!opened) return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < content.size();) {
        const Text piece(content.substr(at, kStreamPiece));
        const int n = host.file_write(handle, piece);
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    return host.file_close(handle) == 1 && ok;
}

// Puts complete content in place of package_path (db.dat or its digest file). It is written
// beside it first and renamed over it, so a failure at any point leaves the old file whole.
bool replace_package(Host& host, const Text& package_path, std::string_view content, Text& reason) {
    const Text temp_path = package_path + ".tmp";
    const auto from = fs_path(temp_path);
    const auto to = fs_path(package_path);
    std::error_code ec;
    bool opened = false;
    if (!from || !to || !write_whole_file(host, temp_path, content, opened)) {
        reason = gbk(u8"无法写入临时文件 ") + temp_path;
    } else {
        std::filesystem::rename(*from, *to, ec);
        if (!ec) return true;
        reason = gbk(u8"无法以临时文件替换 ") + package_path + ": " + text::from_utf8(ec.message());
    }
    if (opened) std::filesystem::remove(*from, ec);
    return false;
}

}  // namespace

void cb_get_clicked(Host& host, ListBox& lb_1, const Text& is_runpath, const Text& source_dir,
                    const Text& gs_appname) {
    BusyPointer busy(host);

    // A missing directory lists nothing, and the package is then just the terminator.
    lb_1.dir_list(source_dir + "*.sql", kListOrdinaryFiles);
    const package::Packed packed = package::pack_files(host, source_dir, lb_1.items());

    if (!packed.refusals.empty()) {
        Text msg = gbk(u8"以下脚本不能打入升级包，db.dat 未改动：");
        for (const package::Refusal& r : packed.refusals) {
            msg += "\r\n";
            msg += package::describe(r);
        }
        host.message_box(gs_appname, msg);
        return;
    }

    Text reason;
    const Text package_path = is_runpath + "db.dat";
    if (!replace_package(host, package_path, packed.package, reason)) {
        host.message_box(gs_appname, with_reason(gbk(u8"升级包 db.dat 未能写入，原升级包未改动。"), reason));
        return;
    }
    // The digest goes beside the package, so that the applier can tell a damaged copy. Should
    // it not be written, the old digest goes too: the new package then reads as not verified
    // instead of as damaged.
    const Text digest_path = package_path + Text(package::kDigestSuffix);
    const std::string line = package::digest_line(packed.package, "db.dat");
    if (line.empty() || !replace_package(host, digest_path, line, reason)) {
        if (auto stale = fs_path(digest_path)) {
            std::error_code ec;
            std::filesystem::remove(*stale, ec);
        }
        host.message_box(gs_appname, with_reason(gbk(u8"升级包 db.dat 已写入，但其校验文件 db.dat.sha256 未能写入。"),
                                                 line.empty() ? gbk(u8"无法计算 SHA-256") : reason));
    }
}

}  // namespace schemalift
