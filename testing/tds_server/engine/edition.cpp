#include "edition.h"

#include <array>
#include <charconv>
#include <vector>

namespace tsql {

namespace {

// A release of SQL Server: its version, its name and the first build of each service pack.
struct Release {
    int major, minor;
    const char* name;
    std::array<int, 4> service_packs;  // SP1, SP2 ...; 0: none
};

constexpr std::array kReleases{
    Release{9, 0, "2005", {2047, 3042, 4035, 5000}},
    Release{10, 0, "2008", {2531, 4000, 5500, 6000}},
    Release{10, 50, "2008 R2", {2500, 4000, 6000, 0}},
    Release{11, 0, "2012", {3000, 5058, 6020, 7001}},
    Release{12, 0, "2014", {4100, 5000, 6024, 0}},
    Release{13, 0, "2016", {4001, 5026, 6300, 0}},
    Release{14, 0, "2017", {0, 0, 0, 0}},
    Release{15, 0, "2019", {0, 0, 0, 0}},
    Release{16, 0, "2022", {0, 0, 0, 0}},
};

const Release* release_of(const ProductVersion& v) {
    for (const auto& r : kReleases)
        if (r.major == v.major && r.minor == v.minor) return &r;
    return nullptr;
}

}  // namespace

std::optional<ProductVersion> ProductVersion::parse(std::string_view text) {
    std::vector<int> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t dot = text.find('.', at);
        std::string_view part =
            text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        int n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n < 0 || n > 65535)
            return std::nullopt;
        parts.push_back(n);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
    ProductVersion v{parts[0], parts[1], parts[2], parts.size() == 4 ? parts[3] : 0};
    if (!release_of(v)) return std::nullopt;
    return v;
}

std::string ProductVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

bool ProductVersion::at_least(int major_wanted, int minor_wanted, int build_wanted) const {
    if (major != major_wanted) return major > major_wanted;
    if (minor != minor_wanted) return minor > minor_wanted;
    return build >= build_wanted;
}

std::optional<EditionKind> parse_edition(std::string_view text) {
    if (text == "Express Edition") return EditionKind::Express;
    if (text == "Standard Edition") return EditionKind::Standard;
    if (text == "Enterprise Edition") return EditionKind::Enterprise;
    if (text == "Developer Edition") return EditionKind::Developer;
    return std::nullopt;
}

std::string ServerProduct::edition() const {
    std::string name = edition_ == EditionKind::Express      ? "Express Edition"
                       : edition_ == EditionKind::Standard   ? "Standard Edition"
                       : edition_ == EditionKind::Enterprise ? "Enterprise Edition"
                                                             : "Developer Edition";
    if (version_.at_least(13, 0)) name += " (64-bit)";
    return name;
}

int ServerProduct::engine_edition() const {
    switch (edition_) {
        case EditionKind::Express: return 4;
        case EditionKind::Standard: return 2;
        default: return 3;
    }
}

std::string ServerProduct::product_level() const {
    const Release* r = release_of(version_);
    int level = 0;
    if (r)
        for (int build : r->service_packs)
            if (build != 0 && version_.build >= build) ++level;
    return level == 0 ? "RTM" : "SP" + std::to_string(level);
}

std::string ServerProduct::release_name() const {
    const Release* r = release_of(version_);
    return r ? r->name : "";
}

std::string ServerProduct::version_banner() const {
    const bool x64 = version_.at_least(13, 0);
    return "Microsoft SQL Server " + release_name() + " (" + product_level() + ") - " + version_.text() +
           (x64 ? " (X64) " : " (Intel X86) ") +
           "\n\t(tds_testserver: an in-memory test server, never the product's database)\n"
           "\tCopyright (c) Microsoft Corporation\n\t" +
           edition() + (x64 ? " on Windows NT 6.3 <X64>\n" : " on Windows NT 6.1 <X86>\n");
}

int ServerProduct::microsoft_version() const {
    return version_.major << 24 | version_.minor << 16 | version_.build;
}

bool ServerProduct::has_backup_compression() const {
    switch (edition_) {
        case EditionKind::Express: return false;
        case EditionKind::Standard: return version_.at_least(10, 50);
        default: return version_.at_least(10, 0);
    }
}

bool ServerProduct::has_database_snapshots() const {
    return edition_ == EditionKind::Enterprise || edition_ == EditionKind::Developer ||
           version_.at_least(13, 0, 4001);
}

}  // namespace tsql
