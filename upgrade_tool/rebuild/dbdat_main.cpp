// dbdat: the package tool for the suite's developers.
//
//   dbdat pack DIR OUT                       pack DIR's *.sql files into OUT
//   dbdat list FILE                          one line per record: name TAB script length
//   dbdat unpack FILE DIR                    write each script as DIR/name
//   dbdat verify FILE                        check the package and its digest file FILE.sha256
//   dbdat rewrite SCRIPT DROP_OUT CREATE_OUT split a script into drop text and encrypted CREATE
//
// pack writes FILE.sha256 beside the package; list, unpack and verify check it when it is there
// and refuse a package that does not match it before anything else.
//
// Exit 0 on success, 1 on a refusal or failure, 2 on wrong usage. Messages go to stderr.
// Arguments are in the locale's UTF-8; the tool's host works in GBK.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "host/replace_file.h"
#include "package.h"
#include "script_rewrite.h"

namespace {

using schemalift::Text;
namespace package = schemalift::package;
namespace text = schemalift::text;

constexpr const char* kUsage =
    "usage: dbdat pack DIR OUT | list FILE | unpack FILE DIR | verify FILE | rewrite SCRIPT DROP_OUT CREATE_OUT\n";

// The host of the command line: real files, and messages on stderr.
class CliHost : public schemalift::SystemHost {
public:
    void message_box(const Text& title, const Text& t) override {
        std::fprintf(stderr, "%s: %s\n", text::to_utf8(title).c_str(), text::to_utf8(t).c_str());
    }
    void beep(int) override {}
    schemalift::Pointer set_pointer(schemalift::Pointer) override { return schemalift::Pointer::Arrow; }
    void post_event(std::function<void()>) override {}
};

int fail(const std::string& message) {
    std::fprintf(stderr, "dbdat: %s\n", message.c_str());
    return 1;
}

std::string errno_text() { return std::strerror(errno); }

// Refuses to replace anything but a regular file (a directory, a FIFO, a device or a link at
// path stays as it is); a missing path is fine.
bool replaceable(const std::string& path, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = path + ": " + errno_text();
        return false;
    }
    if (S_ISREG(st.st_mode)) return true;
    error = path + ": not a regular file, not replaced";
    return false;
}

// Writes content to path whole or not at all (see replace_file); the message on failure.
// Only a regular file is replaced.
schemalift::Status<std::string> write_atomically(const std::string& path, std::string_view content) {
    if (std::string error; !replaceable(path, error)) return schemalift::Status<std::string>::failure(error);
    auto replaced = schemalift::replace_file(text::from_utf8(path), content);
    if (replaced) return {};
    const auto& e = replaced.error();
    return schemalift::Status<std::string>::failure(
        (e.step == schemalift::ReplaceFileError::Step::WriteTemporary ? "cannot write a temporary file beside "
                                                                      : "cannot write ") +
        path + ": " + e.cause);
}

bool read_whole(CliHost& host, const std::string& path, Text& content) {
    return package::read_file(host, text::from_utf8(path), content);
}

