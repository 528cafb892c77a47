// The schema upgrade: the driver with its date gates and the three schema functions.
#pragma once

#include "../host/host.h"
#include "../host/session.h"

namespace schemalift {

// The level the database has reached; a missing row reads as "00000000".
inline constexpr char kLevelSelect[] =
    "select isnull ( max ( sys_var_value ) , '00000000' ) from t_sys_system where sys_var_id ='UPGRADE_DATE'";

// Reads UPGRADE_DATE, picks the entry point and runs steps A, B and C with their commits.
void wf_dbupgrade_2007(Host& host, Session& session);

// The base schema step (step A1), and the dated steps (B1 and C12).
void wf_create_table(Session& session);
void wf_create_table_20200405(Session& session);
void wf_create_table_20210130(Session& session);

}  // namespace schemalift
