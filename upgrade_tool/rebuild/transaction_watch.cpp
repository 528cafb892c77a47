#include "transaction_watch.h"

#include <string>

namespace schemalift {

namespace {

bool is_name_byte(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '(' && c != ';';
}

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

// The program's name from its CREATE statement: the word after CREATE PROCEDURE, PROC,
// FUNCTION, TRIGGER or VIEW, without an owner and brackets.
Text created_program_name(const Text& create) {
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
        if (kind != "procedure" && kind != "proc" && kind != "function" && kind != "trigger" && kind != "view")
            continue;
        Text name(next_word(i));
        if (auto dot = name.rfind('.'); dot != Text::npos) name.erase(0, dot + 1);
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        return name;
    }
    return {};
}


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
            const Text reason = program.file + gbk(u8" 第 ") + std::to_string(program.batch) + gbk(u8" 个批处理创建的 ") +
                                program.name + gbk(u8" 已随事务撤销（事务在 ") + file + gbk(u8" 第 ") +
                                std::to_string(batch) + gbk(u8" 个批处理后结束）");
            session_.name_request({program.file + '#' + std::to_string(program.batch), "undone " + program.name});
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
        if (Text name = created_program_name(text); !name.empty()) created_.push_back({file, batch, std::move(name)});
    return undone;
}

}  // namespace schemalift
