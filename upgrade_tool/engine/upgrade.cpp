// The upgrade driver and the three schema functions: fixed lists of items that refer to the
// schema and seed tables, run in order with a commit after each item that asks for one.
// No outcome is examined: a failing statement only leaves its error in the Session.
// Each item names itself to the Session before its request (its number in the step lists, the
// object it works on and the errors that mean the object is already there), for a ledger of the
// run; that sends nothing.
#include "upgrade.h"

#include <string>
#include <vector>

#include "host/suite.h"
#include "ledger.h"
#include "levels.h"
#include "schema_model.h"

namespace schemalift {
namespace {

using namespace engine;

struct Item {
    enum class Kind { Immediate, Statement, Call };
    Kind kind;
    Text sql;
    std::vector<Item> (*call)() = nullptr;  // a schema function's items
    bool commit = true;
    Text object;                          // what the item works on, for the ledger
    std::span<const long> expected = {};  // errors that mean the object is already there
};

constexpr bool kNoCommit = false;

// A schema statement, run as a statement text built at run time.
Item ddl(Text sql, Text object, std::span<const long> expected, bool commit = true) {
    return {Item::Kind::Immediate, std::move(sql), nullptr, commit, std::move(object), expected};
}
// A fixed insert, update or delete of the program.
Item row(Text sql, Text object, std::span<const long> expected, bool commit = true) {
    return {Item::Kind::Statement, std::move(sql), nullptr, commit, std::move(object), expected};
}
// A schema function, which commits its own statements.
Item call(std::vector<Item> (*items)()) { return {Item::Kind::Call, {}, items, false, {}, {}}; }

Text named(std::string_view what, std::string_view name) { return Text(what) + ' ' + gbk(name); }

Item create(std::string_view t, bool commit = true) {
    return ddl(create_table(table(t)), named("create table", t), expected::kObjectExists, commit);
}
Item key(std::string_view t, bool commit = true) {
    return ddl(primary_key(table(t)), named("primary key", t), expected::kKeyExists, commit);
}
Item add(std::string_view t, std::string_view c) {
    return ddl(add_column(added_column(t, c)), named("add column", Text(t) + '.' + Text(c)),
               expected::kColumnExists);
}
Item alter(std::string_view t, std::string_view c) {
    return ddl(alter_column(altered_column(t, c)), named("alter column", Text(t) + '.' + Text(c)), {});
}
Item idx(std::string_view name) {
    return ddl(create_index(index(name)), named("index", name), expected::kIndexExists);
}
Item menu(std::string_view id, bool commit = true) {
    return row(insert_menu(menu_row(id)), named("menu", id), expected::kRowExists, commit);
}
Item report(std::string_view code) {
    return row(insert_report(report_row(code)), named("report", code), expected::kRowExists);
}
Item fixed(std::string_view name, bool commit = true) {
    return row(seed(name), Text(name), seed_expected_errors(name), commit);
}

// Runs the items; the n-th is named prefix + n ("A" + 12, "A1/" + 5). Schema statements keep the
// suite's collation on their character columns (suite_collation.h).
void run(Session& session, const std::vector<Item>& items, std::string_view prefix,
         const SuiteCollations& collations) {
    int number = 0;
    for (const auto& item : items) {
        ++number;
        switch (item.kind) {
            case Item::Kind::Immediate:
            case Item::Kind::Statement:
                session.name_request({Text(prefix) + std::to_string(number), item.object, item.expected});
                if (item.kind == Item::Kind::Immediate)
                    session.execute_immediate(with_suite_collation(item.sql, collations));
                else
                    session.execute_statement(item.sql);
                break;
            case Item::Kind::Call:
                run(session, item.call(), Text(prefix) + std::to_string(number) + '/', collations);
                break;
        }
        if (item.commit) session.commit();
    }
}

// The statements of a run from the start, in order, with the items' names as run() gives them.
void list(const std::vector<Item>& items, std::string_view prefix, std::vector<UpgradeStatement>& out) {
    int number = 0;
    for (const auto& item : items) {
        ++number;
        const Text name = Text(prefix) + std::to_string(number);
        if (item.kind == Item::Kind::Call)
            list(item.call(), name + '/', out);
        else
            out.push_back({name, item.object, item.sql});
    }
}

std::vector<Item> base_items();
std::vector<Item> items_20200405();
std::vector<Item> items_20210130();

std::vector<Item> step_a() {
    return {
        call(base_items),  // A1
        menu("V000"),
        menu("V100"),
        menu("V200"),
        menu("V300"),  // A2-A5
        menu("V101"),
        menu("V301"),
        menu("V308"),  // A6-A8
        add("t_rm_saleflow_temp", "flowno_rand"),
        add("t_rm_saleflow_temp", "flowno_type"),
        add("t_rm_saleflow_error", "flowno_rand"),
        add("t_rm_saleflow_error", "flowno_type"),
        add("t_rm_payflow_temp", "flowno_rand"),
        add("t_rm_payflow_temp", "flowno_type"),
        add("t_rm_payflow_error", "flowno_rand"),
        add("t_rm_payflow_error", "flowno_type"),
        fixed("update V101"),  // A17
        menu("V102"),
        menu("V103"),                                 // A18-A19
        fixed("update V301"),                         // A20
        add("t_rm_gift_certificate", "conpou_flag"),  // A21
        fixed("payment DZQ"),                         // A22
        fixed("update V100"),
        fixed("update V200"),       // A23-A24
        fixed("delete V103 V104"),  // A25
        menu("V302"),               // A26
        fixed("delete V201"),       // A27
        menu("V201"),
        menu("V105"),
        menu("V202"),  // A28-A30
        menu("V104"),
        menu("V303"),
        menu("9120"),          // A31-A33
        fixed("update V308"),  // A34
        menu("3112"),          // A35
        create("t_sys_qzpay"),
        key("t_sys_qzpay"),  // A36-A37
        create("t_rm_mobile_paylog"),
        key("t_rm_mobile_paylog", kNoCommit),  // A38-A39
        menu("G215"),                          // A40
        report("rpt_gysyw"),                   // A41
        fixed("update 1247"),                  // A42
        fixed("pbcatcol num2"),                // A43
        create("t_cn_history"),
        key("t_cn_history"),  // A44-A45
        add("t_rm_saleflow", "kz_flag"),
        add("t_rm_saleflow_error", "kz_flag"),
        add("t_rm_saleflow_temp", "kz_flag"),  // A46-A48
        menu("K000"),
        menu("K200"),
        menu("K205"),
        menu("K206"),        // A49-A52
        fixed("recommend"),  // A53
        create("scb_bags_info"),
        key("scb_bags_info"),               // A54-A55
        add("t_bd_item_cls", "copy_rate"),  // A56
        menu("5520", kNoCommit),
        report("d_rm_report_saleprofit_temp"),  // A57-A58
        fixed("basecode type CP"),              // A59
        create("t_rm_cpc_item"),
        key("t_rm_cpc_item"),      // A60-A61
        fixed("base code CP 00"),  // A62
        menu("C103"),              // A63
        menu("C509", kNoCommit),
        report("dw_rm_cpc_item_detail"),  // A64-A65
        add("t_mp_saleflow", "cic_sheet_no"),
        add("t_mp_saleflow", "order_wx_id"),
        add("t_rm_salecust_info", "flowno_rand"),  // A68
        add("t_rm_cpc_item", "new_spec_price"),
        add("t_rm_cpc_item", "new_sale_price"),
        add("t_rm_cpc_item", "vip_price"),
        add("t_rm_cpc_item", "new_vip_price"),
        menu("1511"),             // A73
        fixed("level 20200405"),  // A74
    };
}

std::vector<Item> step_b() {
    return {
        call(items_20200405),                                                   // B1
        menu("5521", kNoCommit), report("d_rm_report_saleprofit_temp_bigcls"),  // B2-B3
        fixed("level 20200702"),                                                // B4
    };
}

std::vector<Item> step_c() {
    return {
        create("t_bd_acc_partner"),
        key("t_bd_acc_partner"),                  // C1-C2
        menu("9118"),                             // C3
        add("t_rm_gift_certificate", "sv_flag"),  // C4
        menu("H502", kNoCommit),
        report("sa_sys_table"),  // C5-C6
        menu("9122"),
        menu("9123"),
        menu("9116"),
        menu("9117"),
        menu("9119"),                              // C7-C11
        call(items_20210130),                      // C12
        fixed("DataBase_Version", kNoCommit),      // C13
        fixed("DataBase_Version_Pos", kNoCommit),  // C14
        fixed("update_all_flag"),                  // C15
        fixed("grant G1"),
        fixed("grant G2"),
        fixed("grant G3"),  // C16-C18
    };
}

}  // namespace

StepsRun wf_dbupgrade_2007(Session& session, LineSink& sink, const SuiteCollations& collations) {
    StepsRun done{Text{}, {}};
    session.name_request({"level", "select UPGRADE_DATE"});
    session.execute_statement(kLevelSelect, {&done.level});
    // A failed read leaves the empty level, which matches no entry point.
    if (session.sql_code() != 0) done.level = Text{};

    const LevelGate* gate = level_gate(done.level);
    if (!gate) {
        sink.notice(
            {gbk(u8"提示"), gbk(u8"数据库升级程序不全，升级操作被中断。") + done.level.value_or(Text{})});
        return done;
    }
    for (char step : gate->steps) {
        if (step == 'A') run(session, step_a(), "A", collations);
        if (step == 'B') run(session, step_b(), "B", collations);
        if (step == 'C') run(session, step_c(), "C", collations);
    }
    done.steps = gate->steps;
    return done;
}

namespace {

std::vector<Item> base_items() {
    return {
        create("t_rm_gift_type"),
        key("t_rm_gift_type"),
        alter("t_rm_gift_certificate", "gift_type"),
        add("t_rm_gift_certificate", "memo"),
        add("t_rm_gift_certificate", "memo1"),
        add("t_rm_gift_certificate", "card_id"),
        add("t_rm_gift_certificate", "vmplan_no"),
        add("t_rm_gift_certificate", "sale_flow_no"),
        add("t_rm_gift_certificate", "bag_no"),
        create("t_rm_gift_type_branch"),
        key("t_rm_gift_type_branch"),
        create("t_rm_gift_type_cnotgift"),
        key("t_rm_gift_type_cnotgift"),
        fixed("gift type 000"),
        create("t_rm_gift_type_extitem"),
        key("t_rm_gift_type_extitem"),
        create("t_vip_mk_plan_cond"),
        key("t_vip_mk_plan_cond"),
        create("t_vip_mk_plan_cond_card"),
        key("t_vip_mk_plan_cond_card"),
        create("t_vip_mk_plan_detail"),
        key("t_vip_mk_plan_detail"),
        create("t_vip_mk_plan_item"),
        key("t_vip_mk_plan_item"),
        create("t_vip_mk_plan_master"),
        key("t_vip_mk_plan_master"),
        create("t_vip_mk_send_detail"),
        key("t_vip_mk_send_detail"),
        create("t_vip_mk_plain_master"),
        key("t_vip_mk_plain_master"),
        create("t_vip_mk_plain_detail"),
        key("t_vip_mk_plain_detail"),
        create("t_rm_vip_motherhood_identity"),
        key("t_rm_vip_motherhood_identity"),
        create("t_rm_vip_info_tag"),
        key("t_rm_vip_info_tag"),
        create("t_rm_task_master"),
        key("t_rm_task_master"),
        create("t_rm_task_detail"),
        key("t_rm_task_detail"),
        create("wxsf_vip_sale_evaluate_item"),
        key("wxsf_vip_sale_evaluate_item"),
        add("t_rm_vip_info", "saledate_one"),
        add("t_rm_vip_info", "saledate_last"),
        create("t_rm_vip_item"),
        key("t_rm_vip_item"),
        create("t_rm_vip_itemlist"),
        key("t_rm_vip_itemlist"),
        create("t_rm_vip_stored"),
        key("t_rm_vip_stored"),
        create("t_rm_vip_stored_flow"),
        key("t_rm_vip_stored_flow"),
        fixed("plan cond 1", kNoCommit),
        fixed("plan cond 2", kNoCommit),
        fixed("plan cond 3", kNoCommit),
        fixed("plan cond 4", kNoCommit),
        fixed("plan cond 5"),
        create("t_rm_vip_saveset"),
        key("t_rm_vip_saveset"),
        create("t_cn_flow"),
        key("t_cn_flow"),
    };
}

std::vector<Item> items_20200405() {
    return {
        create("t_bd_item_multi_unit"), key("t_bd_item_multi_unit"), create("t_rm_vip_info_sign"),
        idx("index_cradvipsign"),       idx("index_oper_date"),      add("t_rm_cashier", "time_now"),
    };
}

std::vector<Item> items_20210130() {
    return {
        create("t_vip_fathercard_deduct_flow"),
        key("t_vip_fathercard_deduct_flow"),             // 1-2
        idx("t_vip_fathercard_deduct_flow_fathercard"),  // 3
        idx("t_vip_fathercard_deduct_flow_oper"),        // 4
        idx("t_vip_fathercard_deduct_flow_flowno"),      // 5
        idx("t_vip_fathercard_deduct_flow_planno"),      // 6
        create("t_vip_father_card_master"),
        key("t_vip_father_card_master"),  // 7-8
        create("t_vip_father_card_detail"),
        key("t_vip_father_card_detail"),         // 9-10
        idx("t_vip_father_card_detail_planno"),  // 11
        fixed("sheet FA"),                       // 12
        menu("L000"),
        menu("L100"),
        menu("L101"),
        menu("L102"),  // 13-16
        add("t_sys_menu", "hit_count"),
        add("t_sys_menu", "com_flag"),  // 17-18
        add("mess_t_wx_flow", "first"),
        add("mess_t_wx_flow", "keyword1"),  // 19-20
        add("mess_t_wx_flow", "keyword2"),
        add("mess_t_wx_flow", "keyword3"),  // 21-22
        add("mess_t_wx_flow", "keyword4"),
        add("mess_t_wx_flow", "keyword5"),  // 23-24
        add("mess_t_wx_flow", "remark"),
        add("mess_t_wx_flow", "smstype"),    // 25-26
        menu("3415"),                        // 27
        fixed("sheet QC"),                   // 28
        menu("4210"),                        // 29
        add("t_pm_sheet_detail", "d_sort"),  // 30
        create("t_msp_accinfo"),
        key("t_msp_accinfo"),                               // 31-32
        alter("t_rm_cashier", "cashier_grant"),             // 33
        menu("9308"),                                       // 34
        create("t_sys_computer_admin"),                     // 35
        report("d_fm_report_sup_paid_detail_sheet_query"),  // 36
        fixed("update A205"),                               // 37
        menu("5315"),                                       // 38
    };
}

}  // namespace

void wf_create_table(Session& session) { run(session, base_items(), "A1/", {}); }
void wf_create_table_20200405(Session& session) { run(session, items_20200405(), "B1/", {}); }
void wf_create_table_20210130(Session& session) { run(session, items_20210130(), "C12/", {}); }

std::vector<UpgradeStatement> upgrade_statements() {
    std::vector<UpgradeStatement> out;
    list(step_a(), "A", out);
    list(step_b(), "B", out);
    list(step_c(), "C", out);
    return out;
}

}  // namespace schemalift
