#include "upgrade_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "request_trace.h"
#include "upgrade.h"

namespace engine_tests {

using testing_support::TestServer;
using testing_support::TestServerOptions;
using testing_support::trace_field;
using testing_support::trace_lines;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string data_file(const std::string& name) { return std::string(ENGINE_TESTS_DIR) + "/" + name; }

std::string join(const std::vector<Cell>& row) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += "|";
        out += row[i] ? *row[i] : "\\N";
    }
    return out;
}

TableSum table_sum(SqlReader& sql, const std::string& table, const std::vector<std::string>& columns) {
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "[" : " , [") + c + "]";
    TableSum out;
    for (const auto& r : sql.rows("select " + list + " from [" + table + "]")) {
        std::uint64_t h = 14695981039346656037ULL;
        for (unsigned char ch : join(r)) h = (h ^ ch) * 1099511628211ULL;
        out.sum += h;
        ++out.rows;
    }
    return out;
}

const std::vector<std::string> kSaleflowColumns = {"flow_no",    "flow_id",  "branch_no",  "item_no",
                                                   "sale_price", "sale_qty", "sale_money", "sell_way",
                                                   "oper_id",    "card_id",  "oper_date",  "memo"};
const std::vector<std::string> kItemInfoColumns = {"item_no", "item_subno", "item_name", "item_clsno",
                                                   "unit_no", "item_size",  "price",     "sale_price",
                                                   "num2",    "status"};

SuiteDatabase::SuiteDatabase(const std::vector<std::string>& variants,
                             std::vector<std::string> extra_server_args) {
    static int counter = 0;
    trace_path_ = ::testing::TempDir() + "/upgrade_trace_" + std::to_string(getpid()) + "_" +
                  std::to_string(++counter) + ".jsonl";
    std::remove(trace_path_.c_str());
    extra_server_args.push_back("--trace");
    extra_server_args.push_back(trace_path_);
    TestServerOptions options;
    std::string fixtures = testing_support::fixtures_dir();
    options.init_files.push_back(fixtures + "/suite_pre_v10.sql");
    for (const auto& v : variants)  // a variant of the tree, or a generated one by its full path
        options.init_files.push_back(!v.empty() && v[0] == '/' ? v : fixtures + "/variants/" + v);
    options.extra_args = std::move(extra_server_args);
    server_ = std::make_unique<TestServer>(options);
    if (!server_->ok()) {
        problem_ = "test server: " + server_->error();
        return;
    }
    std::string password = read_file(fixtures + "/qzposv9.password");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();

    reader_ = std::make_unique<SqlReader>(server_->odbc_connection_string("qzposv9", password, "qzpos"));
    if (!reader_->ok()) {
        problem_ = "reader: " + reader_->error();
        return;
    }
    session_.settings.dbms = schemalift::Text(schemalift::kMssDbms);
    session_.settings.server_name = server_->server_name();
    session_.settings.database = "qzpos";
    session_.settings.log_id = "qzposv9";
    session_.settings.log_pass = password;
    session_.connect();
    if (session_.sql_code() != 0) {
        problem_ = "session: " + session_.sql_err_text();
        return;
    }
    // The tool's connection is the last one that logged in.
    for (const auto& line : trace_lines(trace_path_))
        if (trace_field(line, "kind") == "login")
            session_conn_ = std::atol(trace_field(line, "conn")->c_str());
}

SuiteDatabase::~SuiteDatabase() {
    session_.disconnect();
    server_.reset();
    std::remove(trace_path_.c_str());
}

std::vector<SuiteDatabase::Request> SuiteDatabase::session_requests() const {
    std::vector<Request> out;
    for (const auto& line : trace_lines(trace_path_)) {
        if (std::atol(trace_field(line, "conn").value_or("").c_str()) != session_conn_) continue;
        std::string kind = trace_field(line, "kind").value_or("");
        if (kind == "batch") {
            std::string text = trace_field(line, "text").value_or("");
            bool commit = text.size() < 80 && schemalift::text::contains_ignore_case(text, "COMMIT");
            out.push_back({commit ? 'c' : 'b', text});
        } else if (kind == "tm") {
            out.push_back({trace_field(line, "request") == "commit" ? 'c' : 't', {}});
        } else if (kind == "rpc") {
            out.push_back({'r', trace_field(line, "proc").value_or("")});
        }
    }
    return out;
}

