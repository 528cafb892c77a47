// The data the upgrade steps are made of: tables to create, columns to add and alter,
// indexes and seed rows, and the one renderer that turns an entry into its statement text.
//
// Every entry is a constant of the program; the step lists of the driver and of the three
// schema functions refer to them by name. Texts in these tables are UTF-8 source literals;
// the renderer returns the tool's GBK text.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "../host/text.h"

namespace schemalift::engine {

// ---------------------------------------------------------------- schema

struct Column {
    std::string_view name;
    std::string_view type;  // SQL Server type or a user-defined type of the suite
    bool nullable = true;
    std::string_view default_value = {};  // literal of the default constraint: "'0'", "''", "0"
    bool identity = false;                // IDENTITY (1, 1)
    std::string_view collation = {};
};

struct Table {
    std::string_view name;
    std::span<const Column> columns;
    std::string_view key_columns;    // "a,b": clustered primary key; empty: none
    std::string_view key_name = {};  // empty: the server names the key
    bool textimage = false;          // TEXTIMAGE_ON [PRIMARY]
    bool with_owner = true;          // false: created without naming dbo
};

// A column added to (or, in kAlteredColumns, changed on) an existing table of the suite.
struct TableColumn {
    std::string_view table;
    Column column;
};

struct Index {
    std::string_view name;
    std::string_view table;
    std::string_view columns;  // "a,b"
};

std::span<const Table> tables();
std::span<const TableColumn> added_columns();
std::span<const TableColumn> altered_columns();
std::span<const Index> indexes();

// Lookups by name; a name that is not in its table is a fault of the step lists and stops
// the program at once (the step lists are constants, so every run would hit it).
const Table& table(std::string_view name);
const TableColumn& added_column(std::string_view table, std::string_view column);
const TableColumn& altered_column(std::string_view table, std::string_view column);
const Index& index(std::string_view name);

// Reports a name missing from its table on stderr and aborts.
[[noreturn]] void unknown_entry(std::string_view what, std::string_view name);

// ---------------------------------------------------------------- seed rows

using Value = std::optional<std::string_view>;  // std::nullopt: NULL

struct MenuRow {
    std::string_view menu_id;
    std::string_view menu_name;
    std::string_view menu_code;
    std::string_view menu_type;
    std::string_view open_type;
    Value open_parameter;
    std::string_view branch_flag;
    std::string_view normal_flag;
    int sort_no;
    Value system_no;
    std::string_view menu_size;
    std::string_view menu_show;
    std::string_view normal_flag_new;
    Value alias = std::nullopt;  // menu_df_name and menu_name_new when not menu_name
    bool all_columns = false;    // inserted without a column list, hit_count and com_flag '0'
};

struct ReportRow {
    std::string_view report_name;
    std::string_view report_code;
    std::string_view report_module;
    Value detail_report;
    Value dw_col;
    Value gr_xcolumn;
    Value gr_ycolumn;
    int query_day;
    Value multi_head;
    Value other1;
    bool named_columns = false;  // the insert names its columns
};

std::span<const MenuRow> menu_rows();
std::span<const ReportRow> report_rows();
const MenuRow& menu_row(std::string_view menu_id);
const ReportRow& report_row(std::string_view report_code);

// Fixed seed statements that are not menu or report rows, by name (see seed_rows.cpp).
Text seed(std::string_view name);
// The server errors that mean the database already holds the row a seed statement writes.
std::span<const long> seed_expected_errors(std::string_view name);

// ---------------------------------------------------------------- renderer

Text literal(Value utf8);  // NULL, '...' or N'...' (text that is not plain ASCII)
Text create_table(const Table& t);
Text primary_key(const Table& t);
Text add_column(const TableColumn& c);
Text alter_column(const TableColumn& c);
Text create_index(const Index& i);
Text insert_menu(const MenuRow& m);
Text insert_report(const ReportRow& r);

}  // namespace schemalift::engine