std::string as_dir(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string file_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that a later one repeats, ignoring ASCII letter case: the server's program names and
// a case-insensitive file system would let the later replace the earlier.
std::optional<Text> duplicate_name(std::vector<Text> names) {
    std::sort(names.begin(), names.end(), text::less_ignore_case);
    for (std::size_t i = 1; i < names.size(); ++i)
        if (text::lower_ascii(names[i]) == text::lower_ascii(names[i - 1])) return names[i];
    return std::nullopt;
}

int pack(CliHost& host, const std::string& dir, const std::string& out) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(dir + ": not a directory");
    const package::Packed packed = package::pack_directory(host, text::from_utf8(as_dir(dir)));
    if (!packed.refusals.empty()) {
        for (const package::Refusal& r : packed.refusals)
            std::fprintf(stderr, "dbdat: %s\n", package::describe_en(r).c_str());
        return fail("nothing written: " + std::to_string(packed.refusals.size()) +
                    " file(s) cannot be packed");
    }
    if (auto twin = duplicate_name(packed.names))
        return fail("nothing written: two files are named " + text::to_utf8(*twin) +
                    " when letter case is ignored, and the later would replace the earlier");
    const std::string digest = package::digest_line(packed.package, file_name(out));
    if (digest.empty()) return fail("nothing written: the SHA-256 of the package cannot be computed");
    const std::string digest_path = out + std::string(package::kDigestSuffix);
    if (std::string error; !replaceable(digest_path, error)) return fail(error);
    if (auto written = write_atomically(out, packed.package); !written) return fail(written.error());
    if (auto written = write_atomically(digest_path, digest); !written) {
        // A stale digest would make the new package read as damaged.
        ::unlink(digest_path.c_str());
        return fail(written.error());
    }
    return 0;
}

// Reads and checks a package against its digest file, when there is one, and then its records;
// on damage the message names the file. A package without a digest file is read and said to
// be not verified.
bool load(CliHost& host, const std::string& file, std::vector<package::Record>& records) {
    Text content;
    if (!read_whole(host, file, content)) {
        const Text why = host.file_error();
        fail(file + ": cannot be read" + (why.empty() ? "" : ": " + text::to_utf8(why)));
        return false;
    }
    const package::DigestCheck digest = package::check_digest(host, text::from_utf8(file), content);
    if (digest.outcome == package::DigestCheck::Outcome::Mismatch) {
        fail(file + ": refused: " + text::to_utf8(digest.detail));
        return false;
    }
    package::ReadResult r = package::read(content);
    if (r.damage) {
        fail(file + ": damaged package: " + package::describe_en(*r.damage));
        return false;
    }
    if (digest.outcome == package::DigestCheck::Outcome::Absent)
        std::fprintf(stderr, "dbdat: %s: not verified: no digest file %s%s\n", file.c_str(), file.c_str(),
                     std::string(package::kDigestSuffix).c_str());
    records = std::move(r.records);
    return true;
}

