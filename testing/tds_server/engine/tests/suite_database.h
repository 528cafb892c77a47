// The engine's test fixture: a fresh engine holding the database `suite`, made by a script of
// the test's own, with an administrator's connection already in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine.h"
#include "recording_sink.h"

namespace tsql::testing {

class SuiteDatabase : public ::testing::Test {
protected:
    explicit SuiteDatabase(const std::string& script, EngineOptions options = {})
        : engine_(std::move(options)) {
        std::string error;
        EXPECT_TRUE(engine_.run_script("create database suite\ngo\nuse suite\n" + script, error)) << error;
        conn_ = engine_.admin_connection();
        run(*conn_, "use suite");
    }
    Engine engine_;
    std::unique_ptr<Connection> conn_;
};

}  // namespace tsql::testing
