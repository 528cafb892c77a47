#include "application.h"

namespace schemalift {
namespace {

#if defined(SCHEMALIFT_DEVELOPER)
constexpr bool kDeveloperMode = true;
#else
constexpr bool kDeveloperMode = false;
#endif

}  // namespace

schemalift_pos::schemalift_pos()
    : tool_settings_(load_tool_settings()),
      session_(tool_settings_.odbc_driver, 10, transport_security(tool_settings_)) {
    session_.set_program_name(Text(kWindowProgramName));
}

schemalift_pos::~schemalift_pos() {
    if (session_.connected()) session_.disconnect();
}

int schemalift_pos::open(Host& host, const std::function<int(WSchemalift&)>& run_window) {
    WSchemalift w_schemalift(host, session_, tool_settings_, kDeveloperMode);
    return run_window(w_schemalift);
}

}  // namespace schemalift