std::vector<RecordingSession::Call> SuiteDatabase::upgrade() {
    RecordingSession recording(session_);
    {
        schemalift::ListBoxSink boxes(host);
        schemalift::wf_dbupgrade_2007(recording, boxes);
    }
    auto calls = std::move(recording.calls);
    if (!calls.empty()) calls.erase(calls.begin());  // the level select
    return calls;
}

// ------------------------------------------------------------------ catalogue

std::vector<std::string> expected_catalogue() {
    std::vector<std::string> out;
    std::istringstream in(read_file(data_file("expected_catalogue.txt")));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::string value(const Cell& c) { return c ? *c : ""; }

// The catalogue of the dbo tables, read in a few queries.
struct Catalogue {
    std::map<std::string, std::vector<std::string>> columns;            // table -> column lines
    std::map<std::pair<std::string, std::string>, std::string> column;  // (table, column) -> line
    std::set<std::string> tables;
    std::map<std::string, std::string> keys;                  // table -> K line
    std::map<std::string, std::vector<std::string>> indexes;  // table -> I lines
};

Catalogue read_catalogue(SqlReader& sql) {
    Catalogue cat;
    for (const auto& r : sql.rows("select TABLE_NAME from INFORMATION_SCHEMA.TABLES where "
                                  "TABLE_SCHEMA = 'dbo' and TABLE_TYPE = 'BASE TABLE'"))
        cat.tables.insert(value(r[0]));

    std::map<std::pair<std::string, std::string>, std::string> identity;
    for (const auto& r :
         sql.rows("select object_name ( object_id ) , name , convert ( varchar ( 20 ) , seed_value ) , "
                  "convert ( varchar ( 20 ) , increment_value ) from sys.identity_columns"))
        identity[{value(r[0]), value(r[1])}] = "identity(" + value(r[2]) + "," + value(r[3]) + ")";

    for (const auto& r :
         sql.rows("select TABLE_NAME , COLUMN_NAME , DATA_TYPE , CHARACTER_MAXIMUM_LENGTH , "
                  "NUMERIC_PRECISION , NUMERIC_SCALE , IS_NULLABLE , COLUMN_DEFAULT , DOMAIN_NAME , "
                  "COLLATION_NAME from INFORMATION_SCHEMA.COLUMNS where TABLE_SCHEMA = 'dbo' order by "
                  "TABLE_NAME , ORDINAL_POSITION")) {
        std::string table = value(r[0]), name = value(r[1]), type = value(r[2]);
        bool alias = r[8].has_value();
        if (alias) {
            type = *r[8];
        } else if (type == "char" || type == "varchar" || type == "nchar" || type == "nvarchar") {
            type += "(" + (value(r[3]) == "-1" ? std::string("max") : value(r[3])) + ")";
        } else if (type == "numeric" || type == "decimal") {
            type += "(" + value(r[4]) + "," + value(r[5]) + ")";
        }
        std::string line = name + "|" + type + "|" + (value(r[6]) == "YES" ? "NULL" : "NOT NULL") + "|" +
                           value(r[7]) + "|" + identity[{table, name}] + "|" + (alias ? "" : value(r[9]));
        cat.columns[table].push_back(line);
        cat.column[{table, name}] = line;
    }

    std::map<std::string, std::string> key_columns;  // constraint -> "a,b"
    for (const auto& r : sql.rows("select CONSTRAINT_NAME , COLUMN_NAME from "
                                  "INFORMATION_SCHEMA.KEY_COLUMN_USAGE where TABLE_SCHEMA = 'dbo' "
                                  "order by CONSTRAINT_NAME , ORDINAL_POSITION")) {
        auto& cols = key_columns[value(r[0])];
        cols += (cols.empty() ? "" : ",") + value(r[1]);
    }
    std::map<std::string, std::string> pk_kind;  // table -> CLUSTERED / NONCLUSTERED
    std::map<std::pair<std::string, std::string>, std::string> index_columns;
    for (const auto& r :
         sql.rows("select object_name ( ic.object_id ) , i.name , c.name from sys.index_columns ic , "
                  "sys.indexes i , sys.columns c where i.object_id = ic.object_id and i.index_id = "
                  "ic.index_id and c.object_id = ic.object_id and c.column_id = ic.column_id order by "
                  "object_name ( ic.object_id ) , i.name , ic.key_ordinal")) {
        auto& cols = index_columns[{value(r[0]), value(r[1])}];
        cols += (cols.empty() ? "" : ",") + value(r[2]);
    }
    for (const auto& r : sql.rows("select object_name ( object_id ) , name , type_desc , "
                                  "is_unique , is_primary_key from sys.indexes where type > 0 "
                                  "order by name")) {
        std::string table = value(r[0]);
        if (value(r[4]) == "1") {
            pk_kind[table] = value(r[2]);
            continue;
        }
        std::string unique = value(r[3]) == "1" ? " UNIQUE" : "";
        cat.indexes[table].push_back("I " + table + "|" + value(r[1]) + "|" + value(r[2]) + unique + "|" +
                                     index_columns[{table, value(r[1])}]);
    }
    for (const auto& r : sql.rows("select TABLE_NAME , CONSTRAINT_NAME from "
                                  "INFORMATION_SCHEMA.TABLE_CONSTRAINTS where TABLE_SCHEMA = 'dbo' "
                                  "and CONSTRAINT_TYPE = 'PRIMARY KEY'")) {
        std::string table = value(r[0]), name = value(r[1]);
        std::string shown = name.rfind("PK__", 0) == 0 ? "*" : name;
        cat.keys[table] = "K " + table + "|" + shown + "|" + pk_kind[table] + "|" + key_columns[name];
    }
    return cat;
}

}  // namespace

