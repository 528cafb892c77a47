#include "fake_backend.h"

#include <algorithm>
#include <cctype>

namespace tds_test {
namespace {

using tsql::TypeId;

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!r.empty() && std::isspace(static_cast<unsigned char>(r.back()))) r.pop_back();
    while (!r.empty() && std::isspace(static_cast<unsigned char>(r.front()))) r.erase(r.begin());
    return r;
}

tsql::ColumnInfo column(std::string name, TypeId t, int length = 0, int precision = 0, int scale = 0) {
    tsql::ColumnInfo c;
    c.name = std::move(name);
    c.type = t;
    c.length = length;
    c.precision = precision;
    c.scale = scale;
    return c;
}

tsql::ResultSet all_types() {
    tsql::ResultSet rs;
    rs.columns = {column("c_char", TypeId::Char, 6),
                  column("c_varchar", TypeId::VarChar, 20),
                  column("c_text", TypeId::Text, 0x7FFFFFFF),
                  column("c_nchar", TypeId::NChar, 4),
                  column("c_nvarchar", TypeId::NVarChar, 20),
                  column("c_ntext", TypeId::NText, 0x7FFFFFFF),
                  column("c_int", TypeId::Int),
                  column("c_smallint", TypeId::SmallInt),
                  column("c_tinyint", TypeId::TinyInt),
                  column("c_bigint", TypeId::BigInt),
                  column("c_bit", TypeId::Bit),
                  column("c_decimal", TypeId::Decimal, 0, 12, 3),
                  column("c_money", TypeId::Money),
                  column("c_datetime", TypeId::DateTime),
                  column("c_smalldatetime", TypeId::SmallDateTime),
                  column("c_float", TypeId::Float),
                  column("c_varchar_max", TypeId::VarChar, -1)};
    // 2026-12-18 is day 46372 after 1900-01-01; 13:45:30.500 is 14859150 ticks of 1/300 s.
    rs.rows.push_back({std::string("中a"), std::string("门店"), std::string("长文本"), std::string("中"),
                       std::string("收银员"), std::string("备注"), std::int64_t{-2147483647 - 1},
                       std::int64_t{-32768}, std::int64_t{255}, std::int64_t{9007199254740993},
                       std::int64_t{1}, tsql::Decimal{-123456789, 12, 3},
                       tsql::Decimal{-922337203685477, 19, 4}, tsql::DateTime{46372, 14859150},
                       tsql::DateTime{46372, 14859150}, 0.25, std::string(9000, 'x')});
    rs.rows.push_back(tsql::Row(rs.columns.size()));
    return rs;
}

class FakeConnection final : public tsql::Connection {
public:
    FakeConnection(FakeBackend& b, std::string user, std::string db)
        : backend_(b), user_(std::move(user)), db_(std::move(db)) {
        ++backend_.open_connections;
    }
    ~FakeConnection() override { --backend_.open_connections; }

