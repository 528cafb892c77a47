// Unit tests of the TDS codec: LOGIN7, token encodings of every column type, packets,
// RPC parsing and the fault-injection statement.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "faults.h"
#include "login.h"
#include "raw_client.h"
#include "requests.h"
#include "text_codec.h"
#include "tokens.h"
#include "wire.h"

namespace {

using tsql::TypeId;

std::string hex(std::string_view b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string bytes(const tds::Writer& w) { return {reinterpret_cast<const char*>(w.data().data()), w.size()}; }

std::string u16(std::string_view utf8) { return tds::utf8_to_utf16le(utf8); }

using tds_test::login7;

TEST(Login7, PasswordObfuscationSwapsNibblesAndXors) {
    // 'a' is 61 00 in UTF-16LE: nibbles swapped 16 00, XOR A5 gives B3 A5.
    EXPECT_EQ(hex(tds::obfuscate_password(u16("a"))), "B3 A5");
    EXPECT_EQ(tds::deobfuscate_password(tds::obfuscate_password(u16("Sa-Test-1 中"))), u16("Sa-Test-1 中"));
}

TEST(Login7, ParsesUserPasswordDatabaseAndVersion) {
    auto l = tds::parse_login7(login7(tds::kTds74, "qzposv9", "pässwörd", "LakeSide"));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->user, "qzposv9");
    EXPECT_EQ(l->password, "pässwörd");
    EXPECT_EQ(l->database, "LakeSide");
    EXPECT_EQ(l->app_name, "app1");
    EXPECT_EQ(l->packet_size, 8192u);
    EXPECT_EQ(l->tds_version, tds::kTds74);
}

TEST(Login7, RejectsTruncatedMessages) {
    std::string m = login7(tds::kTds74, "sa", "x", "");
    EXPECT_FALSE(tds::parse_login7(m.substr(0, 40)));
    // A field pointing past the end reads as empty instead of past the buffer.
    m[40] = '\x7F';
    m[41] = '\x7F';
    auto l = tds::parse_login7(m);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->user, "");
}

TEST(Login7, NegotiatesTheClientsVersionUpTo74) {
    EXPECT_EQ(tds::negotiate_version(0x75000000), tds::kTds74);
    EXPECT_EQ(tds::negotiate_version(tds::kTds74), tds::kTds74);
    EXPECT_EQ(tds::negotiate_version(tds::kTds72), tds::kTds72);
    EXPECT_EQ(tds::negotiate_version(0x71000000), tds::kTds71);
    EXPECT_EQ(tds::negotiate_version(tds::kTds70), tds::kTds70);
    EXPECT_FALSE(tds::negotiate_version(0x05000000));
}

TEST(PreLogin, AnswersEncryptionNotSupported) {
    std::string r = tds::prelogin_response();
    EXPECT_EQ(tds::prelogin_encryption(r), std::optional<std::uint8_t>(2));
}

tsql::ColumnInfo col(TypeId t, int length = 0, int precision = 0, int scale = 0) {
    tsql::ColumnInfo c;
    c.name = "c";
    c.type = t;
    c.length = length;
    c.precision = precision;
    c.scale = scale;
    return c;
}

struct EncodingCase {
    const char* what;
    tsql::ColumnInfo column;
    tsql::Value value;
    std::uint32_t version;
    const char* type_info;  // after the 6 bytes user type + flags and before the column name
    const char* data;
};

const tsql::Value kNull{};

class TokenEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TokenEncoding, TypeInfoAndValue) {
    const auto& c = GetParam();
    tds::Writer meta, row;
    tds::Dialect d{c.version};
    tds::TokenWriter(meta, d).col_metadata({c.column});
    tds::TokenWriter(row, d).row({c.column}, {c.value});
    std::string m = bytes(meta);
    std::size_t user_type = d.all_headers() ? 4 : 2;
    // 81, count(2), user type, flags(2), TYPE_INFO, name (01 'c' 00)
    std::string type_info = m.substr(3 + user_type + 2, m.size() - (3 + user_type + 2) - 3);
    EXPECT_EQ(hex(type_info), c.type_info) << c.what;
    EXPECT_EQ(hex(bytes(row).substr(1)), c.data) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, TokenEncoding,
    ::testing::Values(
        EncodingCase{"int", col(TypeId::Int), std::int64_t{-2}, tds::kTds74, "26 04", "04 FE FF FF FF"},
        EncodingCase{"int null", col(TypeId::Int), kNull, tds::kTds74, "26 04", "00"},
        EncodingCase{"tinyint", col(TypeId::TinyInt), std::int64_t{255}, tds::kTds74, "26 01", "01 FF"},
        EncodingCase{"smallint", col(TypeId::SmallInt), std::int64_t{-300}, tds::kTds74, "26 02", "02 D4 FE"},
        EncodingCase{"bigint", col(TypeId::BigInt), std::int64_t{1} << 40, tds::kTds74, "26 08",
                     "08 00 00 00 00 00 01 00 00"},
        EncodingCase{"bit", col(TypeId::Bit), std::int64_t{1}, tds::kTds74, "68 01", "01 01"},
        EncodingCase{"bit null", col(TypeId::Bit), kNull, tds::kTds74, "68 01", "00"},
        EncodingCase{"decimal(10,2) -12.34", col(TypeId::Decimal, 0, 10, 2), tsql::Decimal{-1234, 10, 2},
                     tds::kTds74, "6A 09 0A 02", "09 00 D2 04 00 00 00 00 00 00"},
        EncodingCase{"decimal(5,2) from scale 3 rounds", col(TypeId::Decimal, 0, 5, 2),
                     tsql::Decimal{1235, 5, 3}, tds::kTds74, "6A 05 05 02", "05 01 7C 00 00 00"},
        EncodingCase{"decimal(38,0) null", col(TypeId::Decimal, 0, 38, 0), kNull, tds::kTds74, "6A 11 26 00",
                     "00"},
        EncodingCase{"money 1.5", col(TypeId::Money), tsql::Decimal{15000, 19, 4}, tds::kTds74, "6E 08",
                     "08 00 00 00 00 98 3A 00 00"},
        EncodingCase{"money -1", col(TypeId::Money), tsql::Decimal{-10000, 19, 4}, tds::kTds74, "6E 08",
                     "08 FF FF FF FF F0 D8 FF FF"},
        EncodingCase{"datetime", col(TypeId::DateTime), tsql::DateTime{1, 300}, tds::kTds74, "6F 08",
                     "08 01 00 00 00 2C 01 00 00"},
        EncodingCase{"smalldatetime rounds to the minute", col(TypeId::SmallDateTime),
                     tsql::DateTime{2, 300 * 90}, tds::kTds74, "6F 04", "04 02 00 02 00"},
        EncodingCase{"float", col(TypeId::Float), 1.0, tds::kTds74, "6D 08", "08 00 00 00 00 00 00 F0 3F"},
        EncodingCase{"varchar GBK", col(TypeId::VarChar, 10), std::string("中文"), tds::kTds74,
                     "A7 0A 00 04 08 D0 00 00", "04 00 D6 D0 CE C4"},
        EncodingCase{"varchar null", col(TypeId::VarChar, 10), kNull, tds::kTds74, "A7 0A 00 04 08 D0 00 00",
                     "FF FF"},
        EncodingCase{"char is blank-padded", col(TypeId::Char, 4), std::string("a"), tds::kTds74,
                     "AF 04 00 04 08 D0 00 00", "04 00 61 20 20 20"},
        EncodingCase{"nvarchar UTF-16", col(TypeId::NVarChar, 5), std::string("中a"), tds::kTds74,
                     "E7 0A 00 04 08 D0 00 00", "04 00 2D 4E 61 00"},
        EncodingCase{"nchar padded", col(TypeId::NChar, 2), std::string("x"), tds::kTds74,
                     "EF 04 00 04 08 D0 00 00", "04 00 78 00 20 00"},
        EncodingCase{"varchar(max) is PLP", col(TypeId::VarChar, -1), std::string("ab"), tds::kTds74,
                     "A7 FF FF 04 08 D0 00 00", "02 00 00 00 00 00 00 00 02 00 00 00 61 62 00 00 00 00"},
        EncodingCase{"nvarchar(max) null", col(TypeId::NVarChar, -1), kNull, tds::kTds74,
                     "E7 FF FF 04 08 D0 00 00", "FF FF FF FF FF FF FF FF"},
        EncodingCase{
            "varchar(max) on TDS 7.1 is text", col(TypeId::VarChar, -1), std::string("a"), tds::kTds71,
            "23 FF FF FF 7F 04 08 D0 00 00 00 00",
            "10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 61"},
        EncodingCase{
            "text", col(TypeId::Text, 0x7FFFFFFF), std::string("中"), tds::kTds74,
            "23 FF FF FF 7F 04 08 D0 00 00 00",
            "10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 D6 D0"},
        EncodingCase{"ntext null", col(TypeId::NText, 0x7FFFFFFF), kNull, tds::kTds74,
                     "63 FE FF FF 7F 04 08 D0 00 00 00", "00"},
        EncodingCase{"varchar on TDS 7.0 has no collation", col(TypeId::VarChar, 3), std::string("a"),
                     tds::kTds70, "A7 03 00", "01 00 61"}));

