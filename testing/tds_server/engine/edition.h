// The product the server announces: its version (major.minor.build.revision, as
// SERVERPROPERTY('ProductVersion') gives it) and its edition, and what they allow, as SQL Server's
// editions and releases do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tsql {

struct ProductVersion {
    int major = 10, minor = 50, build = 6000, revision = 34;

    // "10.50.6000.34", "13.0.4001" (revision 0) ...: nullopt unless it has three or four numbers
    // and names a release SQL Server had (9.0, 10.0, 10.50, 11.0 ... 16.0).
    static std::optional<ProductVersion> parse(std::string_view text);
    std::string text() const;  // as SERVERPROPERTY('ProductVersion') gives it
    bool at_least(int major_wanted, int minor_wanted, int build_wanted = 0) const;
};

// The editions --edition may name, with SERVERPROPERTY('EngineEdition') as SQL Server gives it:
// 2 Standard, 3 Enterprise (Developer and Evaluation too), 4 Express.
enum class EditionKind { Express, Standard, Enterprise, Developer };
std::optional<EditionKind> parse_edition(std::string_view text);

class ServerProduct {
public:
    ServerProduct(ProductVersion version, EditionKind edition) : version_(version), edition_(edition) {}

    const ProductVersion& version() const { return version_; }
    EditionKind edition_kind() const { return edition_; }
    // SERVERPROPERTY('Edition'): "Developer Edition"; from SQL Server 2016 (13.0), which is 64-bit
    // only, "Developer Edition (64-bit)". Earlier releases are announced as their 32-bit builds.
    std::string edition() const;
    int engine_edition() const;
    // SERVERPROPERTY('ProductLevel'): RTM or the service pack the build belongs to ("SP3").
    std::string product_level() const;
    // "2008 R2", "2012" ...
    std::string release_name() const;
    std::string version_banner() const;  // @@VERSION
    int microsoft_version() const;       // @@MICROSOFTVERSION: major << 24 | minor << 16 | build

    // Backup compression: Enterprise and Developer from 2008, Standard from 2008 R2, never Express.
    bool has_backup_compression() const;
    // Database snapshots: Enterprise and Developer, and every edition from 2016 SP1 (13.0.4001).
    bool has_database_snapshots() const;
    // SERVERPROPERTY('InstanceDefaultDataPath') and 'InstanceDefaultLogPath' exist from 2012 (11.0),
    // 'InstanceDefaultBackupPath' from 2019 (15.0); earlier releases answer NULL.
    bool has_default_path_properties() const { return version_.at_least(11, 0); }
    bool has_default_backup_path_property() const { return version_.at_least(15, 0); }

private:
    ProductVersion version_;
    EditionKind edition_;
};

}  // namespace tsql
