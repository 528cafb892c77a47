// The tables the upgrade creates, the columns it adds to and alters on the suite's tables,
// and the indexes it creates. Columns are listed in table order; the order of the tables in
// each list is the order in which a run from the start creates them.
#include <array>

#include "schema_model.h"

namespace schemalift::engine {
namespace {

constexpr bool kNull = true;
constexpr bool kNotNull = false;
constexpr bool kIdentity = true;
constexpr std::string_view kChinese = "Chinese_PRC_CI_AS";

// ---- base schema step ----

constexpr Column gift_type[] = {
    {"gift_type_id", "varchar(4)", kNotNull},
    {"gift_type_name", "varchar(20)"},
    {"type_flag", "char(1)"},
    {"gift_range", "varchar(255)"},
    {"Gift_cond", "char(1)"},
    {"Gift_sum", "numeric(16,2)"},
    {"not_giftflag", "varchar(1)", kNotNull, "'0'"},
    {"not_promotion_item", "varchar(1)"},
};
constexpr Column gift_type_branch[] = {
    {"gift_type_id", "varchar(4)", kNotNull},
    {"use_branch", "varchar(6)", kNotNull},
};
constexpr Column gift_type_cnotgift[] = {
    {"gift_type_id", "varchar(4)", kNotNull},
    {"gift_type_no", "varchar(4)", kNotNull},
};
constexpr Column gift_type_extitem[] = {
    {"gift_type_id", "varchar(4)", kNotNull},
    {"item_no", "varchar(20)", kNotNull},
};
constexpr Column plan_cond[] = {
    {"cond_no", "varchar(5)", kNotNull},
    {"cond_name", "varchar(50)", kNotNull},
    {"memo", "varchar(255)"},
    {"cond_total", "varchar(150)"},
    {"cond_find", "text", kNull, "''"},
    {"cond_type", "char(1)", kNull, "'1'"},
};
constexpr Column plan_cond_card[] = {
    {"cond_no", "varchar(5)", kNotNull, {}, false, kChinese},
    {"card_id", "varchar(20)", kNotNull, {}, false, kChinese},
};
constexpr Column plan_detail[] = {
    {"plan_no", "varchar(20)", kNotNull},
    {"card_id", "varchar(20)", kNotNull},
    {"sale_amt", "decimal(16,4)", kNull, "0"},
    {"v_send_amt", "decimal(16,4)", kNull, "0"},
};
constexpr Column plan_item[] = {
    {"plan_no", "varchar(20)", kNotNull},
    {"item_no", "varchar(20)", kNotNull},
    {"send_qty", "decimal(16,4)", kNull, "0"},
};
constexpr Column plan_master[] = {
    {"plan_no", "varchar(20)", kNotNull},
    {"plan_name", "varchar(50)", kNotNull},
    {"plan_memo", "varchar(200)", kNotNull},
    {"oper_date", "datetime", kNotNull},
    {"oper_man", "varchar(6)"},
    {"confirm_date", "datetime"},
    {"confirm_man", "varchar(6)"},
    {"approve_flag", "varchar(1)", kNotNull},
    {"send_type", "char(1)", kNotNull},
    {"begin_date_s", "datetime"},
    {"end_date_s", "datetime"},
    {"send_num", "int", kNull, "0"},
    {"send_amt", "decimal(16,4)", kNull, "0"},
    {"send_type_o", "varchar(5)", kNull, "''"},
    {"send_dot", "int"},
    {"send_rate", "decimal(16,4)", kNull, "0"},
    {"find_cond", "text", kNull, "''"},
    {"find_id", "varchar(5)"},
    {"start_day", "int"},
    {"valid_day", "int"},
};
constexpr Column send_detail[] = {
    {"flow_id", "numeric(16,0)", kNotNull, {}, kIdentity},
    {"plan_no", "varchar(20)", kNotNull},
    {"send_flag", "varchar(1)"},
    {"ful_range", "varchar(50)"},
    {"send_column", "varchar(4)", kNotNull},
    {"send_date", "datetime"},
    {"card_id", "varchar(20)", kNotNull},
};
constexpr Column plain_master[] = {
    {"plan_no", "varchar(20)", kNotNull},
    {"plan_name", "varchar(50)", kNotNull},
    {"plan_memo", "varchar(200)"},
    {"sheet_type", "char(1)", kNotNull},
    {"oper_date", "datetime", kNotNull},
    {"oper_id", "varchar(6)"},
    {"work_date", "datetime"},
    {"confirm_man", "varchar(6)"},
    {"approve_flag", "varchar(1)", kNotNull},
    {"card_type", "varchar(2)"},
    {"begin_date", "datetime"},
    {"end_date", "datetime"},
    {"is_type", "char(1)"},
    {"birth_min", "int"},
    {"birth_max", "int"},
    {"is_birth", "int"},
    {"befor_day", "int"},
    {"branch_no", "varchar(6)"},
    {"perfect_flag", "varchar(50)"},
    {"send_flag", "varchar(1)"},
};
constexpr Column plain_detail[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"plan_no", "varchar(20)", kNotNull},
    {"send_type", "char(1)"},
    {"gift_type", "varchar(4)"},
    {"gift_num", "int"},
    {"gift_amt", "decimal(16,4)", kNotNull},
    {"valid_day", "int"},
    {"start_day", "int"},
    {"valid_day_mode", "varchar(1)", kNotNull, "0"},
    {"valid_begin_date", "datetime"},
    {"valid_end_date", "datetime"},
    {"server_no", "varchar(6)"},
    {"stored_flag", "varchar(1)"},
    {"astri_flag", "varchar(1)"},
    {"server_type", "varchar(4)"},
};
constexpr Column motherhood[] = {
    {"card_id", "varchar(20)", kNotNull},
    {"baby_sex", "varchar(2)"},
    {"baby_birthday_date", "datetime"},
    {"brand_1", "varchar(4)"},
    {"brand_2", "varchar(4)"},
    {"motherhood_identity_1", "varchar(40)"},
    {"motherhood_identity_2", "varchar(40)"},
    {"motherhood_identity_3", "varchar(40)"},
    {"motherhood_identity_4", "varchar(40)"},
    {"motherhood_identity_5", "varchar(40)"},
    {"baby_name", "varchar(40)"},
    {"baby_rem", "varchar(20)"},
    {"baby_property1", "varchar(40)"},
    {"baby_property2", "varchar(40)"},
    {"baby_property3", "varchar(40)"},
    {"baby_property4", "varchar(40)"},
    {"baby_property5", "varchar(40)"},
    {"baby_property6", "varchar(40)"},
    {"baby_property7", "varchar(40)"},
    {"baby_property8", "varchar(40)"},
    {"baby_property9", "varchar(40)"},
    {"baby_property10", "varchar(40)"},
    {"send_year", "varchar(4)"},
    {"modify_operid", "varchar(4)"},
    {"modify_branch", "varchar(6)"},
};
constexpr Column info_tag[] = {
    {"card_id", "varchar(20)", kNotNull},
    {"card_tag", "varchar(4)", kNotNull},
};
constexpr Column task_master[] = {
    {"sheet_no", "varchar(20)", kNotNull},
    {"approve_flag", "char(1)", kNull, "'0'"},
    {"Begin_date", "datetime"},
    {"end_date", "datetime"},
    {"Task_content", "varchar(255)"},
    {"Call_type", "char(1)", kNull, "'1'"},
    {"Plan_no", "varchar(20)"},
    {"Oper_id", "varchar(4)"},
    {"Oper_date", "datetime"},
    {"confirm_man", "varchar(4)"},
    {"work_date", "datetime"},
    {"finish_man", "varchar(6)"},
    {"finish_date", "datetime"},
    {"update_meno", "nvarchar(50)"},
};
constexpr Column task_detail[] = {
    {"flow_id", "numeric(18,0)", kNotNull, {}, kIdentity},
    {"sheet_no", "varchar(20)"},
    {"Sale_id", "varchar(10)"},
    {"Card_id", "varchar(20)"},
    {"Call_type", "char(1)", kNull, "'1'"},
    {"Status", "char(1)", kNull, "'1'"},
    {"Call_num", "int", kNull, "0"},
};
constexpr Column evaluate_item[] = {
    {"id", "numeric(18,0)", kNotNull, {}, kIdentity},
    {"shopid", "varchar(50)", kNotNull},
    {"openid", "varchar(50)"},
    {"orderno", "varchar(50)", kNotNull},
    {"branch_no", "varchar(6)"},
    {"order_date", "datetime"},
    {"sale_man", "varchar(6)"},
    {"item_no", "varchar(50)"},
    {"adultscontent", "varchar(255)"},
    {"oper_date", "datetime"},
    {"oper_man", "varchar(50)"},
    {"doflag", "char(1)"},
    {"opertel", "varchar(20)"},
    {"score", "smallint"},
    {"isreply", "char(1)"},
    {"memo", "varchar(200)"},
};
constexpr Column vip_item[] = {
    {"item_no", "varchar(20)", kNotNull, "''"},
    {"memo", "varchar(55)", kNotNull, "''"},
    {"draw_status", "varchar(1)", kNotNull, "'1'"},
};
constexpr Column vip_itemlist[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"card_id", "varchar(20)", kNotNull, "''"},
    {"item_no", "varchar(20)", kNotNull, "''"},
    {"send_qty", "numeric(16,4)", kNotNull, "0"},
    {"begin_date", "datetime"},
    {"end_date", "datetime"},
    {"draw_flag", "varchar(1)", kNotNull, "'0'"},
    {"branch_no", "varchar(6)", kNotNull, "''"},
    {"oper_id", "varchar(4)"},
    {"oper_date", "datetime"},
    {"draw_branch_no", "varchar(6)", kNotNull, "''"},
    {"draw_oper_id", "varchar(4)"},
    {"draw_oper_date", "datetime"},
    {"memo", "varchar(200)"},
    {"vmplan_no", "varchar(20)"},
};
constexpr Column vip_stored[] = {
    {"sheet_no", "varchar(20)", kNotNull},
    {"branch_no", "varchar(6)", kNotNull},
    {"cust_no", "varchar(20)"},
    {"cust_name", "varchar(100)"},
    {"tel_no", "varchar(20)"},
    {"server_no", "varchar(6)"},
    {"Server_name", "varchar(40)"},
    {"tot_num", "int"},
    {"tot_money", "decimal(16,4)"},
    {"real_money", "decimal(16,4)"},
    {"fav_money", "decimal(16,4)"},
    {"ret_num", "int"},
    {"oper_oper", "varchar(30)"},
    {"oper_date", "datetime"},
    {"memo", "varchar(100)"},
    {"volid_date", "datetime"},
    {"approve", "varchar(1)", kNull, "'0'"},
    {"approve_date", "datetime"},
    {"baby_name", "varchar(20)"},
    {"baby_sex", "varchar(2)"},
    {"bay_birth", "datetime"},
    {"Server_TypeCode", "varchar(8)"},
    {"sale_man", "varchar(4)"},
    {"stored_flag", "varchar(1)"},
    {"memo1", "varchar(100)"},
    {"pay_way", "varchar(20)", kNotNull, "'RMB'"},
    {"card_no", "varchar(20)"},
    {"vip_id", "varchar(20)"},
    {"month_count", "int"},
    {"send_flag", "varchar(1)"},
    {"vmplan_no", "varchar(20)"},
};
constexpr Column vip_stored_flow[] = {
    {"flow_id", "numeric(18,0)", kNotNull, {}, kIdentity},
    {"server_id", "varchar(20)"},
    {"server_no", "varchar(6)"},
    {"server_name", "varchar(40)"},
    {"consum_amt", "numeric(18,4)"},
    {"consum_real", "numeric(18,4)"},
    {"consum_pre", "numeric(18,4)"},
    {"consum_count", "int"},
    {"end_date", "datetime"},
    {"branch_no", "varchar(6)"},
    {"memo", "varchar(256)"},
    {"stored_flag", "char(1)"},
    {"valid_days", "int"},
    {"stop_flag", "char(1)", kNull, "'0'"},
    {"store_rate", "numeric(16,4)"},
    {"month_count", "int"},
};
constexpr Column vip_saveset[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"start_amt", "numeric(16,4)"},
    {"end_amt", "numeric(16,4)"},
    {"begin_date", "datetime", kNotNull},
    {"end_date", "datetime", kNotNull},
    {"send_amt", "numeric(16,4)"},
    {"branch_no", "u_branch_no"},
    {"set_type", "char(1)", kNotNull, "'0'"},
    {"item_clsno", "u_item_clsno"},
    {"valid_day", "int", kNull, "0"},
    {"item_no", "u_item_no"},
};
constexpr Column cn_flow[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"ciceroni_no", "varchar(10)", kNotNull, "''"},
    {"branch_no", "varchar(6)", kNotNull, "''"},
    {"ciceroni_id", "varchar(6)", kNotNull, "''"},
    {"sheet_no", "varchar(14)", kNotNull, "''"},
    {"oper_id", "varchar(4)", kNotNull, "''"},
    {"oper_date", "datetime"},
    {"memo", "varchar(255)", kNotNull, "''"},
    {"other1", "varchar(255)", kNotNull, "''"},
    {"other2", "varchar(255)", kNotNull, "''"},
    {"other3", "varchar(255)", kNotNull, "''"},
};

