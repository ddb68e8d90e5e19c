// The carried document tools, written into an empty directory, work from there on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lexmora_emb/tools.hpp"
#include "test_support/files.hpp"
#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using test_support::IsOk;

// One page with one line of text; MuPDF rebuilds the cross-reference table it lacks.
constexpr std::string_view kPdf =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
    "/Resources << /Font << /F1 5 0 R >> >> >> endobj\n"
    "4 0 obj << /Length 58 >> stream\n"
    "BT /F1 12 Tf 72 700 Td (A carried tool reads this line.) Tj ET\n"
    "endstream endobj\n"
    "5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

// Installs the carried tools into one temporary directory and runs the program from another, so
// the run cannot lean on files that happen to lie in its working directory.
TEST(CarriedQuenda, RunsFromTheToolsDirectoryInLocalMode) {
    const auto* quenda = lexmora_emb::embedded_tool_get("quenda");
    // A build may carry no such tool; the test is then skipped instead of failed.
    if (quenda == nullptr) {
        GTEST_SKIP() << "quenda is not among the carried tools of this build";
    }
    test_support::TempDir tools("carried-tools-");
    ASSERT_THAT(lexmora_emb::install_tools(tools.path(), lexmora_emb::embedded_tools()), IsOk());
    struct stat st {};
    ASSERT_EQ(::stat((tools / "quenda").c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions that an executable entry is
    // written with.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(std::filesystem::exists(tools / "libhollin.so"));

    test_support::TempDir work("carried-run-");
    work.write("paper.pdf", kPdf);
    // The relative names resolve against the run's working directory, set below, where the PDF was
    // just written.
    test_support::ProgramRun run(tools / "quenda", {"-i", "paper.pdf", "-o", "paper.json"});
    run.cwd = work.path();
    run.env = {{"QUENDA_MODE", "LOCAL"}, {"NO_COLOR", "1"}};
    // Values inherited from the calling shell would otherwise reach the program and could change
    // the result.
    run.env_remove = {"HOLLIN_LIB", "LAYOUT_MODEL_PATH"};
    auto result = test_support::run_program(run);
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->exit_code, 0) << result->out << result->err;
    // The sentence comes from the page's content stream, so finding it shows that the page's text
    // was really extracted.
    EXPECT_THAT(test_support::read_file(work / "paper.json"),
                ::testing::HasSubstr("A carried tool reads this line."));
}

}  // namespace
