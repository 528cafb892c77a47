// The rebuild from the suite's script directory: every batch of every *.sql file of PATH/32k/
// is sent to the server unchanged, with one result line per file started, batch failed and file
// finished (the window's lb_2), and each failure kept with its reason. After each batch the
// transaction is watched (transaction_watch.h): programs its end undid are failures too.
#include <optional>
#include <string>
#include <vector>

#include "package.h"
#include "rebuild.h"
#include "transaction_watch.h"

namespace schemalift {

namespace {

// A batch separator is a line of exactly the two letters "GO", in any case.
bool is_separator(const Text& line) {
    return line.size() == 2 && (line[0] == 'G' || line[0] == 'g') && (line[1] == 'O' || line[1] == 'o');
}

// Text after a file's last separator is run as its last batch unless it holds only blanks and
// line breaks.
bool holds_statement(const Text& batch) { return batch.find_first_not_of(" \r\n") != Text::npos; }

class Rebuild {
public:
    Rebuild(Session& session, LineSink& sink, RebuildOutcome& outcome)
        : session_(session), sink_(sink), outcome_(outcome) {}

    // Runs one file's batches. A file that cannot be opened, and a line that is not valid GBK
    // (its batch is not sent: the driver would put '?' in place of the bytes), count as failed
    // batches with their reason.
    void run_file(Host& host, const Text& dir, const Text& ls_file) {
        sink_.line(ls_file);
        outcome_.files.push_back(ls_file);
        // Read under a lock that keeps writers out but lets other readers in: the command line
        // rebuilds several stores at once from the same script directory.
        batch_ = 0;
        const int handle = host.file_open(dir + ls_file, FileMode::Line, FileAccess::Read, FileLock::Write,
                                          WriteMode::Replace);
        if (handle < 0) {
            fail(ls_file, kFileError, cannot_open(host.file_error()));
        } else if (!set_tool_session_options(session_, ls_file)) {
            // The file's programs would be created under whatever the last script left set.
            fail(ls_file, session_.sql_code(), session_.sql_err_text());
            host.file_close(handle);
        } else {
            run_lines(host, handle, ls_file);
            host.file_close(handle);
        }
        sink_.line(ls_file + gbk(u8"完成"));
    }

    // A listed file whose name has no GBK spelling: the tool cannot open it.
    void unspellable(const Text& shown) {
        sink_.line(shown);
        batch_ = 0;
        fail(shown, kFileError, cannot_open(gbk(u8"文件名没有 GBK 写法")));
        sink_.line(shown + gbk(u8"完成"));
    }

    // Commits the rebuild, so that what the closing box reports as rebuilt stays when the
    // connection is lost or the tool ends before its next commit. False when it could not.
    bool commit(const Text& title) {
        session_.name_request({title, "commit"});
        session_.commit();
        if (session_.sql_code() == 0) {
            watch_.committed();
            return true;
        }
        ++failures_;
        outcome_.commit_error = session_.sql_err_text();
        sink_.line(title + gbk(u8"失败:") + std::to_string(session_.sql_code()) + session_.sql_err_text());
        return false;
    }

    int failures() const { return failures_; }

private:
    void run_lines(Host& host, int handle, const Text& ls_file) {
        Text ls_sql;
        Text line;
        int line_no = 0;
        std::optional<Text> bad_bytes;  // why the current batch is not sent
        int n = 0;
        while ((n = host.file_read(handle, line)) >= 0) {
            ++line_no;
            if (is_separator(line)) {
                run_batch(ls_sql, ls_file, bad_bytes);
                ls_sql.clear();
                bad_bytes.reset();
            } else {
                if (!bad_bytes) {
                    if (auto at = text::first_invalid_gbk(line))
                        bad_bytes = gbk(u8"第 ") + std::to_string(line_no) + gbk(u8" 行第 ") +
                                    std::to_string(*at + 1) +
                                    gbk(u8" 字节不是有效的 GBK 字符，该批处理未执行");
                }
                ls_sql += '\n';
                ls_sql += line;
            }
        }
        if (n == kFileError) {
            // The rest of the file is unknown: the text read since the last separator is not run.
            batch_ = 0;
            fail(ls_file, kFileError, gbk(u8"读取脚本文件出错"));
        } else if (holds_statement(ls_sql)) {
            run_batch(ls_sql, ls_file, bad_bytes);
        }
    }