// ---- tables of the driver ----

constexpr Column qzpay[] = {
    {"branch_no", "varchar(6)", kNotNull},
    {"shop_no", "varchar(50)", kNotNull},
    {"shop_key", "varchar(50)", kNotNull},
    {"memo", "varchar(50)"},
};
constexpr Column mobile_paylog[] = {
    {"com_no", "numeric(16,0)", kNotNull, {}, kIdentity},
    {"pay_way", "varchar(10)"},
    {"flow_no", "varchar(50)"},
    {"oper_date", "datetime"},
    {"m_flow_no", "varchar(50)"},
    {"success", "varchar(1)"},
    {"memo", "varchar(255)"},
    {"com_flag", "varchar(1)"},
};
constexpr Column cn_history[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"sheet_no", "char(14)", kNotNull, "''"},
    {"trans_no", "char(2)", kNotNull, "''"},
    {"approve_flag", "char(1)", kNotNull, "''"},
    {"ciceroni_id", "varchar(6)", kNotNull, "''"},
    {"travel_id", "varchar(6)", kNotNull, "''"},
    {"branch_no", "varchar(6)", kNotNull, "''"},
    {"record_date", "datetime"},
    {"oper_id", "varchar(4)", kNotNull, "''"},
    {"oper_date", "datetime"},
    {"com_flag", "char(1)", kNotNull, "''"},
    {"ciceroni_no", "varchar(10)", kNotNull, "''"},
    {"people_num", "numeric(16,0)", kNotNull, "0"},
    {"people_amt", "numeric(16,4)", kNotNull, "0"},
    {"expect_amt", "numeric(16,4)", kNotNull, "0"},
    {"expect_rate", "numeric(16,4)", kNotNull, "0"},
    {"license_plate", "varchar(50)", kNotNull, "''"},
    {"license_type", "varchar(50)", kNotNull, "''"},
    {"guide_id", "varchar(6)", kNotNull, "''"},
    {"sor_cust", "varchar(100)", kNotNull, "''"},
    {"memo", "varchar(255)", kNotNull, "''"},
    {"other1", "varchar(255)", kNotNull, "''"},
    {"other2", "varchar(255)", kNotNull, "''"},
    {"other3", "varchar(255)", kNotNull, "''"},
    {"over_date", "datetime"},
    {"more_cic_flag", "varchar(1)", kNotNull, "'0'"},
};
constexpr Column bags_info[] = {
    {"item_no", "varchar(13)", kNotNull, {}, false, kChinese},
};
constexpr Column cpc_item[] = {
    {"flow_id", "numeric(16,0)", kNotNull, {}, kIdentity},
    {"cpc_no", "varchar(6)", kNotNull},
    {"item_no", "u_item_no", kNotNull},
    {"oper_date", "varchar(10)", kNotNull},
    {"spec_price", "numeric(16,4)", kNull, "0"},
    {"sale_price", "numeric(16,4)", kNull, "0"},
    {"display_position", "varchar(20)"},
    {"display_qty", "int", kNull, "0"},
    {"save_date", "int", kNull, "0"},
    {"spec_date", "int", kNull, "0"},
    {"memo", "varchar(100)"},
};
constexpr Column acc_partner[] = {
    {"ID", "int", kNotNull, {}, kIdentity},
    {"no", "varchar(20)", kNotNull},
    {"name", "varchar(40)", kNotNull},
    {"pwd", "varchar(100)", kNotNull},
    {"linkman", "varchar(20)"},
    {"tel", "varchar(20)"},
    {"mobile", "varchar(20)"},
    {"address", "varchar(100)"},
    {"status", "int", kNotNull},
    {"memo", "varchar(200)"},
    {"acc_item_no", "varchar(40)"},
};

