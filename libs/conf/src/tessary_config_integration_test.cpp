/*
 * Runs the tessary-config program as a separate process and checks its exit status, output and
 * error text, both for a valid environment and for a faulty PORT.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_support/backend_env.hpp"
#include "test_support/run_program.hpp"

namespace {

struct ToolRun {
    // Stays -1 when the program could not be run, so a check for status 0 cannot pass by accident.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with exactly the given environment, in a directory without a ".env" file.
ToolRun run_tool(const std::map<std::string, std::string>& env) {
    test_support::ProgramRun program(TESSARY_CONFIG_PROGRAM);
    program.env_clear = true;
    program.env = env;
    program.cwd = "/";
    auto result = test_support::run_program(program);
    // Records the failure and returns an empty run, so the calling test carries on to its own
    // checks.
    if (!result) {
        ADD_FAILURE() << result.error();
        return {};
    }
    return {result->exit_code, std::move(result->out), std::move(result->err)};
}

TEST(TessaryConfig, PrintsTheMaskedRecord) {
    const ToolRun run = run_tool(test_support::valid_backend_env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("config: BackendConfig { port: 8080, llm_endpoint: \"http://llm\""))
        << run.out;
    EXPECT_EQ(run.out.find("secret"), std::string::npos);
    EXPECT_NE(run.out.find("server_mode: Local"), std::string::npos);
}

TEST(TessaryConfig, ReportsTheBuildErrorWithFailureStatus) {
    auto env = test_support::valid_backend_env();
    env["PORT"] = "65536";
    const ToolRun port = run_tool(env);
    EXPECT_NE(port.status, 0);
    // Compared whole, so any additional output on stderr fails the test.
    EXPECT_EQ(port.err, "number too large to fit in target type\n");
    EXPECT_EQ(port.out, "");

    env.erase("PORT");
    EXPECT_EQ(run_tool(env).err, "Environment variable PORT not found\n");
}

}  // namespace
