// Recursive-descent parser of the engine's T-SQL subset. Hand-written: Debian has no
// library that parses T-SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "programs.h"

namespace tsql {

// The batch's tokens; throws SqlError (105 and 102, or 113) for an unclosed quotation mark or
// comment.
std::vector<Token> tokenize(std::string_view sql);
using programs::is_reserved_keyword;  // in any case

// Parses every statement of a batch; throws SqlError (102/156/111 ...) on the first syntax error.
Batch parse_batch(std::string_view sql);
// The same over the batch's tokens, when the caller has them already.
Batch parse_batch(std::string_view sql, std::vector<Token> tokens);

// When the batch creates or alters a stored program (its first statement is CREATE/ALTER
// PROCEDURE, PROC, FUNCTION, TRIGGER or VIEW), the kind in lower case ("procedure" ...).
std::string program_statement_kind(const std::vector<Token>& tokens, bool& is_alter);

}  // namespace tsql