// ---- dated steps 20200405 and 20210130 ----

constexpr Column item_multi_unit[] = {
    {"unit_id", "char(3)", kNotNull},
    {"unit_name", "varchar(40)", kNotNull},
    {"item_no", "varchar(30)", kNotNull},
    {"item_unit", "varchar(50)", kNotNull},
    {"memo", "varchar(100)"},
};
constexpr Column vip_info_sign[] = {
    {"card_id", "varchar(20)"},   {"oper_date", "datetime"},        {"acc_num", "numeric(10,2)"},
    {"dec_num", "numeric(10,2)"}, {"vip_acc_num", "numeric(10,2)"}, {"flow_no", "varchar(20)"},
    {"branch_no", "varchar(10)"},
};
constexpr Column deduct_flow[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"father_card", "varchar(20)", kNotNull},
    {"card_id", "varchar(20)"},
    {"deduct_no", "varchar(18)"},
    {"flow_no", "varchar(18)"},
    {"branch_no", "varchar(6)", kNotNull},
    {"oper_date", "datetime", kNotNull},
    {"item_no", "varchar(20)"},
    {"sale_qty", "decimal(16,4)"},
    {"sale_amt", "decimal(16,4)"},
    {"deduct_rate", "decimal(16,4)"},
    {"deduct_amt", "decimal(16,4)"},
    {"push_way", "char(1)"},
    {"plan_no", "varchar(20)"},
    {"deduct_type", "char(1)"},
    {"Fa_status", "char(1)"},
    {"fa_date", "datetime"},
    {"fa_flow_no", "varchar(20)"},
    {"deduct_rate2", "numeric(16,4)"},
    {"memo", "varchar(100)"},
};
constexpr Column father_master[] = {
    {"plan_no", "varchar(20)", kNotNull},
    {"plan_name", "varchar(50)", kNotNull},
    {"plan_memo", "varchar(200)"},
    {"oper_date", "datetime", kNotNull},
    {"oper_id", "varchar(6)"},
    {"work_date", "datetime"},
    {"confirm_man", "varchar(6)"},
    {"approve_flag", "varchar(1)", kNotNull},
    {"card_type", "varchar(2)"},
    {"begin_date", "datetime"},
    {"end_date", "datetime"},
    {"trans_no", "u_trans_no"},
    {"deduct_rate1", "numeric(16,4)"},
    {"deduct_rate2", "numeric(16,4)"},
    {"share_flag", "char(1)"},
};
constexpr Column father_detail[] = {
    {"flow_id", "numeric(14,0)", kNotNull, {}, kIdentity},
    {"plan_no", "varchar(20)", kNotNull},
    {"push_type", "char(1)", kNotNull},
    {"code_no", "varchar(20)", kNotNull},
    {"push_way", "char(1)", kNotNull},
    {"push_amt", "decimal(16,4)", kNotNull},
};
constexpr Column msp_accinfo[] = {
    {"flow_id", "numeric(18,0)", kNotNull, {}, kIdentity},
    {"supcust_no", "char(8)"},
    {"sheet_no", "varchar(20)"},
    {"approve_acc", "char(1)", kNull, "'0'"},
    {"approve_acc_desc", "varchar(255)"},
    {"approve_acc_optdate", "datetime"},
    {"approve_acc_date", "datetime"},
    {"approve_acc_man", "varchar(20)"},
    {"other1", "varchar(20)"},
    {"other2", "varchar(20)"},
    {"other3", "varchar(20)"},
};
constexpr Column computer_admin[] = {
    {"flowid", "numeric(10,0)", kNotNull, {}, kIdentity},
    {"pos_flag", "char(1)"},
    {"hostip", "varchar(20)"},
    {"hostname", "varchar(30)"},
    {"update_flag", "char(1)"},
    {"lastlogin_time", "datetime"},
};

