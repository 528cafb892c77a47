// The stored-program package db.dat: records "$$$$$$" name "^^^^" reversed-script "####",
// then the terminator "@@@@". Binary: no line-end translation, no code-page conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../host/text.h"

namespace schemalift::package {

inline constexpr std::string_view kNameHead = "$$$$$$";
inline constexpr std::string_view kBodyHead = "^^^^";
inline constexpr std::string_view kBodyEnd = "####";
inline constexpr std::string_view kTerminator = "@@@@";

struct Record {
    Text name;    // file name as the listing gives it
    Text script;  // the script's bytes, exactly
};

// Why a package cannot be read, and where (0-based byte offset into the file).
struct Damage {
    enum class Kind {
        MissingTerminator,   // the file does not end in exactly "@@@@" (cut short, no terminator)
        TrailingBytes,       // bytes after the terminator
        NoBodyHead,          // a record without "^^^^"
        BodyHeadTooEarly,    // "^^^^" starts before byte 7 of its record
    };
    Kind kind;
    std::size_t offset;
};

struct ReadResult {
    std::vector<Record> records;   // empty whenever damage is set: nothing is yielded as good
    std::optional<Damage> damage;
};

// Cuts the whole file content into records. Linear in the size of the package.
ReadResult read(std::string_view file_content);

// What is wrong, as the tool's text (GBK, Chinese) and in English for the command line.
Text describe(const Damage& d);
std::string describe_en(const Damage& d);

// What the format cannot hold.
struct Refusal {
    enum class Kind { NameHoldsBodyHead, NameHoldsBodyEnd, ScriptHoldsBodyEnd, Unreadable };
    Kind kind;
    Text name;  // the offending file
};
std::optional<Refusal> check(const Text& name, const Text& script);
Text describe(const Refusal& r);
std::string describe_en(const Refusal& r);

// The script reversed byte by byte (the body as stored, and back).
Text reversed(std::string_view s);

// Appends one record (name head, name, body head, reversed script, body end) to out.
void append_record(Text& out, std::string_view name, std::string_view script);

// The whole package for these records, terminator included.
Text write(const std::vector<Record>& records);

}  // namespace schemalift::package
