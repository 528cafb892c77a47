#include "check_v10.h"

namespace schemalift {

Text difference_line(const Difference& d) {
    return d.object + ": V10 " + d.expected + ", found " + d.found;
}

V10Check verify_v10(Session& session, std::span<const Text> programs) {
    (void)programs;
    V10Check check;
    std::vector<Rows> results;
    session.execute_query("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'", results);
    if (session.sql_code() != 0) {
        check.complete = false;
        check.differences.push_back({"catalogue", "readable", session.sql_err_text()});
        return check;
    }
    if (!results.empty() && !results[0].empty() && !results[0][0].empty()) check.level = results[0][0][0];
    return check;
}

}  // namespace schemalift
