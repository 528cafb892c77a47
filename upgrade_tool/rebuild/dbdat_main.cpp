// dbdat: the package tool for the suite's developers.
//
//   dbdat pack DIR OUT                       pack DIR's *.sql files into OUT
//   dbdat list FILE                          one line per record: name TAB script length
//   dbdat unpack FILE DIR                    write each script as DIR/name
//   dbdat rewrite SCRIPT DROP_OUT CREATE_OUT split a script into drop text and encrypted CREATE
//
// Exit 0 on success, 1 on a refusal or failure, 2 on wrong usage. Messages go to stderr.
// Arguments are in the locale's UTF-8 (Windows: taken as UTF-16 and converted, whatever the
// system's code page); the tool's host works in GBK.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/replace_file.h"
#include "package.h"
#include "script_rewrite.h"

namespace {

using schemalift::Text;
namespace package = schemalift::package;
namespace text = schemalift::text;

constexpr const char* kUsage =
    "usage: dbdat pack DIR OUT | list FILE | unpack FILE DIR | rewrite SCRIPT DROP_OUT CREATE_OUT\n";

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

// Writes content to path whole or not at all (see replace_file); the message on failure.
schemalift::Status<std::string> write_atomically(const std::string& path, std::string_view content) {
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

// A directory named by a UTF-8 argument.
bool is_directory(const std::string& utf8) {
    std::error_code ec;
#ifdef _WIN32
    return std::filesystem::is_directory(std::filesystem::path(text::to_utf16(text::from_utf8(utf8))), ec);
#else
    return std::filesystem::is_directory(std::filesystem::path(utf8), ec);
#endif
}

std::string as_dir(std::string dir) {
#ifdef _WIN32
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '\\';
#else
    if (!dir.empty() && dir.back() != '/') dir += '/';
#endif
    return dir;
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
    if (auto written = write_atomically(out, packed.package); !written) return fail(written.error());
    return 0;
}

// Reads and checks a package; on damage the message names the file.
bool load(CliHost& host, const std::string& file, std::vector<package::Record>& records) {
    Text content;
    if (!read_whole(host, file, content)) {
        fail(file + ": cannot be read");
        return false;
    }
    package::ReadResult r = package::read(content);
    if (r.damage) {
        fail(file + ": damaged package: " + package::describe_en(*r.damage));
        return false;
    }
    records = std::move(r.records);
    return true;
}

int list(CliHost& host, const std::string& file) {
    std::vector<package::Record> records;
    if (!load(host, file, records)) return 1;
    for (const package::Record& r : records)
        std::printf("%s\t%zu\n", text::to_utf8(r.name).c_str(), r.script.size());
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
    for (const package::Record& r : records) {
        if (!plain_name(r.name)) {
            refused = true;
            fail(file + ": record name \"" + text::to_utf8(r.name) + "\" is not a plain file name");
        }
    }
    if (refused) return fail("nothing written");
    if (!is_directory(dir)) return fail(dir + ": not a directory");
    for (const package::Record& r : records) {
        auto written = write_atomically(as_dir(dir) + *text::to_utf8_exact(r.name), r.script);
        if (!written) return fail(written.error());
    }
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
        if (!gbk_arg) return fail("argument " + std::to_string(i) + " has characters code page 936 cannot spell");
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
    if (cmd == "rewrite" && args.size() == 4) return rewrite(host, args[1], args[2], args[3]);
    std::fputs(kUsage, stderr);
    return 2;
}
