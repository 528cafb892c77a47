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
// Arguments are in the locale's UTF-8 (Windows: taken as UTF-16 and converted, whatever the
// system's code page); the tool's host works in GBK.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/console.h"
#include "host/replace_file.h"
#include "package.h"
#include "rebuild.h"  // kPathSeparator
#include "script_rewrite.h"

namespace {

using schemalift::Text;
namespace package = schemalift::package;
namespace text = schemalift::text;
namespace console = schemalift::console;

constexpr const char* kUsage =
    "usage: dbdat pack DIR OUT | list FILE | unpack FILE DIR | verify FILE | rewrite SCRIPT DROP_OUT "
    "CREATE_OUT\n";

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

// A file-system path named by a UTF-8 argument.
std::filesystem::path native(const std::string& utf8) { return text::path_from_utf8(utf8); }

// Refuses to replace anything but a regular file (a directory, a FIFO, a device or a link at
// path stays as it is); a missing path is fine.
bool replaceable(const std::string& path, std::string& error) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(native(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) return true;
    if (ec) {
        error = path + ": " + ec.message();
        return false;
    }
    if (status.type() == std::filesystem::file_type::regular) return true;
    error = path + ": not a regular file, not replaced";
    return false;
}

// Writes content to path whole or not at all (see replace_file); only a regular file is
// replaced. The message on failure.
schemalift::Status<std::string> write_atomically(const std::string& path, std::string_view content) {
    if (std::string error; !replaceable(path, error)) return schemalift::Status<std::string>::failure(error);
    auto replaced = schemalift::replace_file(text::from_utf8(path), content);
    if (replaced) return {};
    const auto& e = replaced.error();
    return schemalift::Status<std::string>::failure(
        (e.step == schemalift::ReplaceFileError::Step::WriteTemporary
             ? "cannot write a temporary file beside "
             : "cannot write ") +
        path + ": " + e.cause);
}

bool read_whole(CliHost& host, const std::string& path, Text& content) {
    return package::read_file(host, text::from_utf8(path), content);
}

std::string as_dir(std::string dir) {
    using schemalift::kPathSeparator;
    if (!dir.empty() && dir.back() != '/' && dir.back() != kPathSeparator) dir += kPathSeparator;
    return dir;
}

// A directory named by a UTF-8 argument.
bool is_directory(const std::string& utf8) {
    std::error_code ec;
    return std::filesystem::is_directory(native(utf8), ec);
}

// A new directory inside dir, named prefix and a random suffix; nullopt when none can be made.
std::optional<std::string> new_directory(const std::string& dir, const std::string& prefix,
                                         std::string& error) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = as_dir(dir) + prefix + std::to_string(random());
        std::error_code ec;
        if (std::filesystem::create_directory(native(path), ec)) return path;
        error = ec ? ec.message() : "the name is taken";
    }
    return std::nullopt;
}

std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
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
    if (!is_directory(dir)) return fail(dir + ": not a directory");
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
        std::error_code ec;
        std::filesystem::remove(native(digest_path), ec);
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
std::string printable(const Text& name) { return console::printable(text::to_utf8(name), "\\"); }

int verify(CliHost& host, const std::string& file) {
    std::vector<package::Record> records;
    if (!load(host, file, records)) return 1;
    std::vector<Text> names;
    for (const package::Record& r : records) names.push_back(r.name);
    if (auto twin = duplicate_name(names))
        return fail(file + ": the name " + printable(*twin) + " is there twice");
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
    if (!is_directory(dir)) return fail(dir + ": not a directory");
    for (const package::Record& r : records) {
        std::string error;
        if (!replaceable(as_dir(dir) + *text::to_utf8_exact(r.name), error))
            return fail("nothing written: " + error);
    }
    // Every script is written into a new directory inside DIR first; only when all are there
    // are they moved into DIR. The files DIR already holds under these names wait in a second
    // new directory until every new one is in place, so that a move that fails can put DIR
    // back as it was.
    std::string error;
    const auto staging = new_directory(dir, ".dbdat-unpack-", error);
    if (!staging) return fail("cannot create a temporary directory in " + dir + ": " + error);
    const auto keep = new_directory(dir, ".dbdat-keep-", error);
    auto remove_all = [&] {
        std::error_code ec;
        std::filesystem::remove_all(native(*staging), ec);
        if (keep) std::filesystem::remove_all(native(*keep), ec);
    };
    if (!keep) {
        remove_all();
        return fail("cannot create a temporary directory in " + dir + ": " + error);
    }
    for (const package::Record& r : records) {
        if (auto written = write_atomically(as_dir(*staging) + *text::to_utf8_exact(r.name), r.script);
            !written) {
            remove_all();
            return fail("nothing written: " + written.error());
        }
    }
    std::vector<std::string> moved;  // names whose new file is in DIR
    std::vector<std::string> kept;   // names whose old file waits in keep
    auto move = [](const std::string& from, const std::string& to) {
        std::error_code ec;
        std::filesystem::rename(native(from), native(to), ec);
        return ec;
    };
    for (const package::Record& r : records) {
        const std::string name = *text::to_utf8_exact(r.name);
        const std::string target = as_dir(dir) + name;
        std::error_code ec;
        const bool there = std::filesystem::exists(std::filesystem::symlink_status(native(target), ec));
        ec.clear();
        if (there) {
            ec = move(target, as_dir(*keep) + name);
            if (!ec) kept.push_back(name);
        }
        if (!ec) ec = move(as_dir(*staging) + name, target);
        if (ec) {
            for (auto it = moved.rbegin(); it != moved.rend(); ++it)
                move(as_dir(dir) + *it, as_dir(*staging) + *it);
            for (const std::string& k : kept) move(as_dir(*keep) + k, as_dir(dir) + k);
            remove_all();
            return fail("nothing written: cannot move " + name + " into " + dir + ": " + ec.message());
        }
        moved.push_back(name);
    }
    remove_all();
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

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // The tool's paths are GBK text: an argument that code page 936 cannot spell names no file
    // the tool could reach.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view arg(argv[i]);
        auto gbk_arg = text::from_utf16_exact(std::u16string(arg.begin(), arg.end()));
        if (!gbk_arg)
            return fail("argument " + std::to_string(i) + " has characters code page 936 cannot spell");
        args.push_back(text::to_utf8(*gbk_arg));
    }
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
#endif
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
