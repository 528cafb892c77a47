// The renderer: one statement text per entry of the schema and seed tables, and the lookups
// by which the step lists name their entries.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "schema_model.h"

namespace schemalift::engine {
namespace {

// "[a] , [b]" from "a,b"
std::string bracketed_list(std::string_view names) {
    std::string out;
    while (!names.empty()) {
        auto comma = names.find(',');
        if (!out.empty()) out += " , ";
        out += "[";
        out += names.substr(0, comma);
        out += "]";
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    return out;
}

std::string owner_and_name(const Table& t) {
    return (t.with_owner ? "[dbo].[" : "[") + std::string(t.name) + "]";
}

// "type [null|not null] [default (x)]", the tail of an add or alter column statement
std::string column_tail(const Column& c) {
    std::string out(c.type);
    out += c.nullable ? " null" : " not null";
    if (!c.default_value.empty()) out += " default (" + std::string(c.default_value) + ")";
    return out;
}

template <class Entry, class Key>
const Entry& find(std::span<const Entry> entries, Key key, std::string_view what, std::string_view name) {
    for (const auto& e : entries)
        if (key(e)) return e;
    unknown_entry(what, name);
}

}  // namespace

[[noreturn]] void unknown_entry(std::string_view what, std::string_view name) {
    std::fprintf(stderr, "upgrade step list names an unknown %.*s: %.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(name.size()), name.data());
    std::abort();
}

const Table& table(std::string_view name) {
    return find(
        tables(), [&](const Table& t) { return t.name == name; }, "table", name);
}
const TableColumn& added_column(std::string_view table, std::string_view column) {
    return find(
        added_columns(), [&](const TableColumn& c) { return c.table == table && c.column.name == column; },
        "added column", column);
}
const TableColumn& altered_column(std::string_view table, std::string_view column) {
    return find(
        altered_columns(), [&](const TableColumn& c) { return c.table == table && c.column.name == column; },
        "altered column", column);
}
const Index& index(std::string_view name) {
    return find(
        indexes(), [&](const Index& i) { return i.name == name; }, "index", name);
}
const MenuRow& menu_row(std::string_view menu_id) {
    return find(
        menu_rows(), [&](const MenuRow& m) { return m.menu_id == menu_id; }, "menu row", menu_id);
}
const ReportRow& report_row(std::string_view report_code) {
    return find(
        report_rows(), [&](const ReportRow& r) { return r.report_code == report_code; }, "report row",
        report_code);
}

Text literal(Value utf8) {
    if (!utf8) return "NULL";
    bool ascii = true;
    std::string quoted;
    for (char ch : *utf8) {
        if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
        quoted += ch;
        if (ch == '\'') quoted += '\'';
    }
    // Chinese text goes as a Unicode literal, so it arrives intact whatever code page the
    // connection uses for char data.
    return (ascii ? "'" : "N'") + gbk(quoted) + "'";
}

Text create_table(const Table& t) {
    std::string sql = "create table " + owner_and_name(t) + " ( ";
    bool first = true;
    for (const auto& c : t.columns) {
        if (!first) sql += " , ";
        first = false;
        sql += "[" + std::string(c.name) + "] " + std::string(c.type);
        if (c.identity) sql += " IDENTITY (1, 1)";
        if (!c.collation.empty()) sql += " COLLATE " + std::string(c.collation);
        if (!c.default_value.empty()) sql += " DEFAULT (" + std::string(c.default_value) + ")";
        sql += c.nullable ? " NULL" : " NOT NULL";
    }
    sql += " ) ON [PRIMARY]";
    if (t.textimage) sql += " TEXTIMAGE_ON [PRIMARY]";
    return sql;
}

Text primary_key(const Table& t) {
    std::string sql = "ALTER TABLE [dbo].[" + std::string(t.name) + "] WITH NOCHECK ADD ";
    if (!t.key_name.empty()) sql += "CONSTRAINT [" + std::string(t.key_name) + "] ";
    sql += "PRIMARY KEY CLUSTERED ( " + bracketed_list(t.key_columns) + " ) ON [PRIMARY]";
    return sql;
}

Text add_column(const TableColumn& c) {
    return "alter table " + std::string(c.table) + " add " + std::string(c.column.name) + " " +
           column_tail(c.column);
}

Text alter_column(const TableColumn& c) {
    return "alter table " + std::string(c.table) + " alter column " + std::string(c.column.name) + " " +
           column_tail(c.column);
}

Text create_index(const Index& i) {
    return "CREATE INDEX [" + std::string(i.name) + "] ON [dbo].[" + std::string(i.table) + "] ( " +
           bracketed_list(i.columns) + " ) ON [PRIMARY]";
}

namespace {

Text values_list(std::initializer_list<Text> values) {
    Text out;
    for (const auto& v : values) {
        if (!out.empty()) out += " , ";
        out += v;
    }
    return out;
}

}  // namespace

Text insert_menu(const MenuRow& m) {
    Value alias = m.alias ? m.alias : Value(m.menu_name);
    Text values = values_list({
        literal(m.menu_id),     literal(m.menu_name),
        literal(m.menu_code),   literal(m.menu_type),
        literal(m.open_type),   literal(m.open_parameter),
        literal(m.branch_flag), literal(m.normal_flag),
        literal("0"),           literal("0"),
        literal("0"),           literal(std::nullopt),
        literal(alias),         literal(std::nullopt),
        literal(std::nullopt),  std::to_string(m.sort_no),
        literal(m.system_no),   literal("0"),
        literal(m.menu_size),   literal(m.menu_show),
        literal(alias),         literal(m.normal_flag_new),
        literal("0"),
    });
    if (m.all_columns) return "insert into t_sys_menu values ( " + values + " , '0' , '0' )";
    return "insert into t_sys_menu ( menu_id , menu_name , menu_code , menu_type , open_type , "
           "open_parameter , branch_flag , normal_flag , flag1 , flag2 , flag3 , memo , "
           "menu_df_name , menu_rem , ico_name , sort_no , system_no , display_no , menu_size , "
           "menu_show , menu_name_new , normal_flag_new , newold_menu ) values ( " +
           values + " )";
}

Text insert_report(const ReportRow& r) {
    Text values = values_list({
        literal(r.report_name),
        literal(r.report_code),
        literal(r.report_module),
        literal("G"),
        literal(std::nullopt),
        literal(""),
        literal("S"),
        literal(r.detail_report),
        literal(r.dw_col),
        literal(r.gr_xcolumn),
        literal(r.gr_ycolumn),
        literal(std::nullopt),
        literal(std::nullopt),
        std::to_string(r.query_day),
        literal(std::nullopt),
        literal(r.multi_head),
        literal(std::nullopt),
        literal(r.other1),
    });
    if (!r.named_columns) return "insert into t_sys_report values ( " + values + " )";
    return "insert into t_sys_report ( report_name , report_code , report_module , dw_type , "
           "modi_date , modi_oper , report_flag , detail_report , dw_col , gr_xcolumn , "
           "gr_ycolumn , query_condition , display_condition , query_day , compute_flag , "
           "multi_head , memo , other1 ) values ( " +
           values + " )";
}

}  // namespace schemalift::engine