    void execute_batch(std::string_view sql, tsql::Sink& sink,
                       const std::vector<tsql::Param>& params) override {
        std::string s = lower(sql);
        auto done = [&](bool count, std::int64_t n, bool error = false) {
            sink.done({count, n, error, false});
        };
        if (s == "select 1") {
            sink.result_set({{column("", TypeId::Int)}, {{std::int64_t{1}}}});
            return done(true, 1);
        }
        if (s == "select types") {
            sink.result_set(all_types());
            return done(true, 2);
        }
        if (s.rfind("select rows ", 0) == 0) {
            tsql::ResultSet rs{{column("n", TypeId::Int), column("name", TypeId::VarChar, 100)}, {}};
            std::int64_t n = std::stoll(s.substr(12));
            for (std::int64_t i = 0; i < n; ++i) rs.rows.push_back({i, "第" + std::to_string(i) + "行"});
            sink.result_set(rs);
            return done(true, n);
        }
        if (s == "select * from nosuch") {
            sink.message({208, 1, 16, "Invalid object name 'nosuch'.", "", 1});
            return done(false, 0, true);
        }
        if (s == "print hello") {
            sink.message({0, 1, 0, "hello", "", 1});
            return done(false, 0);
        }
        if (s == "insert") return done(true, 1);
        if (s.rfind("set ", 0) == 0) return done(false, 0);
        if (s.rfind("use ", 0) == 0) {
            std::string old = db_;
            db_ = std::string(sql.substr(sql.find_first_not_of(" \t", sql.find_first_of(" \t"))));
            sink.env_change({tsql::EnvChange::Kind::Database, db_, old, 0});
            sink.message({5701, 1, 0, "Changed database context to '" + db_ + "'.", "", 1});
            return done(false, 0);
        }
        if (s == "begin tran") return begin_transaction(sink);
        if (s == "commit") return commit_transaction(sink);
        if (s == "rollback") return rollback_transaction(sink);
        if (s == "select @@trancount") {
            sink.result_set({{column("", TypeId::Int)}, {{std::int64_t{trancount_}}}});
            return done(true, 1);
        }
        tsql::ResultSet rs;
        if (params.empty()) {
            rs.columns.push_back(column("text", TypeId::NVarChar, -1));
            rs.rows.push_back({std::string(sql)});
        } else {
            rs.rows.emplace_back();
            for (const auto& p : params) {
                rs.columns.push_back(p.type);
                rs.columns.back().name = p.name;
                rs.rows.back().push_back(p.value);
            }
        }
        sink.result_set(rs);
        done(true, 1);
    }

    void begin_transaction(tsql::Sink& sink) override {
        if (trancount_++ == 0) {
            descriptor_ = ++next_descriptor_;
            sink.env_change({tsql::EnvChange::Kind::BeginTran, "", "", descriptor_});
        }
        sink.done({false, 0, false, false});
    }
    void commit_transaction(tsql::Sink& sink) override { end(sink, tsql::EnvChange::Kind::CommitTran); }
    void rollback_transaction(tsql::Sink& sink) override { end(sink, tsql::EnvChange::Kind::RollbackTran); }

    std::string current_database() const override { return db_; }
    int trancount() const override { return trancount_; }
    std::uint64_t transaction_descriptor() const override { return trancount_ ? descriptor_ : 0; }
    std::string user() const override { return user_; }
    int spid() const override { return 51; }
    std::optional<tsql::Value> batch_variable(std::string_view) const override { return std::nullopt; }

private:
    void end(tsql::Sink& sink, tsql::EnvChange::Kind kind) {
        if (trancount_ == 0) {
            sink.message({3902, 1, 16,
                          "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", "", 1});
            sink.done({false, 0, true, false});
            return;
        }
        trancount_ = 0;
        sink.env_change({kind, "", "", descriptor_});
        sink.done({false, 0, false, false});
    }

    FakeBackend& backend_;
    std::string user_;
    std::string db_;
    int trancount_ = 0;
    std::uint64_t descriptor_ = 0;
    inline static std::atomic<std::uint64_t> next_descriptor_{0};
};

}  // namespace

FakeBackend::LoginOutcome FakeBackend::login(const tsql::LoginRequest& r) {
    LoginOutcome o;
    if (r.user != "sa" && r.user != "clerk") {
        o.error = tsql::Message{18456, 1, 14, "Login failed for user '" + r.user + "'.", "", 1};
        return o;
    }
    if ((r.user == "sa" && r.password != kSaPassword) || (r.user == "clerk" && r.password != "clerk-pw")) {
        o.error = tsql::Message{18456, 1, 14, "Login failed for user '" + r.user + "'.", "", 1};
        return o;
    }
    if (!r.database.empty() && r.database != "master" && r.database != "shop") {
        o.error = tsql::Message{
            4060, 1,
            11,   "Cannot open database \"" + r.database + "\" requested by the login. The login failed.",
            "",   1};
        return o;
    }
    o.connection =
        std::make_unique<FakeConnection>(*this, r.user, r.database.empty() ? "master" : r.database);
    return o;
}

}  // namespace tds_test

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tds_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tds_protocol_XXXXXX").string();
    if (char* p = mkdtemp(pattern.data())) path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tds_test
