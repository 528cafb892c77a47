// The upgrade command: the clicked handler of cb_1. One pass over the current database, and a
// second pass over the lakeside database when the connection found one on the same server.
#pragma once

namespace schemalift {

class WSchemalift;

void upgrade_command(WSchemalift& w);

}  // namespace schemalift
