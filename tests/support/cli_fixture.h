// SPDX-License-Identifier: GPL-3.0-or-later
// A temporary world for running quillmere-cli as a process: a catalogue
// path, a source folder and a destination below a fresh temporary folder,
// and the program run on that catalogue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace qm::test {

class CliFixture : public ::testing::Test {
protected:
    // The folder is {prefix}-XXXXXX; the source folder is src/{source_name}.
    explicit CliFixture(std::string prefix = "qm-cli", std::string source_name = "Documents")
        : prefix_(std::move(prefix)), source_name_(std::move(source_name)) {}

    void SetUp() override {
        folder_ = std::make_unique<TempFolder>(prefix_);
        root = folder_->path();
        db = root + "/data/catalogue.db";
        source = root + "/src/" + source_name_;
        dest = root + "/dest";
        std::filesystem::create_directories(source);
    }
    void TearDown() override { folder_.reset(); }

    // The arguments after --db and this test's catalogue.
    std::vector<std::string> with_db(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--db", db});
        return args;
    }
    // Runs the program on this test's catalogue; a run longer than `limit`
    // is killed and fails with status -1.
    Outcome cli(const std::vector<std::string> &args, const std::string &cwd = {}) const {
        return run_cli(with_db(args), cwd, limit);
    }
    // The set "Docs" holding the source folder.
    void make_docs_set() const {
        ASSERT_EQ(cli({"set", "create", "Docs"}).status, 0);
        ASSERT_EQ(cli({"source", "add", "Docs", source}).status, 0);
    }

    std::string root, db, source, dest;
    std::optional<std::chrono::milliseconds> limit;

private:
    std::string prefix_, source_name_;
    std::unique_ptr<TempFolder> folder_;
};

}  // namespace qm::test
