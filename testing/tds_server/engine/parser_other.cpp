// The parser's rules of one statement family. The other statements: SET, DECLARE, cursors, EXEC, permissions
// and Service Broker.
#include "parser_impl.h"

namespace tsql::parsing {

// Service Broker's statements: BEGIN DIALOG [CONVERSATION], BEGIN CONVERSATION TIMER, END
// CONVERSATION, SEND ON CONVERSATION, RECEIVE, GET / MOVE CONVERSATION and WAITFOR (RECEIVE
// ... | GET CONVERSATION GROUP ...) [, TIMEOUT n]: read to the statement's end, not run.
StmtP Parser::broker_stmt(const Token& start) {
    const std::string w = fold(start.text);
    bool conversation = word_is(peek(), "conversation");
    if (!((w == "begin" && (conversation || word_is(peek(), "dialog"))) ||
          ((w == "end" || w == "get" || w == "move") && conversation) ||
          (w == "send" && word_is(peek(), "on")) || w == "receive" ||
          (w == "waitfor" && is_op_at(peek(), "("))))
        return nullptr;
    std::string what =
        upper_word(w) + (w == "receive" || w == "waitfor" ? "" : " " + upper_word(peek().text));
    ++p_;
    if (w == "waitfor") {
        if (!word_is(peek(), "receive") && !(word_is(peek(), "get") && word_is(peek(2), "conversation"))) {
            ++p_;
            fail();
        }
        skip_parenthesised();
        if (accept_op(",")) {
            expect("timeout");
            expr();
        }
    } else {
        skip_to_statement_end();
    }
    return finish(start, UnrunStmt{what});
}

// GRANT | DENY | REVOKE [GRANT OPTION FOR] permission [(columns)] [, ...]
//     [ON [class ::] object [(columns)]] {TO | FROM} principal [, ...]
//     [WITH GRANT OPTION] [CASCADE] [AS principal]
StmtP Parser::permission_stmt(const Token& start) {
    const bool revoke = word_is(start, "revoke");
    PermissionStmt s;
    s.action = revoke                   ? PermissionStmt::Action::Revoke
               : word_is(start, "deny") ? PermissionStmt::Action::Deny
                                        : PermissionStmt::Action::Grant;
    ++p_;
    if (revoke && accept("grant")) {
        expect("option");
        expect("for");
    }
    // The permissions: words (SELECT, EXECUTE, VIEW DEFINITION, CREATE TABLE, ALL
    // PRIVILEGES ...), each with an optional column list.
    bool any = false;
    bool next_permission = true;
    while (!at_end() && !is("on") && !is("to") && !(revoke && is("from"))) {
        if (cur().type != T::Ident) fail();
        if (next_permission)
            s.permissions.push_back(fold(cur().text));
        else
            s.permissions.back() += " " + fold(cur().text);
        next_permission = false;
        ++p_;
        any = true;
        if (accept_op("(")) {
            identifier();
            while (accept_op(",")) identifier();
            expect_op(")");
        }
        if (accept_op(","))
            next_permission = true;
        else if (!is("on") && !is("to") && !(revoke && is("from")) && cur().type != T::Ident)
            fail();
    }
    if (!any) fail();
    if (accept("on")) {
        // A securable class: OBJECT::, SCHEMA:: ...
        if (cur().type == T::Ident && peek().type == T::Op && peek().text == ":") {
            s.securable_class = cur().text;
            ++p_;
            expect_op(":");
            expect_op(":");
        }
        s.object = multipart();
        if (accept_op("(")) {
            identifier();
            while (accept_op(",")) identifier();
            expect_op(")");
        }
    }
    if (!accept("to") && !(revoke && accept("from"))) fail();
    auto principal = [&] {
        if (cur().type != T::Ident && cur().type != T::QuotedIdent) fail();
        s.principals.push_back(cur().text);
        ++p_;
    };
    principal();
    while (accept_op(",")) principal();
    if (accept("with")) {
        expect("grant");
        expect("option");
    }
    accept("cascade");
    if (accept("as")) principal();
    return finish(start, std::move(s));
}

StmtP Parser::set_stmt(const Token& start) {
    ++p_;
    if (cur().type == T::Variable && is_op_at(peek(), ".")) {
        // SET @x.modify('xml dml')
        ExprP call = primary();
        if (call->kind != Expr::Kind::NotRun) fail();
        return finish(start, UnrunStmt{"SET @variable.modify()"});
    }
    if (cur().type == T::Variable) {
        SetVariableStmt s;
        s.variable = cur().text;
        ++p_;
        Expr v;
        v.kind = Expr::Kind::Variable;
        v.name = {s.variable};
        if (ExprP value = compound_assignment(std::move(v))) {
            s.value = std::move(value);
        } else {
            expect_op("=");
            if (accept("cursor"))
                s.cursor = cursor_def(false, false);
            else
                s.value = expr();
        }
        return finish(start, std::move(s));
    }
    if (cur().type != T::Ident) fail();
    std::string first = fold(cur().text);
    if (first == "transaction") {
        ++p_;
        expect("isolation");
        expect("level");
        SetIsolationStmt s;
        while (cur().type == T::Ident && (is("read") || is("uncommitted") || is("committed") ||
                                          is("repeatable") || is("serializable") || is("snapshot"))) {
            s.level += (s.level.empty() ? "" : " ") + fold(cur().text);
            ++p_;
        }
        if (s.level.empty()) fail();
        return finish(start, std::move(s));
    }
    if (first == "identity_insert") {
        ++p_;
        SetIdentityInsertStmt s;
        s.table = multipart();
        if (accept("on"))
            s.on = true;
        else
            expect("off");
        return finish(start, std::move(s));
    }
    SetOptionStmt s;
    do {
        if (cur().type != T::Ident) fail();
        s.options.push_back(fold(cur().text));
        ++p_;
    } while (accept_op(","));
    if (accept("on"))
        s.on = true;
    else if (accept("off"))
        s.on = false;
    else if (cur().type == T::Integer || cur().type == T::Ident || cur().type == T::String ||
             cur().type == T::NString || cur().type == T::QuotedIdent || cur().type == T::Variable ||
             is_op("-")) {
        std::string v = cur().text;
        if (accept_op("-")) {
            if (cur().type != T::Integer) fail();  // SET DEADLOCK_PRIORITY -5
            v = "-" + cur().text;
        }
        ++p_;
        s.value = std::move(v);
    } else {
        fail();
    }
    return finish(start, std::move(s));
}

StmtP Parser::declare_stmt(const Token& start) {
    ++p_;
    if (cur().type != T::Variable) return declare_cursor_stmt(start);
    DeclareStmt s;
    do {
        if (cur().type != T::Variable) fail();
        Declaration d;
        d.variable = cur().text;
        // Variables are the batch's, whatever block declares them (134 as the batch compiles).
        if (!declared_.insert(d.variable).second) compile_error(134, {d.variable}, cur());
        ++p_;
        accept("as");
        if (is("table")) {
            ++p_;
            d.table = table_type();
        } else if (accept("cursor")) {
            d.cursor = true;
        } else {
            d.type = type_ref();
            if (accept_op("=")) d.initial = expr();
        }
        s.variables.push_back(std::move(d));
    } while (accept_op(","));
    return finish(start, std::move(s));
}

// DECLARE name [INSENSITIVE] [SCROLL] CURSOR FOR select ... (the ISO form), or
// DECLARE name CURSOR [options] FOR select ...
StmtP Parser::declare_cursor_stmt(const Token& start) {
    DeclareCursorStmt s;
    s.name = identifier();
    bool insensitive = accept("insensitive");
    bool scroll = accept("scroll");
    expect("cursor");
    s.cursor = cursor_def(insensitive, scroll);
    return finish(start, std::move(s));
}

// The options after CURSOR, FOR select and its FOR READ ONLY / FOR UPDATE [OF columns].
CursorDefP Parser::cursor_def(bool insensitive, bool scroll) {
    // FORWARD_ONLY unless SCROLL, STATIC, KEYSET or DYNAMIC says otherwise (the ISO form:
    // unless SCROLL).
    auto c = std::make_shared<CursorDef>();
    c->scroll = scroll;
    c->snapshot = c->read_only = insensitive;
    bool iso = insensitive || scroll, forward_only = false;
    while (!iso && cur().type == T::Ident && !is("for")) {
        std::string w = fold(cur().text);
        if (w == "local")
            c->local = true;
        else if (w == "forward_only")
            forward_only = true;
        else if (w == "scroll" || w == "dynamic")
            c->scroll = true;
        else if (w == "keyset")
            c->scroll = c->snapshot = true;
        else if (w == "static")
            c->scroll = c->snapshot = c->read_only = true;
        else if (w == "fast_forward" || w == "read_only")
            c->read_only = true;
        else if (w != "global" && w != "scroll_locks" && w != "optimistic" && w != "type_warning")
            fail();
        ++p_;
    }
    if (forward_only) c->scroll = false;
    expect("for");
    c->select = select_stmt();
    if (accept("for")) {
        if (accept("read")) {
            expect("only");
            c->read_only = true;
        } else {
            expect("update");
            if (accept("of")) do
                    c->update_columns.push_back(identifier());
                while (accept_op(","));
        }
    }
    return c;
}

// [GLOBAL] cursor_name | @cursor_variable
CursorName Parser::cursor_name() {
    CursorName n;
    if (cur().type == T::Variable) {
        n.name = cur().text;
        ++p_;
        return n;
    }
    if (is("global") && (peek().type == T::Ident || peek().type == T::QuotedIdent)) {
        ++p_;
        n.global = true;
    }
    n.name = identifier();
    return n;
}

// OPEN, CLOSE, DEALLOCATE cursor; FETCH [NEXT | PRIOR | FIRST | LAST | ABSOLUTE n |
// RELATIVE n] [FROM] cursor [INTO @v, ...]
StmtP Parser::cursor_stmt(const Token& start) {
    const std::string w = fold(start.text);
    ++p_;
    if (w != "fetch") {
        using A = CursorStmt::Action;
        CursorStmt s{w == "open" ? A::Open : w == "close" ? A::Close : A::Deallocate, cursor_name()};
        return finish(start, std::move(s));
    }
    FetchStmt s;
    using D = FetchStmt::Direction;
    static constexpr std::pair<std::string_view, D> kDirections[] = {
        {"next", D::Next}, {"prior", D::Prior},       {"first", D::First},
        {"last", D::Last}, {"absolute", D::Absolute}, {"relative", D::Relative}};
    for (const auto& [word, direction] : kDirections) {
        if (!is(word)) continue;
        // A direction word that FROM, a cursor or its number follows (else it names the cursor).
        const Token& next = peek();
        bool number = direction == D::Absolute || direction == D::Relative;
        bool names_cursor = next.type == T::Ident || next.type == T::QuotedIdent || next.type == T::Variable;
        if (!number && !names_cursor) break;
        ++p_;
        s.direction = direction;
        if (number) s.offset = unary();
        break;
    }
    accept("from");
    s.cursor = cursor_name();
    if (accept("into")) {
        do {
            if (cur().type != T::Variable) fail();
            s.into.push_back(cur().text);
            ++p_;
        } while (accept_op(","));
    }
    return finish(start, std::move(s));
}

// return_variable: EXEC @r = procedure, where the procedure's return code goes.
StmtP Parser::exec_call(const Token& start, std::string return_variable) {
    ExecStmt s;
    s.return_variable = std::move(return_variable);
    // EXEC ..name: the database and schema left out (the current ones), as ODBC drivers call
    // ..sp_stored_procedures.
    std::vector<std::string> leading;
    while (is_op(".") && leading.size() < 2) {
        ++p_;
        leading.emplace_back();
    }
    s.procedure = table_name();  // EXEC @name: the procedure whose name the variable holds
    if (!leading.empty()) s.procedure.insert(s.procedure.begin(), leading.begin(), leading.end());
    if (!at_end() && !is_op(";") && !starts_statement()) {
        do {
            std::string nm;
            if (cur().type == T::Variable && peek().type == T::Op && peek().text == "=") {
                nm = cur().text;
                p_ += 2;
            }
            s.arg_names.push_back(nm);
            s.arg_default.push_back(is("default"));
            if (at_identifier() && !(peek().type == T::Op && (peek().text == "(" || peek().text == "."))) {
                // A bare word argument is a string, as in EXEC sp_addtype u_x, 'varchar(10)'.
                s.args.push_back(literal_string(cur()));
                ++p_;
            } else if (is("default")) {
                // DEFAULT: the parameter's own default, which for the system procedures
                // here is the same as not giving it (NULL).
                ++p_;
                Expr null;
                null.type = SqlType{TypeId::Int, 0, 0, 0};
                s.args.push_back(make(std::move(null)));
            } else {
                s.args.push_back(expr());
            }
            bool output = accept("output");
            output = accept("out") || output;
            s.arg_output.push_back(output);
        } while (accept_op(","));
    }
    if (is("with") && word_is(peek(), "recompile")) p_ += 2;
    return finish(start, std::move(s));
}

StmtP Parser::exec_stmt(const Token& start) {
    ++p_;
    if (accept("as")) {
        // EXECUTE AS {CALLER | SELF | OWNER | USER = 'name' | LOGIN = 'name'} [WITH ...]
        skip_to_statement_end();
        return finish(start, UnrunStmt{"EXECUTE AS"});
    }
    if (accept_op("(")) {
        ExecStringStmt s{expr()};
        expect_op(")");
        return finish(start, std::move(s));
    }
    std::string return_variable;
    if (cur().type == T::Variable && peek().type == T::Op && peek().text == "=") {
        return_variable = cur().text;
        p_ += 2;
    }
    return exec_call(start, return_variable);
}

StmtP Parser::use_stmt(const Token& start) {
    ++p_;
    return finish(start, UseStmt{identifier()});
}

StmtP Parser::print_stmt(const Token& start) {
    ++p_;
    return finish(start, PrintStmt{expr()});
}

// {ENABLE | DISABLE} TRIGGER {name [, ...] | ALL} ON {object | DATABASE | ALL SERVER}; without
// TRIGGER the word starts no statement.
StmtP Parser::trigger_switch_stmt(const Token& start) {
    if (!word_is(peek(), "trigger")) return nullptr;
    TriggerSwitchStmt s;
    s.enable = is("enable");
    p_ += 2;
    if (!accept("all")) do
            s.triggers.push_back(multipart());
        while (accept_op(","));
    expect("on");
    if (accept("all"))
        expect("server");
    else if (!accept("database"))
        s.table = multipart();
    return finish(start, std::move(s));
}

// RECONFIGURE, DBCC and CHECKPOINT: read to their end, changing nothing.
StmtP Parser::word_skipped_stmt(const Token& start) {
    ++p_;
    return skipped_stmt(start);
}

// KILL, SETUSER and REVERT, and the forms of BACKUP and RESTORE not modelled, are read to their
// end, not run.
StmtP Parser::unrun_stmt(const Token& start) {
    ++p_;
    skip_to_statement_end();
    return finish(start, UnrunStmt{upper_word(start.text)});
}

// The database of BACKUP or RESTORE: a name or an @variable holding it.
void Parser::backup_database_name(std::string& name, ExprP& variable) {
    if (cur().type == T::Variable)
        variable = primary();
    else
        name = identifier();
}

// DISK = path (a string or an @variable), after TO or FROM.
ExprP Parser::backup_device() {
    expect("disk");
    expect_op("=");
    return primary();
}

// STATS [= n]: n percent, 10 when not written.
int Parser::stats_option() {
    if (!accept_op("=")) return 10;
    return static_cast<int>(integer_literal());
}

// BACKUP DATABASE name TO DISK = path [WITH option [, ...]]; BACKUP LOG, differential and
// file backups and other devices are read to their end, not run.
StmtP Parser::backup_stmt(const Token& start) {
    if (!word_is(peek(), "database") || word_is(peek(2), "log")) return unrun_stmt(start);
    p_ += 2;
    BackupStmt s;
    backup_database_name(s.database, s.database_variable);
    if (is_op("(") || is("file") || is("filegroup") || is("read_write_filegroups")) {
        skip_to_statement_end();
        return finish(start, UnrunStmt{"BACKUP DATABASE of files or filegroups"});
    }
    expect("to");
    if (!is("disk")) {
        skip_to_statement_end();
        return finish(start, UnrunStmt{"BACKUP DATABASE to a device other than DISK"});
    }
    s.disk = backup_device();
    if (is_op(",")) {
        skip_to_statement_end();
        return finish(start, UnrunStmt{"BACKUP DATABASE to several devices"});
    }
    if (accept("with")) {
        do {
            if (accept("copy_only"))
                s.copy_only = true;
            else if (accept("checksum"))
                s.checksum = true;
            else if (accept("no_checksum"))
                s.checksum = false;
            else if (accept("init"))
                s.init = true;
            else if (accept("noinit"))
                s.init = false;
            else if (accept("format"))
                s.format = s.init = true;
            else if (accept("noformat"))
                s.format = false;
            else if (accept("compression"))
                s.compression = true;
            else if (accept("no_compression"))
                s.compression = false;
            else if (accept("stats"))
                s.stats = stats_option();
            else if (accept("name")) {
                expect_op("=");
                s.name = primary();
            } else if (accept("description")) {
                expect_op("=");
                s.description = primary();
            } else if (is("differential")) {
                skip_to_statement_end();
                return finish(start, UnrunStmt{"BACKUP DATABASE WITH DIFFERENTIAL"});
            } else if (accept("skip") || accept("noskip") || accept("rewind") || accept("norewind") ||
                       accept("unload") || accept("nounload") || accept("continue_after_error") ||
                       accept("stop_on_error")) {
            } else if (accept("buffercount") || accept("maxtransfersize") || accept("blocksize") ||
                       accept("medianame") || accept("mediadescription") || accept("expiredate") ||
                       accept("retaindays")) {
                expect_op("=");
                primary();
            } else {
                fail();
            }
        } while (accept_op(","));
    }
    return finish(start, std::move(s));
}

// RESTORE DATABASE name [FROM DISK = path] [WITH option [, ...]], RESTORE VERIFYONLY |
// HEADERONLY | FILELISTONLY FROM DISK = path [WITH ...]; RESTORE LOG, LABELONLY and restores from
// other devices are read to their end, not run.
StmtP Parser::restore_stmt(const Token& start) {
    using K = RestoreStmt::Kind;
    RestoreStmt s;
    const Token& what = peek();
    if (word_is(what, "database"))
        s.kind = K::Database;
    else if (word_is(what, "verifyonly"))
        s.kind = K::VerifyOnly;
    else if (word_is(what, "headeronly"))
        s.kind = K::HeaderOnly;
    else if (word_is(what, "filelistonly"))
        s.kind = K::FileListOnly;
    else
        return unrun_stmt(start);
    p_ += 2;
    if (s.kind == K::Database) backup_database_name(s.database, s.database_variable);
    const bool from = accept("from");
    if (from && s.kind == K::Database && accept("database_snapshot")) {
        // RESTORE DATABASE name FROM DATABASE_SNAPSHOT = 's'
        expect_op("=");
        s.snapshot = primary();
        return finish(start, std::move(s));
    }
    if (from) {
        if (!is("disk")) {
            skip_to_statement_end();
            return finish(start, UnrunStmt{"RESTORE from a device other than DISK"});
        }
        s.disk = backup_device();
        if (is_op(",")) {
            skip_to_statement_end();
            return finish(start, UnrunStmt{"RESTORE from several devices"});
        }
    } else if (s.kind != K::Database) {
        fail();
    }
    if (accept("with")) {
        do {
            if (accept("replace"))
                s.replace = true;
            else if (accept("recovery"))
                s.recovery = true;
            else if (accept("norecovery"))
                s.recovery = false;
            else if (accept("checksum"))
                s.checksum = true;
            else if (accept("no_checksum"))
                s.checksum = false;
            else if (accept("stats"))
                s.stats = stats_option();
            else if (accept("file")) {
                expect_op("=");
                s.file = static_cast<int>(integer_literal());
            } else if (accept("move")) {
                ExprP logical = primary();
                expect("to");
                s.moves.emplace_back(std::move(logical), primary());
            } else if (is("standby") || is("stopat") || is("partial")) {
                skip_to_statement_end();
                return finish(start, UnrunStmt{"RESTORE WITH " + upper_word(cur().text)});
            } else if (accept("rewind") || accept("norewind") || accept("unload") || accept("nounload") ||
                       accept("continue_after_error") || accept("stop_on_error") ||
                       accept("keep_replication") || accept("restricted_user") || accept("loadhistory")) {
            } else if (accept("buffercount") || accept("maxtransfersize") || accept("blocksize") ||
                       accept("mediapassword") || accept("password") || accept("medianame")) {
                expect_op("=");
                primary();
            } else {
                fail();
            }
        } while (accept_op(","));
    }
    return finish(start, std::move(s));
}

}  // namespace tsql::parsing
