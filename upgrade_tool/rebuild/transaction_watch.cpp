#include "transaction_watch.h"

#include <string>

#include "rebuild.h"

namespace schemalift {

namespace {

// A RAISERROR message text holds no format: every % doubled.
Text without_format(std::string_view text) {
    Text out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

std::vector<UndoneProgram> TransactionWatch::after_batch(const Text& file, int batch, const Text& text,
                                                         bool succeeded) {
    std::vector<UndoneProgram> undone;
    if (session_.auto_commit()) return undone;  // every statement is its own transaction
    Target count;
    session_.name_request({file + '#' + std::to_string(batch), "@@trancount"});
    session_.execute_statement(Text(kTransactionCountQuery), {&count});
    const bool open = session_.sql_code() == 0 && count && *count != "0";
    if (session_.sql_code() == 0 && !open) {
        // The transaction is gone: each program it held is asked for by name, and one that is
        // not there fails its request, which the ledger records as the program's loss.
        for (UndoneProgram& program : created_) {
            const Text reason = program.file + gbk(u8" 第 ") + std::to_string(program.batch) +
                                gbk(u8" 个批处理创建的 ") + program.name + gbk(u8" 已随事务撤销（事务在 ") +
                                file + gbk(u8" 第 ") + std::to_string(batch) + gbk(u8" 个批处理后结束）");
            session_.name_request(
                {program.file + '#' + std::to_string(program.batch), "undone " + program.name});
            session_.execute_immediate("IF OBJECT_ID(" + quote_string(program.name) + ") IS NULL RAISERROR(" +
                                       quote_string(without_format(reason)) + ", 16, 1)");
            // RAISERROR with a message text is 50000; any other failure says nothing of the program.
            if (session_.sql_code() != 0 && session_.sql_db_code() == 50000) {
                program.reason = session_.sql_err_text();
                undone.push_back(std::move(program));
            }
        }
        created_.clear();
    }
    // A program this batch created lives in the transaction open now, or in none (the batch
    // ended it after its CREATE: a CREATE is the first statement of its batch).
    if (succeeded && open)
        if (Text name = created_name(text); !name.empty()) created_.push_back({file, batch, std::move(name)});
    return undone;
}

}  // namespace schemalift