TEST(TextCodec, UnconvertibleCharactersBecomeOneQuestionMarkEach) {
    EXPECT_EQ(tds::utf8_to_cp936("a😀中"), "a?\xD6\xD0");
    EXPECT_EQ(tds::cp936_to_utf8("\xD6\xD0\xFF"), "中?");
    EXPECT_EQ(tds::utf16le_to_utf8(std::string("\x00\xD8"
                                               "a\x00",
                                               4)),
              "?a");  // lone surrogate
    EXPECT_EQ(tds::utf8_to_utf16le("\xFF"
                                   "b"),
              std::string("?\0b\0", 4));
}

TEST(Tokens, DoneCountsAreEightBytesFrom72) {
    tds::Writer a, b;
    tds::TokenWriter(a, {tds::kTds74}).done(tds::token::Done, tds::done_status::Count, 0xC1, 3);
    tds::TokenWriter(b, {tds::kTds71}).done(tds::token::Done, tds::done_status::Count, 0xC1, 3);
    EXPECT_EQ(hex(bytes(a)), "FD 10 00 C1 00 03 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(bytes(b)), "FD 10 00 C1 00 03 00 00 00");
}

TEST(Tokens, ErrorCarriesNumberStateClassServerProcAndLine) {
    tds::Writer w;
    tds::TokenWriter(w, {tds::kTds74}).message({208, 1, 16, "x", "p", 7}, "S");
    EXPECT_EQ(hex(bytes(w)), "AA 14 00 D0 00 00 00 01 10 01 00 78 00 01 53 00 01 70 00 07 00 00 00");
    tds::Writer info;
    tds::TokenWriter(info, {tds::kTds71}).message({5701, 2, 0, "", "", 1}, "");
    EXPECT_EQ(hex(bytes(info)), "AB 0C 00 45 16 00 00 02 00 00 00 00 00 01 00");
}

TEST(Tokens, TransactionEnvChangesCarryTheDescriptor) {
    tds::Writer w;
    tds::TokenWriter t(w, {tds::kTds74});
    t.env_change({tsql::EnvChange::Kind::BeginTran, "", "", 0x0102});
    t.env_change({tsql::EnvChange::Kind::CommitTran, "", "", 0x0102});
    EXPECT_EQ(hex(bytes(w)),
              "E3 0B 00 08 08 02 01 00 00 00 00 00 00 00 E3 0B 00 09 00 08 02 01 00 00 00 00 00 00");
}

TEST(Packets, SplitAndReassembleAcrossPacketBoundaries) {
    std::string payload(10000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    auto packets = tds::split_message(tds::PacketType::SqlBatch, payload, 512);
    ASSERT_EQ(packets.size(), (10000 + 503) / 504);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        bool last = i + 1 == packets.size();
        EXPECT_EQ(packets[i][1], last ? 1 : 0);
        if (!last) EXPECT_EQ(packets[i].size(), 512u);
    }
    // Fed one byte at a time, with a second message behind it.
    std::string stream;
    for (auto& p : packets) stream += p;
    for (auto& p : tds::split_message(tds::PacketType::Attention, "", 512)) stream += p;
    tds::MessageAssembler a;
    std::vector<tds::MessageAssembler::Message> got;
    for (char c : stream) {
        a.feed({&c, 1});
        while (auto m = a.next()) got.push_back(std::move(*m));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, tds::PacketType::SqlBatch);
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_EQ(got[1].type, tds::PacketType::Attention);
    EXPECT_FALSE(a.error());
}

TEST(Packets, BrokenHeaderIsAnError) {
    tds::MessageAssembler a;
    a.feed(std::string("\x01\x01\x00\x03\x00\x00\x01\x00", 8));
    EXPECT_FALSE(a.next());
    EXPECT_TRUE(a.error());
}

// An sp_executesql call by proc id, as FreeTDS and tedious send it.
TEST(Rpc, ParsesExecuteSqlWithTypedParameters) {
    tds::Writer w;
    w.u32(22);  // ALL_HEADERS with a transaction descriptor
    w.u32(18);
    w.u16(2);
    w.u64(0);
    w.u32(1);
    w.u16(0xFFFF);
    w.u16(10);
    w.u16(0);
    auto nvarchar = [&](std::string_view name, std::string_view v) {
        w.b_varchar(name);
        w.u8(0);
        w.u8(tds::wtype::NVarChar);
        w.u16(8000);
        w.bytes(tds::kCollation);
        std::string b = u16(v);
        w.u16(static_cast<std::uint16_t>(b.size()));
        w.bytes(b);
    };
    nvarchar("@stmt", "select @a, @b, @c");
    nvarchar("@params", "@a int, @b decimal(5,2), @c varchar(4)");
    w.b_varchar("@a");
    w.u8(0);
    w.u8(tds::wtype::IntN);
    w.u8(4);
    w.u8(0);  // NULL
    w.b_varchar("@b");
    w.u8(0);
    w.u8(tds::wtype::DecimalN);
    w.u8(5);
    w.u8(5);
    w.u8(2);
    w.u8(5);
    w.u8(0);  // negative
    w.u32(1234);
    w.b_varchar("@c");
    w.u8(1);  // output
    w.u8(tds::wtype::BigVarChr);
    w.u16(4);
    w.bytes(tds::kCollation);
    w.u16(2);
    w.bytes("\xD6\xD0");
    std::string error;
    auto calls = tds::parse_rpc(bytes(w), {tds::kTds74}, error);
    ASSERT_TRUE(calls) << error;
    ASSERT_EQ(calls->size(), 1u);
    const auto& c = (*calls)[0];
    EXPECT_EQ(c.proc, "sp_executesql");
    ASSERT_EQ(c.params.size(), 5u);
    EXPECT_EQ(std::get<std::string>(c.params[0].value), "select @a, @b, @c");
    EXPECT_EQ(c.params[2].type.type, TypeId::Int);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.params[2].value));
    auto d = std::get<tsql::Decimal>(c.params[3].value);
    EXPECT_EQ(static_cast<long long>(d.unscaled), -1234);
    EXPECT_EQ(d.scale, 2);
    EXPECT_EQ(std::get<std::string>(c.params[4].value), "中");
    EXPECT_TRUE(c.params[4].output);
}