constexpr Table kTables[] = {
    // base schema step, in the order it creates them
    {"t_rm_gift_type", gift_type, "gift_type_id"},
    {"t_rm_gift_type_branch", gift_type_branch, "gift_type_id,use_branch"},
    {"t_rm_gift_type_cnotgift", gift_type_cnotgift, "gift_type_id,gift_type_no"},
    {"t_rm_gift_type_extitem", gift_type_extitem, "gift_type_id,item_no"},
    {"t_vip_mk_plan_cond", plan_cond, "cond_no", "pk_t_vip_mk_plan_cond", true},
    {"t_vip_mk_plan_cond_card", plan_cond_card, "cond_no,card_id", "PK_t_vip_mk_plan_cond_card"},
    {"t_vip_mk_plan_detail", plan_detail, "plan_no,card_id", "PK_t_vip_mk_plan_detail"},
    {"t_vip_mk_plan_item", plan_item, "plan_no,item_no", "PK_t_vip_mk_plan_item"},
    {"t_vip_mk_plan_master", plan_master, "plan_no", "PK_t_vip_mk_plan_master", true},
    {"t_vip_mk_send_detail", send_detail, "flow_id", "pk_vip_mk_send_detail"},
    {"t_vip_mk_plain_master", plain_master, "plan_no"},
    {"t_vip_mk_plain_detail", plain_detail, "flow_id"},
    {"t_rm_vip_motherhood_identity", motherhood, "card_id"},
    {"t_rm_vip_info_tag", info_tag, "card_id,card_tag"},
    {"t_rm_task_master", task_master, "sheet_no"},
    {"t_rm_task_detail", task_detail, "flow_id"},
    {"wxsf_vip_sale_evaluate_item", evaluate_item, "id"},
    {"t_rm_vip_item", vip_item, "item_no"},
    {"t_rm_vip_itemlist", vip_itemlist, "flow_id"},
    {"t_rm_vip_stored", vip_stored, "sheet_no,branch_no"},
    {"t_rm_vip_stored_flow", vip_stored_flow, "flow_id"},
    {"t_rm_vip_saveset", vip_saveset, "flow_id,begin_date,end_date", "PK_T_RM_VIP_SAVESET"},
    {"t_cn_flow", cn_flow, "flow_id"},
    // the driver's own tables
    {"t_sys_qzpay", qzpay, "branch_no", "PK_t_sys_qzpay"},
    {"t_rm_mobile_paylog", mobile_paylog, "com_no"},
    {"t_cn_history", cn_history, "flow_id"},
    {"scb_bags_info", bags_info, "item_no"},
    {"t_rm_cpc_item", cpc_item, "flow_id", "PK_t_rm_cpc_item", false, false},
    {"t_bd_acc_partner", acc_partner, "ID", "PK_t_bd_acc_partner"},
    // dated steps
    {"t_bd_item_multi_unit", item_multi_unit, "unit_id,item_no"},
    {"t_rm_vip_info_sign", vip_info_sign, ""},
    {"t_vip_fathercard_deduct_flow", deduct_flow, "flow_id"},
    {"t_vip_father_card_master", father_master, "plan_no"},
    {"t_vip_father_card_detail", father_detail, "flow_id"},
    {"t_msp_accinfo", msp_accinfo, "flow_id"},
    {"t_sys_computer_admin", computer_admin, ""},
};

