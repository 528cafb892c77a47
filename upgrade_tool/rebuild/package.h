// The stored-program package db.dat: records "$$$$$$" name "^^^^" reversed-script "####",
// then the terminator "@@@@". Binary: no line-end translation, no code-page conversion.
// The package carries no check of its own; its builders write a SHA-256 digest beside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../host/host.h"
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
        MissingTerminator,  // the file does not end in exactly "@@@@" (cut short, no terminator)
        TrailingBytes,      // bytes after the terminator
        NoBodyHead,         // a record without "^^^^"
        BodyHeadTooEarly,   // "^^^^" starts before byte 7 of its record
        NoBodyEnd,          // a record without "####" before the file's closing "@@@@"
        NoNameHead,         // a record that does not start with "$$$$$$"
    };
    Kind kind;
    std::size_t offset;
};

struct ReadResult {
    std::vector<Record> records;  // empty whenever damage is set: nothing is yielded as good
    std::optional<Damage> damage;
};

// Cuts the whole file content into records. Linear in the size of the package.
ReadResult read(std::string_view file_content);

// What is wrong, as the tool's text (GBK, Chinese) and in English for the command line.
Text describe(const Damage& d);
std::string describe_en(const Damage& d);

// What the format cannot hold.
struct Refusal {
    enum class Kind {
        NameHoldsBodyHead,
        NameHoldsBodyEnd,
        ScriptHoldsBodyEnd,
        Unreadable,
        // A name ending in '^' runs into the body head, and a script starting with '#' (its body
        // then ends in '#') runs into the body end: either would be cut at the wrong byte.
        NameEndsWithCaret,
        ScriptStartsWithHash,
    };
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

// The whole package for these records, terminator included. The records are written as they
// are; check() each one first.
Text write(const std::vector<Record>& records);

// Packing a script directory, as the package builder and `dbdat pack` do.
struct Packed {
    std::vector<Text> names;        // the listing, in package order
    Text package;                   // the whole package; only meaningful when refusals is empty
    std::vector<Refusal> refusals;  // every file the format cannot hold or that could not be read
};

// Reads each file dir + name (stream mode, whole, in pieces of at most kStreamPiece bytes),
// checks it and builds the package from the files in the order given. dir ends in a separator.
Packed pack_files(Host& host, const Text& dir, const std::vector<Text>& names);

// The same for every file that dir_list kind 0 lists for dir + "*.sql", in the listing's order
// (name order ignoring letter case). A directory that cannot be listed packs to "@@@@".
Packed pack_directory(Host& host, const Text& dir);

// Reads a whole file through the host in stream mode; false when it cannot be opened or read.
bool read_file(Host& host, const Text& path, Text& content);

// ---- the digest file beside a package: path + ".sha256", one line as `sha256sum` writes it
// ("<64 hex digits>  <file name>"), which `sha256sum -c` checks.

inline constexpr std::string_view kDigestSuffix = ".sha256";

// The digest file's text for a package with this content and file name (no directory).
// Empty when the digest cannot be computed.
std::string digest_line(std::string_view content, std::string_view file_name);

struct DigestCheck {
    enum class Outcome {
        Verified,  // the digest file is there and matches
        Absent,    // no digest file (a package of an older builder): not verified
        Mismatch,  // the digest file is there and does not match, names another file or is unreadable
    };
    Outcome outcome;
    Text detail;  // Mismatch: what is wrong (GBK)
};

// Checks content, read from package_path, against package_path + ".sha256".
DigestCheck check_digest(Host& host, const Text& package_path, std::string_view content);

// The last component of a tool path (after the last '/' or '\' that is not a trail byte).
Text file_name_of(const Text& path);

}  // namespace schemalift::package
