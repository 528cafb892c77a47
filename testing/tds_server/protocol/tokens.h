// Encoders of the TDS tokens the server sends: LOGINACK, ENVCHANGE, INFO/ERROR, COLMETADATA,
// ROW, DONE/DONEPROC/DONEINPROC, RETURNSTATUS, RETURNVALUE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "wire.h"

namespace tds {

// Collation Chinese_PRC_CI_AS: LCID 0x0804 with ignore case, kana and width; sort id 0.
// Clients take code page 936 from it.
inline constexpr std::string_view kCollation{"\x04\x08\xD0\x00\x00", 5};
inline constexpr std::string_view kCollationName = "Chinese_PRC_CI_AS";

namespace token {
constexpr std::uint8_t ReturnStatus = 0x79;
constexpr std::uint8_t ColMetadata = 0x81;
constexpr std::uint8_t Error = 0xAA;
constexpr std::uint8_t Info = 0xAB;
constexpr std::uint8_t ReturnValue = 0xAC;
constexpr std::uint8_t LoginAck = 0xAD;
constexpr std::uint8_t Row = 0xD1;
constexpr std::uint8_t EnvChange = 0xE3;
constexpr std::uint8_t Done = 0xFD;
constexpr std::uint8_t DoneProc = 0xFE;
constexpr std::uint8_t DoneInProc = 0xFF;
}  // namespace token

namespace done_status {
constexpr std::uint16_t More = 0x0001;
constexpr std::uint16_t Error = 0x0002;
constexpr std::uint16_t InXact = 0x0004;
constexpr std::uint16_t Count = 0x0010;
constexpr std::uint16_t Attention = 0x0020;
}  // namespace done_status

namespace envchange {
constexpr std::uint8_t Database = 1;
constexpr std::uint8_t Language = 2;
constexpr std::uint8_t CharSet = 3;
constexpr std::uint8_t PacketSize = 4;
constexpr std::uint8_t Collation = 7;
constexpr std::uint8_t BeginTran = 8;
constexpr std::uint8_t CommitTran = 9;
constexpr std::uint8_t RollbackTran = 10;
}  // namespace envchange

// Wire type codes used for columns and parameters.
namespace wtype {
constexpr std::uint8_t Null = 0x1F;
constexpr std::uint8_t Image = 0x22;
constexpr std::uint8_t Text = 0x23;
constexpr std::uint8_t Guid = 0x24;
constexpr std::uint8_t IntN = 0x26;
constexpr std::uint8_t DateN = 0x28;
constexpr std::uint8_t TimeN = 0x29;
constexpr std::uint8_t DateTime2N = 0x2A;
constexpr std::uint8_t DateTimeOffsetN = 0x2B;
constexpr std::uint8_t Int1 = 0x30;
constexpr std::uint8_t Bit = 0x32;
constexpr std::uint8_t Int2 = 0x34;
constexpr std::uint8_t Int4 = 0x38;
constexpr std::uint8_t DateTim4 = 0x3A;
constexpr std::uint8_t Flt4 = 0x3B;
constexpr std::uint8_t Money = 0x3C;
constexpr std::uint8_t DateTime = 0x3D;
constexpr std::uint8_t Flt8 = 0x3E;
constexpr std::uint8_t Variant = 0x62;
constexpr std::uint8_t NText = 0x63;
constexpr std::uint8_t BitN = 0x68;
constexpr std::uint8_t DecimalN = 0x6A;
constexpr std::uint8_t NumericN = 0x6C;
constexpr std::uint8_t FltN = 0x6D;
constexpr std::uint8_t MoneyN = 0x6E;
constexpr std::uint8_t DateTimN = 0x6F;
constexpr std::uint8_t Money4 = 0x7A;
constexpr std::uint8_t Int8 = 0x7F;
constexpr std::uint8_t BigVarBin = 0xA5;
constexpr std::uint8_t BigVarChr = 0xA7;
constexpr std::uint8_t BigBinary = 0xAD;
constexpr std::uint8_t BigChar = 0xAF;
constexpr std::uint8_t NVarChar = 0xE7;
constexpr std::uint8_t NChar = 0xEF;
}  // namespace wtype

// The name a column type shows in traces and logs ("int", "nvarchar(10)", ...).
std::string type_name(const tsql::ColumnInfo& c);

class TokenWriter {
public:
    TokenWriter(Writer& out, Dialect dialect) : out_(out), d_(dialect) {}

    void login_ack(std::string_view program);
    void env_change(std::uint8_t type, std::string_view new_utf8, std::string_view old_utf8);
    void env_change_bytes(std::uint8_t type, std::string_view new_bytes, std::string_view old_bytes);
    void env_change(const tsql::EnvChange& e);
    // INFO for classes up to 10, ERROR above.
    void message(const tsql::Message& m, std::string_view server_name);
    void done(std::uint8_t token, std::uint16_t status, std::uint16_t cur_cmd, std::uint64_t rowcount);
    void col_metadata(const std::vector<tsql::ColumnInfo>& columns);
    void row(const std::vector<tsql::ColumnInfo>& columns, const tsql::Row& row);
    void return_status(std::int32_t status);
    void return_value(std::uint16_t ordinal, std::string_view name, const tsql::ColumnInfo& type,
                      const tsql::Value& value);

private:
    void type_info(const tsql::ColumnInfo& c);
    void value(const tsql::ColumnInfo& c, const tsql::Value& v);
    void moment_value(const tsql::ColumnInfo& c, tsql::Moment m);
    void variant_value(const tsql::Value& v);
    Writer& out_;
    Dialect d_;
};

}  // namespace tds
