// An application with its own data directory for the store tests; no window is made.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "test_support/temp_dir.hpp"

namespace desktop::testing {

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path();
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        restart();
    }
    // A new run of the application over the same data directory: its stores are read afresh.
    void restart() {
        app_.reset();
        host::AppConfig config;
        config.product_name = "Tessary";
        config.version = "1.2.20";
        config.identifier = "com.kvrn.tessary";
        app_ = std::move(*host::Builder(config).build());
    }
    void TearDown() override {
        app_.reset();
        ::unsetenv("XDG_DATA_HOME");
    }

    host::AppHandle app() const { return app_->handle(); }
    std::filesystem::path data_dir() const { return root_ / "com.kvrn.tessary"; }
    void write_data(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(data_dir());
        std::ofstream(data_dir() / name) << text;
    }

    test_support::TempDir tmp_{"desktop-"};
    std::filesystem::path root_;
    std::unique_ptr<host::App> app_;
};

}  // namespace desktop::testing
