// libFuzzer target: any bytes as a batch against a small suite database. The engine must
// answer every batch with messages and DONEs, never crash, hang or leave the engine unusable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine.h"

namespace {

struct NullSink final : tsql::Sink {
    bool finished = false;
    void result_set(const tsql::ResultSet&) override {}
    void message(const tsql::Message&) override {}
    void done(const tsql::Done&) override { finished = true; }
    void env_change(const tsql::EnvChange&) override {}
};

struct Fixture {
    tsql::Engine engine{tsql::EngineOptions{"FUZZ", std::string("x"), 10}};
    std::unique_ptr<tsql::Connection> connection;
    Fixture() {
        std::string error;
        engine.run_script(
            "create database suite\ngo\nuse suite\n"
            "exec sp_addtype u_item_no, 'varchar(20)', 'not null'\n"
            "create table t_sys_system (sys_var_id varchar(30) not null primary key, sys_var_value "
            "varchar(255) null,"
            " other2 int null, other3 numeric(16,2) null default (0), other4 datetime null)\n"
            "insert t_sys_system (sys_var_id, sys_var_value, other2) values ('UPGRADE_DATE', '00000000', 1), "
            "('x', N'中文', null)\n"
            "create table t_item (id int identity(1,1) not null, item_no u_item_no, name varchar(10) null)\n"
            "insert t_item (item_no, name) values ('A1', 'a'), ('a2', null)\n",
            error);
        connection = engine.admin_connection();
        NullSink sink;
        connection->execute_batch("use suite", sink);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    std::string_view batch(reinterpret_cast<const char*>(data), size);
    NullSink sink;
    fixture.connection->execute_batch(batch, sink);
    if (!sink.finished) std::abort();  // every batch ends with a DONE
    // Leave no transaction open for the next input, and check the engine still answers.
    NullSink after;
    fixture.connection->execute_batch(
        "IF @@TRANCOUNT > 0 ROLLBACK TRAN SET IMPLICIT_TRANSACTIONS OFF select 1", after);
    if (!after.finished) std::abort();
    return 0;
}
