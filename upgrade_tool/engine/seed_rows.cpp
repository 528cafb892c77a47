// The configuration rows the upgrade writes into the suite's tables: menu entries, report
// entries and the other fixed inserts, updates and deletes, each with literal values.
#include "ledger.h"
#include "schema_model.h"

namespace schemalift::engine {
namespace {

constexpr Value kNull = std::nullopt;

// Menu entries in the order in which a run from the start inserts them.
constexpr MenuRow kMenuRows[] = {
    {"V000", "营销", "", "MODU", "S", kNull, "111000", "0", 20, "0010", "4", "V000", "0"},
    {"V100", "营销方案", "", "MODU", "S", kNull, "111000", "0", 0, kNull, "1", "V100", "0"},
    {"V200", "营销查询", "", "MODU", "S", kNull, "111000", "0", 0, kNull, "1", "V200", "0"},
    {"V300", "营销分析", "", "MODU", "S", kNull, "111000", "0", 0, kNull, "1", "V300", "0"},
    {"V101", "优惠券方案", "w_rm_coupon", "EDIT", "S", "QS", "111000", "1", 0, kNull, "1", "V101", "1"},
    {"V301", "优惠券使用分析", "w_coupon_use_analysis", "BROW", "S", "", "111000", "1", 0, kNull, "1", "V301",
     "1"},
    {"V308", "会员结构分析", "w_vip_analyze", "BROW", "S", "", "111000", "1", 0, kNull, "1", "V308", "1",
     "会员分析"},
    {"V102", "电子券发放", "w_rm_gift_certificate_new", "EDIT", "S", "", "111101", "1", 0, kNull, "1", "V102",
     "1"},
    {"V103", "电子券发放统计", "w_pc_query_certificate_new", "BROW", "S", "", "111101", "1", 0, kNull, "1",
     "V103", "1"},
    {"V302", "电子券发放统计", "w_pc_query_certificate_new", "BROW", "S", "", "111101", "1", 0, kNull, "1",
     "V302", "1"},
    {"V201", "会员精准营销", "w_vip_accurate_marketing", "SHEE", "S", "XS", "111000", "1", 0, kNull, "1",
     "V201", "1"},
    {"V105", "会员信息推送设置", "w_wvip_setup", "OTHR", "R", "", "111100", "1", 0, kNull, "1", "V105", "1"},
    {"V202", "会员信息推送", "w_wvip_send", "OTHR", "R", "", "111000", "1", 0, kNull, "1", "V202", "1"},
    {"V104", "会员送商品范围", "w_rm_vip_send_item_setup", "SHEE", "S", "", "111100", "1", 0, kNull, "1",
     "V104", "1"},
    {"V303", "赠送商品查询", "w_rm_vip_send_item_vou", "BROW", "S", "", "111100", "1", 0, kNull, "1", "V303",
     "1"},
    {"9120", "储值充值方案", "w_vip_saving_favor", "EDIT", "S", "", "111100", "1", 0, kNull, "1", "9120",
     "1"},
    {"3112", "批量要货单生成采购订单", "w_pm_batch_dispose_po", "OTHR", "R", "", "110000", "1", 0, kNull, "1",
     "3112", "1"},
    {"G215", "供应商业绩相关报表", "", "ANAL", "S", "", "111000", "1", 0, kNull, "1", "G215", "1"},
    {"K000", "微店", "", "MODU", "S", kNull, "111111", "0", 20, "0100", "4", "K000", "0"},
    {"K200", "订单管理", "", "MODU", "S", kNull, "111111", "0", 0, kNull, "1", "K200", "0"},
    {"K205", "微商店2.0管理", "", "OTHR", "S", kNull, "111111", "1", 0, kNull, "1", "K205", "1"},
    {"K206", "微商店2.0订单报表", "w_wx_order_query", "BROW", "S", kNull, "111111", "1", 0, kNull, "1",
     "K206", "1"},
    {"5520", "销售中商品临时毛利表", "", "REPT", "S", kNull, "111011", "1", 0, kNull, "2", "5820", "6"},
    {"C103", "市调表信息采集", "w_rm_cp_item_create", "EDIT", "S", kNull, "111011", "1", 0, kNull, "1",
     "C103", "1"},
    {"C509", "市调表信息报表", "", "REPT", "S", kNull, "111011", "1", 0, kNull, "1", "C509", "1"},
    {"1511", "微商店多规格商品设置", "w_bd_gg_form", "EDIT", "S", "", "110000", "1", 0, kNull, "1", "1519",
     "1"},
    {"5521", "销售中大类临时毛利表", "", "REPT", "S", kNull, "111011", "1", 0, kNull, "2", "5821", "6"},
    {"9118", "积分核销商户", "w_rm_acc_partner", "EDIT", "R", "", "110000", "1", 0, kNull, "1", "9118", "1"},
    {"H502", "系统数据库表结构", "", "REPT", "S", kNull, "110000", "1", 0, kNull, "1", "H302", "1"},
    {"9122", "会员分销设置", "w_rm_vip_fater_setup", "EDIT", "R", "", "110000", "1", 0, kNull, "1", "9122",
     "1"},
    {"9123", "会员分销查询", "w_vip_fl_query", "BROW", "S", "", "110000", "2", 0, kNull, "1", "9123", "1"},
    {"9116", "会员分销提成方案", "w_vip_sheet_fa", "SHEE", "S", "/FA", "110000", "1", 0, kNull, "1", "9116",
     "1"},
    {"9117", "会员分销提成计算", "w_rm_vip_fathercard_daysum", "OTHR", "R", "", "110000", "1", 0, kNull, "1",
     "9117", "1"},
    {"9119", "会员分销提成查询", "w_rm_vip_deduct_query", "SHEE", "S", "", "110000", "2", 0, kNull, "1",
     "9119", "1"},
    {"L000", "云报表", "", "MODU", "S", "", "111111", "0", 20, "0010", "4", "L000", "0"},
    {"L100", "云报表管理", "", "MODU", "S", "", "111111", "0", 0, "0010", "1", "L100", "0"},
    {"L101", "管理", "w_yun_vellumrepeater", "EDIT", "S", "", "111111", "1", 0, "0010", "1", "L101", "1"},
    {"L102", "授权", "w_yun_reportonline_grant_all", "EDIT", "S", "", "111111", "1", 0, "0010", "1", "L102",
     "1"},
    {"3415", "新采购类单据查询", "w_pm_query_with_tv_new", "BROW", "S", "", "111111", "1", 0, kNull, "0", "0",
     "0"},
    {"4210", "多商品任意促销单", "w_pc_sheet_qc", "SHEE", "S", "/QC", "111101", "1", 20, kNull, "0", "0", "0",
     kNull, true},
    {"9308", "零钱包查询", "w_rm_lqb_query", "BROW", "S", "", "111100", "1", 0, kNull, "1", "9308", "1"},
    {"5315", "库存销售分析表", "w_rm_sale_summary_stock", "BROW", "S", "", "111111", "1", 0, kNull, "2",
     "5315", "2"},
};

// Report entries; each goes with the menu entry of the same name.
constexpr ReportRow kReportRows[] = {
    {"供应商业绩相关报表", "rpt_gysyw", "pub_w_analyze_cond", "", "", "supcust_no", "ck_ml", 30, "1",
     "col3dobjgraph", true},
    {"销售中商品临时毛利表", "d_rm_report_saleprofit_temp", "营运相关", kNull, kNull, kNull, kNull, 1, kNull,
     kNull},
    {"市调表信息报表", "dw_rm_cpc_item_detail", "营运相关", kNull, kNull, kNull, kNull, 1, kNull, kNull},
    {"销售中大类临时毛利表", "d_rm_report_saleprofit_temp_bigcls", "营运相关", kNull, kNull, kNull, kNull, 1,
     kNull, kNull},
    {"系统数据库表结构", "sa_sys_table", "系统相关", kNull, kNull, kNull, kNull, 1, kNull, kNull},
    {"实付账款单据明细报表", "d_fm_report_sup_paid_detail_sheet_query", "结算报表", "", "", "", "", 0, "", "",
     true},
};

struct NamedStatement {
    std::string_view name;
    std::string_view sql;  // UTF-8
    // The errors that mean the row is already there: the inserts' keys; none for the updates,
    // deletes and the grants, which select what is missing.
    std::span<const long> expected_errors = {};
};

// Every other fixed statement, by the name the step lists use.
constexpr NamedStatement kStatements[] = {
    // menu changes
    {"update V101",
     "update t_sys_menu set menu_name = N'电子券类别设置' , menu_code = 'w_vip_gift_type' , "
     "open_parameter = '' , branch_flag = '111111' , menu_df_name = N'电子券类别设置' , "
     "menu_name_new = N'电子券类别设置' where menu_id = 'V101'"},
    {"update V301",
     "update t_sys_menu set menu_name = N'电子券使用分析' , menu_code = 'w_certificate_use_analysis' , "
     "menu_type = 'BROW' , open_parameter = '' , branch_flag = '111111' , "
     "menu_df_name = N'电子券使用分析' , menu_name_new = N'电子券使用分析' where menu_id = 'V301'"},
    {"update V100",
     "update t_sys_menu set menu_name = N'营销设置' , menu_df_name = N'营销设置' , "
     "menu_name_new = N'营销设置' where menu_id = 'V100'"},
    {"update V200",
     "update t_sys_menu set menu_name = N'会员营销' , menu_df_name = N'会员营销' , "
     "menu_name_new = N'会员营销' where menu_id = 'V200'"},
    {"update V308",
     "update t_sys_menu set menu_df_name = N'会员结构分析' , menu_name_new = N'会员结构分析' "
     "where menu_id = 'V308'"},
    {"update 1247",
     "update t_sys_menu set menu_name = N'POP打印' , menu_df_name = N'POP打印' , "
     "menu_name_new = N'POP打印' where menu_id = '1247'"},
    {"update A205",
     "update t_sys_menu set menu_name = N'实付账款单据明细报表' , "
     "menu_df_name = N'实付账款单据明细报表' , menu_name_new = N'实付账款单据明细报表' "
     "where menu_id = 'A205'"},
    {"delete V103 V104", "delete from t_sys_menu where menu_id in ( 'V103' , 'V104' )"},
    {"delete V201", "delete from t_sys_menu where menu_id = 'V201'"},
    // other configuration rows
    {"payment DZQ",
     "insert into t_bd_payment_info ( pay_way , pay_flag , pay_name , rate , default_amt , "
     "pay_memo , other_flag , is_opdrawer , sort , is_integral , status ) values ( 'DZQ' , '0' , "
     "N'电子券' , '1' , 0 , N'系统默认' , '11' , '0' , NULL , NULL , NULL )",
     expected::kRowExists},
    {"pbcatcol num2",
     "update pbcatcol set pbc_labl = N'保质期：' , pbc_hdr = N'保质期' where pbc_tnam = "
     "'t_bd_item_info' and pbc_ownr = 'dbo' and pbc_cnam = 'num2'"},
    {"recommend", "insert into mess_t_sys_system values ( 'recommend' , N'系统变量recommend' , '1' )",
     expected::kRowExists},
    {"basecode type CP", "insert into t_bd_basecode_type values ( 'CP' , N'竞争对手' )",
     expected::kRowExists},
    {"base code CP 00",
     "insert into t_bd_base_code ( type_no , code_id , code_name ) values ( 'CP' , '00' , N'本店' )",
     expected::kRowExists},
    {"gift type 000",
     "insert into t_rm_gift_type ( gift_type_id , gift_type_name , type_flag , gift_range , "
     "Gift_cond , Gift_sum , not_giftflag , not_promotion_item ) values ( '000' , N'现金券' , '0' , "
     "'' , '1' , 0 , '1' , '1' )",
     expected::kRowExists},
    {"plan cond 1",
     "insert into t_vip_mk_plan_cond values ( '1' , N'新会员营销' , '' , '' , "
     "'check_acc_num:0^acc_num:0.00^date_begin:0.00^date_end:0.00^check_date:0^check_login:1^"
     "edate:2017-06-06 23:59:59^login_edate:2017-06-06 23:59:59^bdate:2017-05-07 00:00:00^"
     "login_bdate:2017-05-07 00:00:00^login_sel:2^check_min_amt:0^check_max_acc:0^"
     "min_sale_amt:0.00^max_now_acc:0.00^check_max_amt:0^check_acc:0^baby_sex:%^"
     "max_sale_amt:0.00^now_acc:0.00^check_baby:0^card_status:0^check_vipbirth:0^"
     "login_num:30.00' , '2' )",
     expected::kRowExists},
    {"plan cond 2",
     "insert into t_vip_mk_plan_cond values ( '2' , N'活跃会员营销' , N'90天内消费10次以上的会员' , '' , "
     "'check_acc_num:0^acc_num:0.00^date_begin:0.00^date_end:0.00^check_date:0^"
     "bdate:2017-03-09 00:00:00^xs_num:90.00^xs_sel:2^noxs_sel:1^login_sel:1^first_sel:1^"
     "check_min_amt:0^check_max_acc:0^min_sale_amt:0.00^max_now_acc:0.00^check_max_amt:0^"
     "check_acc:0^max_sale_amt:0.00^now_acc:0.00^last_sel:1^check_baby:0^check_vipbirth:0^"
     "baby_sex:%^card_status:0^check_xs_date:1^edate:2017-06-07 23:59:59^sale_count:10.00' , "
     "'2' )",
     expected::kRowExists},
    {"plan cond 3",
     "insert into t_vip_mk_plan_cond values ( '3' , N'休眠会员营销' , N'90天内无消费会员' , '' , "
     "'check_acc_num:0^acc_num:0.00^date_begin:0.00^date_end:0.00^check_date:0^check_noxs_date:1^"
     "edate:2017-06-07 23:59:59^noxs_edate:2017-06-07 23:59:59^bdate:2017-05-08 00:00:00^"
     "noxs_bdate:2017-03-09 00:00:00^xs_sel:1^noxs_sel:2^login_sel:1^first_sel:1^"
     "check_min_amt:0^check_max_acc:0^min_sale_amt:0.00^max_now_acc:0.00^check_max_amt:0^"
     "check_acc:0^baby_sex:%^max_sale_amt:0.00^now_acc:0.00^last_sel:1^check_baby:0^"
     "card_status:0^check_vipbirth:0^noxs_num:90.00' , '2' )",
     expected::kRowExists},
    {"plan cond 4",
     "insert into t_vip_mk_plan_cond values ( '4' , N'生日会员营销' , N'30天内生日的会员' , '' , "
     "'check_acc_num:0^acc_num:0.00^date_begin:0.00^date_end:0.00^check_date:0^xs_sel:1^"
     "noxs_sel:1^edate:2017-06-07 23:59:59^first_sel:1^last_sel:1^login_sel:1^baby_sex:%^"
     "card_status:0^check_min_amt:0^check_max_amt:0^max_sale_amt:0.00^check_max_acc:0^"
     "check_acc:0^now_acc:0.00^min_sale_amt:0.00^max_now_acc:0.00^check_login:0^"
     "check_vipbirth:1^st_vip_edate:06-08^vip_sel:2^vip_num:30.00^check_baby:1^"
     "st_baby_edate:06-08^baby_sel:2^baby_num:30.00^bdate:2017-05-08 00:00:00^"
     "st_vip_bdate:00-00^st_baby_bdate:05-09' , '2' )",
     expected::kRowExists},
    {"plan cond 5", "insert into t_vip_mk_plan_cond values ( '5' , N'自定义条件' , '' , '' , '' , '2' )",
     expected::kRowExists},
    {"sheet FA",
     "insert into t_sys_sheet_no values ( 'FA' , '0' , N'会员分销提成方案' , '0' , '6' , '1' , "
     "'w_vip_sheet_fa' , '0' , 'w_vip_sheet_fa' , 'FA/FA' , 'd_vip_father_card_master' , "
     "'d_vip_father_card_detail' , N'系统默认' , '0' , '' , '0' , NULL , NULL , '' , NULL , '0' , "
     "'0' )",
     expected::kRowExists},
    {"sheet QC",
     "insert into t_sys_sheet_no ( sheet_id , trans_type , sheet_name , sheet_value , sheet_type , "
     "sheet_flag , dw_code , approve_flag , w_code , parm , master_dwo , detail_dwo , current_temp , "
     "default_price1 , default_price2 , modify_price , up_rate , dn_rate , other1 , other2 , num1 , "
     "num2 ) values ( 'QC' , '5' , N'多商品任意促销单' , '0' , '6' , '4' , 'd_pc_specprice_browse' , "
     "'0' , 'w_pc_sheet_qc' , 'QC/QC' , 'd_pc_sheet_qc_master' , 'd_pc_sheet_qc_detail' , "
     "N'系统默认' , '2' , '' , '0' , NULL , NULL , '' , NULL , '0' , '0' )",
     expected::kRowExists},
    // system variables
    {"level 20200405",
     "update t_sys_system set sys_var_value = '20200405' where sys_var_id = 'UPGRADE_DATE'"},
    {"level 20200702",
     "update t_sys_system set sys_var_value = '20200702' where sys_var_id = 'UPGRADE_DATE'"},
    {"DataBase_Version",
     "update t_sys_system set sys_var_value = 'V10 20211118' where sys_var_id = 'DataBase_Version'"},
    {"DataBase_Version_Pos",
     "update t_sys_system set sys_var_value = 'V10 20221212' where sys_var_id = "
     "'DataBase_Version_Pos'"},
    {"update_all_flag", "update t_sys_system set sys_var_value = '1' where sys_var_id = 'update_all_flag'"},
    // operator rights
    {"grant G1",
     "INSERT INTO t_sys_oper_grant ( oper_id , func_id , other ) select distinct o.oper_id , "
     "m.menu_id , '' from t_sys_menu m , t_sys_operator o where ( menu_id NOT LIKE '_000' ) and "
     "( menu_name <> '-' ) and oper_id + menu_id not in ( select distinct oper_id + func_id from "
     "t_sys_oper_grant ) order by m.menu_id , o.oper_id"},
    {"grant G2",
     "insert t_sys_oper_grant select distinct oper_id , t_sys_menu.menu_id , '1' , '0' , '0' , "
     "'0' , '0' , '0' , '0' , '0' , '0' , '0' , '' , '0' , getdate ( ) , null , null from "
     "t_sys_oper_grant , t_sys_menu where t_sys_menu.menu_id not in ( select func_id from "
     "t_sys_oper_grant )"},
    {"grant G3",
     "update t_sys_oper_grant set grant0 ='1' , grant1 ='1' , grant2 ='1' , grant3 ='1' , "
     "grant4 ='1' , grant5 ='1' , grant6 ='1' , grant7 ='1' where oper_id ='1001'"},
};

}  // namespace

std::span<const MenuRow> menu_rows() { return kMenuRows; }
std::span<const ReportRow> report_rows() { return kReportRows; }

namespace {
const NamedStatement& named_statement(std::string_view name) {
    for (const auto& s : kStatements)
        if (s.name == name) return s;
    unknown_entry("seed statement", name);
}
}  // namespace

Text seed(std::string_view name) { return gbk(named_statement(name).sql); }

std::span<const long> seed_expected_errors(std::string_view name) {
    return named_statement(name).expected_errors;
}

}  // namespace schemalift::engine
