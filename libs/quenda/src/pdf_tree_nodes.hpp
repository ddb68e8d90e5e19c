// The nodes of the document tree that `quenda-tree pipeline` prints for a PDF, for the tests that read
// whole documents through the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <common/json.hpp>

#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"

namespace quenda::test_tree {

struct TreeNode {
    int page = 0;
    std::string type;
    std::string text;
};

// Nothing, with a test failure, when the program fails or prints no tree.
inline std::vector<TreeNode> pdf_tree_nodes(const std::filesystem::path& pdf) {
    test_support::ProgramRun run(QUENDA_TREE_EXE, {"pipeline", pdf.string()});
    run.env_remove = {"HOLLIN_LIB", "QUENDA_LOG"};
    const auto finished = test_support::run_program(run);
    if (!finished || finished->exit_code != 0) {
        ADD_FAILURE() << pdf << ": " << (finished ? finished->err : std::string("did not run"));
        return {};
    }
    const auto tree = common::json::parse(finished->out);
    EXPECT_THAT(tree, test_support::IsOk());
    std::vector<TreeNode> out;
    if (tree) {
        for (const auto& node : (*tree)["tree"]) {
            out.push_back({node["page_no"].get<int>(), node["type"].get<std::string>(),
                           node["text"].get<std::string>()});
        }
    }
    return out;
}

}  // namespace quenda::test_tree
