// The package applier (button put): installs the stored programs of db.dat, each created
// encrypted, on the connected database.
#include <string>
#include <utility>

#include "package.h"
#include "rebuild.h"
#include "script_rewrite.h"

namespace schemalift {

namespace {

// Reads and checks the whole package. On damage (or when the file cannot be read) the one
// notice is given, the outcome says why and nothing comes back.
std::optional<std::vector<package::Record>> load_package(Host& host, const Text& path, const Text& gs_appname,
                                                         LineSink& sink, PackageOutcome& outcome) {
    Text content;
    Text reason;
    package::DigestCheck digest{package::DigestCheck::Outcome::Absent, {}};
    if (!package::read_file(host, path, content)) {
        reason = gbk(u8"无法读取文件，位于第 ") + std::to_string(content.size()) + gbk(u8" 字节");
        if (Text why = host.file_error(); !why.empty()) reason = gbk(u8"无法读取文件：") + why;
    } else if (digest = package::check_digest(host, path, content);
               digest.outcome == package::DigestCheck::Outcome::Mismatch) {
        reason = digest.detail;
    } else {
        package::ReadResult result = package::read(content);
        if (!result.damage) {
            outcome.verified = digest.outcome != package::DigestCheck::Outcome::Absent;
            if (!outcome.verified) sink.line(gbk(u8"db.dat 未经校验：旁边没有校验文件 db.dat.sha256"));
            return std::move(result.records);
        }
        reason = package::describe(*result.damage);
    }
    outcome.result = PackageOutcome::Result::Damaged;
    outcome.reason = reason;
    sink.notice({gs_appname, with_reason(gbk(u8"升级包 db.dat 已损坏，升级操作被中断。"), reason)});
    return std::nullopt;
}

// The records of the package meant for the session's interface: "ANY5" in the name for ODBC,
// "MS" for the Microsoft SQL Server interface; the test is case-sensitive, anywhere in the name.
// Records are meant for one database interface: "ANY5" in the name for ODBC, "MS" for the
// Microsoft SQL Server interface; the test is case-sensitive, anywhere in the name.
std::string_view interface_tag(const Session& session) {
    return text::upper_ascii(session.settings.dbms) == "ODBC" ? kOdbcInterfaceTag : kMssInterfaceTag;
}

bool is_name_byte(char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '(' && c != ';'; }

}  // namespace

Text created_name(const Text& create) {
    const Text lowered = text::lower_ascii(create);
    auto next_word = [&](std::size_t& i) {
        while (i < create.size() && !is_name_byte(create[i])) ++i;
        const std::size_t begin = i;
        while (i < create.size() && is_name_byte(create[i])) ++i;
        return std::string_view(create).substr(begin, i - begin);
    };
    for (std::size_t at = lowered.find("create"); at != Text::npos; at = lowered.find("create", at + 1)) {
        if (at > 0 && is_name_byte(lowered[at - 1])) continue;
        std::size_t i = at + 6;
        if (i < lowered.size() && is_name_byte(lowered[i])) continue;
        const Text kind = text::lower_ascii(next_word(i));
        if (kind != "procedure" && kind != "proc" && kind != "function" && kind != "trigger" &&
            kind != "view")
            continue;
        Text name(next_word(i));
        if (auto dot = name.rfind('.'); dot != Text::npos) name.erase(0, dot + 1);
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        return name;
    }
    return {};
}

std::vector<Text> package_programs(Host& host, const Session& session, const Text& is_runpath) {
    std::vector<Text> names;
    Text content;
    if (!host.file_exists(is_runpath + "db.dat") || !package::read_file(host, is_runpath + "db.dat", content))
        return names;
    package::ReadResult result = package::read(content);
    const std::string_view tag = interface_tag(session);
    for (package::Record& record : result.records) {
        if (record.name.find(tag) == Text::npos) continue;
        Text ls_drop;
        if (!wf_get_sql_go(record.script, ls_drop)) continue;
        if (Text name = created_name(record.script); !name.empty()) names.push_back(std::move(name));
    }
    return names;
}

PackageOutcome cb_put_clicked(Host& host, Session& session, const Text& is_runpath, const Text& gs_appname,
                              LineSink& sink) {
    BusyPointer busy(host);
    PackageOutcome outcome;

    const Text path = is_runpath + "db.dat";
    if (!host.file_exists(path)) {
        sink.notice({gs_appname, gbk(u8"数据库升级程序不全，升级操作被中断。")});
        return outcome;
    }

    // The package text is released once it is cut into records, so the run holds it once.
    const std::optional<std::vector<package::Record>> records =
        load_package(host, path, gs_appname, sink, outcome);
    if (!records) return outcome;

    const std::string_view tag = interface_tag(session);

    Text ls_drop;  // keeps the last good drop text; the syntax boxes show it as it stands
    for (const package::Record& record : *records) {
        const Text& ls_file = record.name;
        if (ls_file.find(tag) == Text::npos) continue;

        Text ls_create = record.script;
        if (!wf_get_sql_go(ls_create, ls_drop)) {
            outcome.skipped.push_back(ls_file);
            sink.notice({gs_appname, ls_file + gbk(u8" 语法错误！")});
            sink.notice({"ls_drop", ls_drop});
            sink.notice({"ls_create", ls_create});
            continue;
        }

        if (set_tool_session_options(session, ls_file)) {
            session.name_request({ls_file, "drop", expected::kProgramMissing});
            session.execute_immediate(ls_drop);  // a program that does not exist yet cannot be dropped
            session.name_request({ls_file, "create"});
            session.execute_immediate(ls_create);
        }
        if (session.sql_code() != 0) {
            const Text err = session.sql_err_text();
            outcome.result = PackageOutcome::Result::Stopped;
            outcome.stopped_by = ls_file;
            outcome.reason = err;
            sink.notice({ls_file, err});
            sink.notice({gs_appname, with_reason(gbk(u8"更新") + gbk(u8"失败！"), err), true});
            return outcome;
        }
        ++outcome.installed;
    }
    outcome.result = PackageOutcome::Result::Applied;
    sink.notice({gs_appname, gbk(u8"更新成功！")});
    return outcome;
}

}  // namespace schemalift
