/*
 * Runs the command-line program as a child process on small CSV inputs and compares its printed
 * text and exit status with fixed expectations. One helper writes the input, starts the command
 * and gathers its output for both tests.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

// `status` is the raw wait status of pclose: 0 means a normal exit with code 0, anything else has
// to be read through WIFEXITED and WEXITSTATUS.
struct CliRun {
    int status;
    std::string out;
};

CliRun run_cli(const std::string& args, const std::string& csv) {
    test_support::TempDir tmp("hdbscan-cli-");
    const auto input = tmp.write("points.csv", csv);
    // Standard error is merged into the pipe, so tests see error messages in `out` too.
    const std::string command = std::string(HDBSCAN_CLI) + " " + args + " " + input.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) {
        out += buf.data();
    }
    const int status = ::pclose(pipe);
    return {status, out};
}

const std::string kSix = "0\n1\n2\n10\n11\n12\n";

// The two groups lie 8 apart with gaps of 1 inside. An epsilon of 10 exceeds 8 and merges both
// into the root; a maximum size of 2 rejects both groups of three and the root, leaving only
// noise.
TEST(Cli, LabelsOfTheSixPoints) {
    struct Case {
        std::string args;
        std::string labels;
    };
    const std::string base = "--metric euclidean --min-cluster-size 2 --min-samples 1 --centers none";
    const Case cases[] = {
        {base, "0\n0\n0\n1\n1\n1\n"},
        {base + " --root-selectable --merge-epsilon 10", "0\n0\n0\n0\n0\n0\n"},
        {base + " --root-selectable --max-cluster-size 2", "-1\n-1\n-1\n-1\n-1\n-1\n"},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli(c.args, kSix);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out, c.labels) << c.args;
    }
    const CliRun centres = run_cli("--min-cluster-size 2 --min-samples 1", kSix);
    EXPECT_EQ(centres.out, "0\n0\n0\n1\n1\n1\ncentres:\n1\n11\n");
    const CliRun warned = run_cli("--min-cluster-size 1 --min-samples 1 --centers none", kSix);
    EXPECT_EQ(warned.out.substr(0, warned.out.find('\n') + 1),
              "HDBSCAN_WARNING: min_cluster_size (1) cannot be lower than 2. Set to 2.\n");
}

TEST(Cli, ZeroVectorsUnderCosineExitWithTheError) {
    const CliRun r =
        run_cli("--metric cosine --min-cluster-size 2 --min-samples 2 --search kd-index", "0,0\n0,0\n1,1\n");
    // Tells a reported error from an abort: WEXITSTATUS has a meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.out, "hdbscan_cli: Failed to find neighbours\n");
}

}  // namespace
