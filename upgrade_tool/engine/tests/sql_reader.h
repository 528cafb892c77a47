// Reads whole result sets from the test server over ODBC (FreeTDS via unixODBC), for the
// tests' look at the catalogue and at table contents. Values arrive as UTF-8 text; NULL is
// std::nullopt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine_tests {

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

class SqlReader {
public:
    explicit SqlReader(const std::string& connection_string);
    ~SqlReader();
    SqlReader(const SqlReader&) = delete;
    SqlReader& operator=(const SqlReader&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Every row of the first result set; on an error the rows so far and error() set.
    Rows rows(const std::string& sql);
    // The first column of the first row, std::nullopt when NULL or no row.
    Cell value(const std::string& sql);
    // Runs a statement and returns whether it succeeded.
    bool exec(const std::string& sql);

private:
    struct Handles;
    std::unique_ptr<Handles> h_;
    std::string error_;
};

}  // namespace engine_tests