std::vector<std::string> actual_catalogue(SqlReader& sql, const std::vector<std::string>& expected) {
    Catalogue cat = read_catalogue(sql);
    std::vector<std::string> out;
    std::vector<std::string> tables;
    for (const auto& line : expected) {
        std::string tag = line.substr(0, 2);
        auto fields = split(line.substr(2), '|');
        if (tag == "T ") {
            const std::string& t = fields[0];
            tables.push_back(t);
            out.push_back(cat.tables.count(t) ? line : line + " (not in dbo)");
            for (const auto& c : cat.columns[t]) out.push_back("C " + c);
        } else if (tag == "A " || tag == "M ") {
            auto it = cat.column.find({fields[0], fields[1]});
            out.push_back(tag + fields[0] + "|" +
                          (it == cat.column.end() ? fields[1] + " (missing)" : it->second));
        }
    }
    // Keys and indexes of every table the upgrade creates, in the order of the expectation.
    for (const auto& t : tables)
        if (cat.keys.count(t)) out.push_back(cat.keys[t]);
    for (const auto& t : tables)
        for (const auto& i : cat.indexes[t]) out.push_back(i);
    return out;
}

// ------------------------------------------------------------------ contents

ColumnSets table_columns(SqlReader& sql) {
    ColumnSets out;
    for (const auto& r :
         sql.rows("select c.TABLE_NAME , c.COLUMN_NAME from INFORMATION_SCHEMA.COLUMNS c , "
                  "INFORMATION_SCHEMA.TABLES t where t.TABLE_NAME = c.TABLE_NAME and t.TABLE_SCHEMA = "
                  "c.TABLE_SCHEMA and t.TABLE_TYPE = 'BASE TABLE' order by c.TABLE_NAME , "
                  "c.ORDINAL_POSITION"))
        out[value(r[0])].push_back(value(r[1]));
    return out;
}

Dump dump(SqlReader& sql, const ColumnSets& columns) {
    Dump out;
    for (const auto& [table, cols] : columns) {
        std::string list;
        for (const auto& c : cols) list += (list.empty() ? "[" : " , [") + c + "]";
        auto& lines = out[table];
        for (const auto& r : sql.rows("select " + list + " from [" + table + "]")) lines.push_back(join(r));
        if (!sql.ok()) lines.push_back("(unreadable: " + sql.error() + ")");
        std::sort(lines.begin(), lines.end());
    }
    return out;
}

}  // namespace engine_tests