constexpr TableColumn kAddedColumns[] = {
    // base schema step
    {"t_rm_gift_certificate", {"memo", "varchar(255)"}},
    {"t_rm_gift_certificate", {"memo1", "varchar(255)"}},
    {"t_rm_gift_certificate", {"card_id", "varchar(20)"}},
    {"t_rm_gift_certificate", {"vmplan_no", "varchar(20)"}},
    {"t_rm_gift_certificate", {"sale_flow_no", "varchar(30)"}},
    {"t_rm_gift_certificate", {"bag_no", "varchar(20)"}},
    {"t_rm_vip_info", {"saledate_one", "datetime"}},
    {"t_rm_vip_info", {"saledate_last", "datetime"}},
    // the driver
    {"t_rm_saleflow_temp", {"flowno_rand", "varchar(14)"}},
    {"t_rm_saleflow_temp", {"flowno_type", "varchar(1)", kNotNull, "'0'"}},
    {"t_rm_saleflow_error", {"flowno_rand", "varchar(14)"}},
    {"t_rm_saleflow_error", {"flowno_type", "varchar(1)", kNotNull, "'0'"}},
    {"t_rm_payflow_temp", {"flowno_rand", "varchar(14)"}},
    {"t_rm_payflow_temp", {"flowno_type", "varchar(1)", kNotNull, "'0'"}},
    {"t_rm_payflow_error", {"flowno_rand", "varchar(14)"}},
    {"t_rm_payflow_error", {"flowno_type", "varchar(1)", kNotNull, "'0'"}},
    {"t_rm_gift_certificate", {"conpou_flag", "char(1)", kNotNull, "'0'"}},
    {"t_rm_saleflow", {"kz_flag", "char(1)", kNull, "'0'"}},
    {"t_rm_saleflow_error", {"kz_flag", "char(1)", kNull, "'0'"}},
    {"t_rm_saleflow_temp", {"kz_flag", "char(1)", kNull, "'0'"}},
    {"t_bd_item_cls", {"copy_rate", "numeric(16,4)", kNull, "0"}},
    {"t_mp_saleflow", {"cic_sheet_no", "varchar(14)", kNull, "''"}},
    {"t_mp_saleflow", {"order_wx_id", "numeric(18,0)", kNull, "0"}},
    {"t_rm_salecust_info", {"flowno_rand", "varchar(14)"}},
    {"t_rm_cpc_item", {"new_spec_price", "numeric(16,4)"}},
    {"t_rm_cpc_item", {"new_sale_price", "numeric(16,4)"}},
    {"t_rm_cpc_item", {"vip_price", "numeric(16,4)"}},
    {"t_rm_cpc_item", {"new_vip_price", "numeric(16,4)"}},
    {"t_rm_gift_certificate", {"sv_flag", "char(1)", kNull, "'0'"}},
    // dated steps
    {"t_rm_cashier", {"time_now", "varchar(50)"}},
    {"t_sys_menu", {"hit_count", "int", kNotNull, "0"}},
    {"t_sys_menu", {"com_flag", "char(1)", kNotNull, "'0'"}},
    {"mess_t_wx_flow", {"first", "varchar(100)"}},
    {"mess_t_wx_flow", {"keyword1", "varchar(100)"}},
    {"mess_t_wx_flow", {"keyword2", "varchar(100)"}},
    {"mess_t_wx_flow", {"keyword3", "varchar(100)"}},
    {"mess_t_wx_flow", {"keyword4", "varchar(100)"}},
    {"mess_t_wx_flow", {"keyword5", "varchar(100)"}},
    {"mess_t_wx_flow", {"remark", "varchar(1000)"}},
    {"mess_t_wx_flow", {"smstype", "varchar(2)"}},
    {"t_pm_sheet_detail", {"d_sort", "numeric(14,0)"}},
};