    void run_batch(const Text& ls_sql, const Text& ls_file, const std::optional<Text>& bad_bytes) {
        ++batch_;
        if (bad_bytes) {
            fail(ls_file, kFileError, *bad_bytes);
            return;
        }
        session_.name_request({ls_file + '#' + std::to_string(batch_), "batch"});
        session_.execute_immediate(ls_sql);
        const bool ok = session_.sql_code() == 0;
        if (!ok) fail(ls_file, session_.sql_code(), session_.sql_err_text());
        // A program that the end of the transaction undid is a failed batch of its own file,
        // named with the batch after which the transaction was gone.
        for (UndoneProgram& program : watch_.after_batch(ls_file, batch_, ls_sql, ok)) {
            ++failures_;
            sink_.line(program.file + gbk(u8"失败:-1") + program.reason);
            outcome_.failed.push_back({program.file, program.batch, -1, program.reason});
            outcome_.undone.push_back(std::move(program));
        }
    }

    static Text cannot_open(const Text& why) {
        return gbk(u8"无法打开脚本文件") + (why.empty() ? Text{} : gbk(u8"：") + why);
    }

    // Batch batch_ of ls_file failed (0: the file as a whole).
    void fail(const Text& ls_file, int code, const Text& err) {
        ++failures_;
        outcome_.failed.push_back({ls_file, batch_, code, err});
        sink_.line(ls_file + gbk(u8"失败:") + std::to_string(code) + err);
    }

    Session& session_;
    LineSink& sink_;
    RebuildOutcome& outcome_;
    TransactionWatch watch_{session_};
    int failures_ = 0;
    int batch_ = 0;  // the number of the file's batch being run, from 1
};

}  // namespace

namespace {

// PATH + "32k" + separator; empty when the registry value PATH is empty.
Text script_directory(Host& host) {
    Text dir;
    host.registry_get(kSuiteRegistryKey, "PATH", dir);
    if (text::trim_blanks(dir).empty()) return {};
    dir += kPathSeparator;
    dir += "32k";
    dir += kPathSeparator;
    return dir;
}

}  // namespace

std::optional<std::vector<Text>> script_directory_programs(Host& host) {
    const Text dir = script_directory(host);
    if (dir.empty()) return std::nullopt;
    const Result<std::vector<Text>> listed = sorted_file_list(host, dir + "*.sql");
    if (!listed || !host.unspellable_names().empty()) return std::nullopt;
    std::vector<Text> names;
    for (const Text& file : *listed) {
        Text content;
        if (!package::read_file(host, dir + file, content)) return std::nullopt;
        Text batch;
        for (std::size_t at = 0;;) {
            const std::size_t end = content.find('\n', at);
            Text line = content.substr(at, end == Text::npos ? Text::npos : end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const bool separator = is_separator(line), last = end == Text::npos;
            if (!separator) batch += line + '\n';
            if (separator || last) {
                if (Text name = created_name(batch); !name.empty()) names.push_back(std::move(name));
                batch.clear();
            }
            if (last) break;
            at = end + 1;
        }
    }
    return names;
}

RebuildOutcome wf_exec_sql(Host& host, Session& session, LineSink& sink) {
    const Text title = gbk(u8"提示");
    RebuildOutcome outcome;

    Text ls_sql_dir = script_directory(host);
    if (ls_sql_dir.empty()) {
        // Without the value the listing would look at the root of the drive.
        sink.listing({});
        sink.notice({title, gbk(u8"存储过程重建未执行：未配置脚本目录（注册表值 PATH 为空）。")});
        return outcome;
    }
    outcome.directory = ls_sql_dir;

    const Result<std::vector<Text>> listed = sorted_file_list(host, ls_sql_dir + "*.sql");
    const std::vector<Text> files = listed.value_or({});
    sink.listing(files);
    if (!listed) {
        outcome.result = RebuildOutcome::Result::Unreadable;
        sink.notice({title, gbk(u8"存储过程重建未执行：无法读取脚本目录 ") + ls_sql_dir + gbk(u8"。")});
        return outcome;
    }
    const std::vector<Text> unspellable = host.unspellable_names();

    Rebuild rebuild(session, sink, outcome);
    for (const Text& shown : unspellable) rebuild.unspellable(shown);
    for (const Text& file : files) rebuild.run_file(host, ls_sql_dir, file);
    if (!rebuild.commit(gbk(u8"存储过程重建提交"))) {
        outcome.result = RebuildOutcome::Result::Uncommitted;
        sink.notice({title, with_reason(gbk(u8"存储过程重建未能提交，重建的存储过程没有保存。"),
                                        session.sql_err_text())});
        return outcome;
    }
    outcome.result = RebuildOutcome::Result::Committed;

    if (rebuild.failures() == 0) {
        sink.notice({title, gbk(u8"存储过程重建成功")});
    } else {
        sink.notice({title, gbk(u8"存储过程重建完成，其中 ") + std::to_string(rebuild.failures()) +
                                gbk(u8" 个批处理失败，详见列表。")});
    }
    return outcome;
}

}  // namespace schemalift
