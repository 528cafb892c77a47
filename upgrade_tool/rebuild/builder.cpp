// The package builder (button get): packs the *.sql scripts of the source directory into
// db.dat in the run directory.
#include <string>
#include <string_view>

#include "host/replace_file.h"
#include "package.h"
#include "rebuild.h"

namespace schemalift {

namespace {

// Puts the complete package in place of db.dat, whole or not at all: a failure at any point
// leaves the old db.dat whole. The reason comes back for the message.
Status<Text> replace_package(const Text& package_path, std::string_view content) {
    auto replaced = replace_file(package_path, content);
    if (replaced) return {};
    const ReplaceFileError& e = replaced.error();
    if (e.step == ReplaceFileError::Step::WriteTemporary)
        return Status<Text>::failure(gbk(u8"无法写入临时文件 ") + package_path + ".tmp");
    return Status<Text>::failure(gbk(u8"无法以临时文件替换 ") + package_path + ": " + text::from_utf8(e.cause));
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

    if (auto replaced = replace_package(is_runpath + "db.dat", packed.package); !replaced) {
        host.message_box(gs_appname, with_reason(gbk(u8"升级包 db.dat 未能写入，原升级包未改动。"), replaced.error()));
    }
}

}  // namespace schemalift
