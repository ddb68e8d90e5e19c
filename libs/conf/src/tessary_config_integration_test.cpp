#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "test_support/backend_env.hpp"

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs the program with exactly the given environment, in a directory without a ".env" file.
ToolRun run_tool(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env)
        entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        if (::chdir("/") != 0)
            ::_exit(127);
        char* argv[] = {const_cast<char*>(TESSARY_CONFIG_PROGRAM), nullptr};
        ::execve(TESSARY_CONFIG_PROGRAM, argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ToolRun run;
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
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
    EXPECT_EQ(port.err, "number too large to fit in target type\n");
    EXPECT_EQ(port.out, "");

    env.erase("PORT");
    EXPECT_EQ(run_tool(env).err, "Environment variable PORT not found\n");
}

}  // namespace