// A name for the terminal: control characters (and the backslash that introduces the escapes)
// written as \xNN, so a name cannot move the cursor, clear the screen or fake another line.
std::string printable(const Text& name) {
    std::string out;
    for (char ch : text::to_utf8(name)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out;
}

int verify(CliHost& host, const std::string& file) {
    std::vector<package::Record> records;
    if (!load(host, file, records)) return 1;
    std::vector<Text> names;
    for (const package::Record& r : records) names.push_back(r.name);
    if (auto twin = duplicate_name(names)) return fail(file + ": the name " + printable(*twin) + " is there twice");
    std::printf("%s: %zu records\n", file.c_str(), records.size());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int list(CliHost& host, const std::string& file) {
    std::vector<package::Record> records;
    if (!load(host, file, records)) return 1;
    for (const package::Record& r : records)
        std::printf("%s\t%zu\n", printable(r.name).c_str(), r.script.size());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// A plain file name: no directory part, no drive, not "." or "..", nothing the file system
// would read as a path. The name is tool text (GBK): a trail byte 0x5C is not a separator.
bool plain_name(const Text& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (text::is_lead_byte(c) && i + 1 < name.size()) {
            ++i;
            continue;
        }
        if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
    }
    return text::to_utf8_exact(name).has_value();
}

int unpack(CliHost& host, const std::string& file, const std::string& dir) {
    std::vector<package::Record> records;
    if (!load(host, file, records)) return 1;
    bool refused = false;
    std::vector<Text> names;
    for (const package::Record& r : records) {
        names.push_back(r.name);
        if (!plain_name(r.name)) {
            refused = true;
            fail(file + ": record name \"" + printable(r.name) + "\" is not a plain file name");
        }
    }
    if (auto twin = duplicate_name(names)) {
        refused = true;
        fail(file + ": the name " + printable(*twin) + " is there twice");
    }
    if (refused) return fail("nothing written");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(dir + ": not a directory");
    for (const package::Record& r : records) {
        std::string error;
        if (!replaceable(as_dir(dir) + *text::to_utf8_exact(r.name), error)) return fail("nothing written: " + error);
    }
    // Every script is written into a new directory inside DIR first; only when all are there
    // are they moved into DIR, so a failure on the way leaves DIR as it was.
    std::string staging = as_dir(dir) + ".dbdat-unpack-XXXXXX";
    if (!::mkdtemp(staging.data())) return fail("cannot create a temporary directory in " + dir + ": " + errno_text());
    auto remove_staging = [&] {
        for (const package::Record& r : records) ::unlink((as_dir(staging) + *text::to_utf8_exact(r.name)).c_str());
        ::rmdir(staging.c_str());
    };
    for (const package::Record& r : records) {
        if (auto written = write_atomically(as_dir(staging) + *text::to_utf8_exact(r.name), r.script); !written) {
            remove_staging();
            return fail("nothing written: " + written.error());
        }
    }
    // The files DIR already holds under these names wait in a second directory until every new
    // one is in place, so that a move that fails can put DIR back as it was.
    std::string keep = as_dir(dir) + ".dbdat-keep-XXXXXX";
    if (!::mkdtemp(keep.data())) {
        const std::string why = errno_text();
        remove_staging();
        return fail("cannot create a temporary directory in " + dir + ": " + why);
    }
    std::vector<std::string> moved;  // names whose new file is in DIR
    std::vector<std::string> kept;   // names whose old file waits in keep
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            std::rename((as_dir(dir) + *it).c_str(), (as_dir(staging) + *it).c_str());
        for (const std::string& name : kept) std::rename((as_dir(keep) + name).c_str(), (as_dir(dir) + name).c_str());
        ::rmdir(keep.c_str());
    };
    for (const package::Record& r : records) {
        const std::string name = *text::to_utf8_exact(r.name);
        const std::string target = as_dir(dir) + name;
        struct stat old {};
        bool ok = true;
        if (::lstat(target.c_str(), &old) == 0) {
            ok = std::rename(target.c_str(), (as_dir(keep) + name).c_str()) == 0;
            if (ok) kept.push_back(name);
        }
        ok = ok && std::rename((as_dir(staging) + name).c_str(), target.c_str()) == 0;
        if (!ok) {
            const std::string why = errno_text();
            undo();
            remove_staging();
            return fail("nothing written: cannot move " + name + " into " + dir + ": " + why);
        }
        moved.push_back(name);
    }
    for (const std::string& name : kept) ::unlink((as_dir(keep) + name).c_str());
    ::rmdir(keep.c_str());
    ::rmdir(staging.c_str());
    return 0;
}

int rewrite(CliHost& host, const std::string& script, const std::string& drop_out,
            const std::string& create_out) {
    Text create;
    if (!read_whole(host, script, create)) return fail(script + ": cannot be read");
    Text drop;
    if (!schemalift::wf_get_sql_go(create, drop))
        return fail(script + ": no drop part, \"go\" line and CREATE header with BEGIN and AS found");
    for (const auto& [path, content] : {std::pair{&drop_out, &drop}, std::pair{&create_out, &create}})
        if (auto written = write_atomically(*path, *content); !written) return fail(written.error());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    CliHost host;
    const std::string cmd = args.empty() ? "" : args[0];
    if (cmd == "pack" && args.size() == 3) return pack(host, args[1], args[2]);
    if (cmd == "list" && args.size() == 2) return list(host, args[1]);
    if (cmd == "unpack" && args.size() == 3) return unpack(host, args[1], args[2]);
    if (cmd == "verify" && args.size() == 2) return verify(host, args[1]);
    if (cmd == "rewrite" && args.size() == 4) return rewrite(host, args[1], args[2], args[3]);
    std::fputs(kUsage, stderr);
    return 2;
}