TEST(Rpc, MalformedParameterIsRejectedNotOverread) {
    tds::Writer w;
    w.u16(0xFFFF);
    w.u16(10);
    w.u16(0);
    w.b_varchar("@stmt");
    w.u8(0);
    w.u8(tds::wtype::NVarChar);
    w.u16(8000);
    w.bytes(tds::kCollation);
    w.u16(400);  // claims more than there is
    w.bytes("ab");
    std::string error;
    EXPECT_FALSE(tds::parse_rpc(bytes(w), {tds::kTds71}, error));
    EXPECT_FALSE(error.empty());
}

TEST(TransactionManager, ParsesCommitThatBeginsANewTransaction) {
    tds::Writer w;
    w.u32(22);
    w.u32(18);
    w.u16(2);
    w.u64(5);
    w.u32(1);
    w.u16(7);
    w.u8(0);
    w.u8(1);
    w.u8(0);
    w.u8(0);
    auto t = tds::parse_tm(bytes(w), {tds::kTds74});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, tds::TmRequest::Kind::Commit);
    EXPECT_TRUE(t->begin_new);
}

// Requests come from the network: mutated and truncated messages must be refused or parsed,
// never read out of bounds (AddressSanitizer watches the reads).
TEST(Parsers, SurviveMutatedAndTruncatedMessages) {
    tds::Writer rpc;
    rpc.u16(0xFFFF);
    rpc.u16(10);
    rpc.u16(0);
    for (std::uint8_t type : {tds::wtype::NVarChar, tds::wtype::IntN, tds::wtype::DecimalN, tds::wtype::Text,
                              tds::wtype::DateTime2N, tds::wtype::BigVarChr}) {
        rpc.b_varchar("@p");
        rpc.u8(0);
        rpc.u8(type);
        rpc.u16(0xFFFF);  // also read as max lengths, precision, scale ...
        rpc.bytes(std::string(12, '\x05'));
    }
    const std::string seeds[] = {login7(tds::kTds74, "sa", "pw", "db"), bytes(rpc), tds::prelogin_response()};
    std::mt19937 random(20261218);
    for (int i = 0; i < 20000; ++i) {
        std::string m = seeds[static_cast<std::size_t>(i) % std::size(seeds)];
        int flips = static_cast<int>(random() % 6);
        for (int f = 0; f < flips; ++f) m[random() % m.size()] = static_cast<char>(random());
        m.resize(random() % (m.size() + 1));
        for (std::uint32_t v : {tds::kTds70, tds::kTds74}) {
            std::string error;
            (void)tds::parse_login7(m);
            (void)tds::parse_rpc(m, {v}, error);
            (void)tds::parse_tm(m, {v});
            (void)tds::parse_sql_batch(m, {v});
            (void)tds::prelogin_encryption(m);
        }
        tds::MessageAssembler a(1 << 16);
        a.feed(m);
        while (a.next()) {}
    }
    SUCCEED();
}