constexpr TableColumn kAlteredColumns[] = {
    {"t_rm_gift_certificate", {"gift_type", "varchar(4)"}},
    {"t_rm_cashier", {"cashier_grant", "varchar(80)"}},
};

constexpr Index kIndexes[] = {
    {"index_cradvipsign", "t_rm_vip_info_sign", "card_id"},
    {"index_oper_date", "t_rm_vip_info_sign", "oper_date"},
    {"t_vip_fathercard_deduct_flow_fathercard", "t_vip_fathercard_deduct_flow", "father_card"},
    {"t_vip_fathercard_deduct_flow_oper", "t_vip_fathercard_deduct_flow", "branch_no,oper_date,item_no"},
    {"t_vip_fathercard_deduct_flow_flowno", "t_vip_fathercard_deduct_flow", "flow_no"},
    {"t_vip_fathercard_deduct_flow_planno", "t_vip_fathercard_deduct_flow", "plan_no"},
    {"t_vip_father_card_detail_planno", "t_vip_father_card_detail", "plan_no"},
};

}  // namespace

std::span<const Table> tables() { return kTables; }
std::span<const TableColumn> added_columns() { return kAddedColumns; }
std::span<const TableColumn> altered_columns() { return kAlteredColumns; }
std::span<const Index> indexes() { return kIndexes; }

}  // namespace schemalift::engine
