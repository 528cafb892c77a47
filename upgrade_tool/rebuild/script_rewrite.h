// Splitting a stored-program script into its drop text and a CREATE statement that the
// server stores encrypted.
#pragma once

#include "../host/text.h"

namespace schemalift {

// The clause inserted into the CREATE header, exactly as the server receives it.
inline constexpr std::string_view kEncryptionClause = " with ENCRYPTION ";

// In: as_create holds the whole script of one stored program (drop part, a line "go", the
// CREATE statement). On true: as_create holds the rewritten CREATE statement and as_drop the
// drop text. On false as_drop is untouched and as_create must not be used.
bool wf_get_sql_go(Text& as_create, Text& as_drop);

}  // namespace schemalift