struct AdminCase {
    const char* batch;
    bool recognised;
    bool malformed;
    const char* action;
};

TEST(AdminStatement, RecognisesOnlyTheFaultProcedure) {
    const AdminCase cases[] = {
        {"EXEC sp_testserver_fault 'drop_after', 5", true, false, "drop_after"},
        {"  exec  SP_TESTSERVER_FAULT 'Drop_On' , N'it''s'; ", true, false, "drop_on"},
        {"execute sp_testserver_fault 'delay_ms', 200", true, false, "delay_ms"},
        {"sp_testserver_fault 'clear'", true, false, "clear"},
        {"EXEC sp_testserver_fault", false, true, ""},
        {"EXEC sp_testserver_fault 'clear' select 1", false, true, ""},
        {"EXEC sp_testserver_faults 'clear'", false, false, ""},
        {"select 'sp_testserver_fault'", false, false, ""},
    };
    for (const auto& c : cases) {
        bool malformed = false;
        auto r = tds::parse_admin_command(c.batch, malformed);
        EXPECT_EQ(r.has_value(), c.recognised) << c.batch;
        EXPECT_EQ(malformed, c.malformed) << c.batch;
        if (r) EXPECT_EQ(r->action, c.action) << c.batch;
    }
    bool malformed = false;
    auto r = tds::parse_admin_command("EXEC sp_testserver_fault 'drop_on', N'it''s'", malformed);
    ASSERT_TRUE(r && r->text);
    EXPECT_EQ(*r->text, "it's");
}

TEST(Faults, DropAfterLetsNRequestsThroughThenDropsOnce) {
    tds::Faults f;
    f.set_drop_after(2);
    EXPECT_FALSE(f.check("a"));
    EXPECT_FALSE(f.check("b"));
    EXPECT_EQ(f.check("c"), std::optional<std::string>("drop_after"));
    EXPECT_FALSE(f.check("d"));
}

TEST(Faults, DropOnMatchesEveryRequestHoldingTheTextUntilCleared) {
    tds::Faults f;
    ASSERT_FALSE(tds::apply_admin_command(f, {"drop_on", std::string("t_sys_qzpay"), std::nullopt}));
    EXPECT_FALSE(f.check("select 1"));
    EXPECT_TRUE(f.check("create table t_sys_qzpay (a int)"));
    EXPECT_TRUE(f.check("drop table t_sys_qzpay"));
    ASSERT_FALSE(tds::apply_admin_command(f, {"clear", std::nullopt, std::nullopt}));
    EXPECT_FALSE(f.check("drop table t_sys_qzpay"));
    EXPECT_TRUE(tds::apply_admin_command(f, {"delay_ms", std::string("x"), std::nullopt}));
    EXPECT_TRUE(tds::apply_admin_command(f, {"explode", std::nullopt, std::nullopt}));
}

}  // namespace
