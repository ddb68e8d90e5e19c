/*
 * Exercises renaming and moving on real files in temporary folders, calling the command functions
 * directly instead of going through their handlers. Each test makes its own folder, runs an
 * operation and then checks both the answer and what is left on disk, since a refusal must leave
 * the files as they were. The rename tests centre on how a wished name is cleaned; the move tests
 * cover created folders, refused targets and a move to another file system, which is skipped where
 * there is none.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/commands.hpp"
#include "desktop/utils.hpp"
#include "test_support/files.hpp"
#include "test_support/matchers.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::IsErrorWithText;
using test_support::IsOkAndHolds;
using test_support::read_file;

TEST(FileRename, TheNameIsCleanedAndTakesTheSourceExtensionOnce) {
    struct Case {
        std::string source;
        std::string name;
        std::string result;
    };
    // The last row shows why cleaning repeats: without its extension the name is an ideographic
    // space, a dot, " report" and another ideographic space. The first pass trims the outer spaces
    // and removes the dot, and the second removes the space that was behind the dot.
    const Case cases[] = {
        {"a.docx", desktop::sanitize_filename("Quarterly: Q1?"), "Quarterly  Q1.docx"},
        {"r.pdf", "Report", "Report.pdf"},
        {"r.pdf", "Report.PDF", "Report.pdf"},
        {"r.pdf", "summary 1.2 final", "summary 1.pdf"},
        {"r.pdf", "v1.2 draft.pdf", "v1.2 draft.pdf"},
        {"notes-src", "notes", "notes.pdf"},
        {"same.pdf", "same.pdf", "same.pdf"},
        {"cv.pdf", "Curriculum Vitae.pdf.pdf", "Curriculum Vitae.pdf"},
        {"cv.pdf", "X.PDF.pdf", "X.pdf"},
        {"cv.pdf", "X.Pdf .pdf", "X.pdf"},
        {"p.docx", " proven.docx", "proven.docx"},
        {"p.docx", "Bash changelog  .docx", "Bash changelog.docx"},
        {"p.docx", ".hidden report.docx", "hidden report.docx"},
        {"p.docx", "\u3000. report\u3000.docx", "report.docx"},
    };
    for (const auto& c : cases) {
        // A fresh folder for each row keeps results apart; several rows end in the same "X.pdf" or
        // "Report.pdf" and would otherwise be refused as existing.
        test_support::TempDir dir;
        const auto src = dir.write(c.source, "content " + c.source);
        EXPECT_THAT(command::rename_file_in_place(src, c.name), IsOkAndHolds(dir / c.result)) << c.name;
        // The content names its source, so finding it under the new name proves that the file
        // itself was renamed and not made anew.
        EXPECT_EQ(read_file(dir / c.result), "content " + c.source);
    }
}

// The table the page's name rule is tested against: what the page shows for a proposal is the name the
// command gives the file for it, and a proposal that leaves no name there is refused here.
TEST(FileRename, TheCommandNamesAFileAsThePageShowsIt) {
    const auto table = nlohmann::json::parse(read_file(COMMAND_TESTDATA "/file_names.json"));
    // Guards against a table that was emptied or cut down, with which the loop would pass without
    // checking much.
    ASSERT_GE(table.size(), 10u);
    for (const auto& c : table) {
        const std::string proposal = c.at("proposal");
        const std::string ext = c.at("extension");
        const std::string name = c.at("name");
        // The source path need not exist, because the name is worked out from its text alone.
        const auto got = command::renamed_file_name("/docs/source." + ext, proposal + "." + ext);
        // An empty name in the table stands for a proposal that must be refused.
        if (name.empty()) {
            EXPECT_FALSE(got.has_value()) << proposal;
        } else {
            EXPECT_THAT(got, IsOkAndHolds(name)) << proposal;
            // Giving a finished name back must not change it again, so applying the rule twice is
            // the same as applying it once.
            EXPECT_THAT(command::renamed_file_name("/docs/source." + ext, name), IsOkAndHolds(name))
                << proposal;
        }
    }
}

TEST(FileRename, AnExistingNameIsRefusedAndBothFilesStay) {
    test_support::TempDir dir;
    const auto src = dir.write("a.pdf", "first");
    const auto other = dir.write("b.pdf", "second");
    // The wish "b" takes the extension of "a.pdf" and so runs into the existing "b.pdf".
    EXPECT_THAT(command::rename_file_in_place(src, "b"),
                IsErrorWithText("Path \"" + other.string() + "\" exists"));
    EXPECT_EQ(read_file(src), "first");
    EXPECT_EQ(read_file(other), "second");
}

TEST(FileRename, EmptyNamesAndSourcesThatAreNotRegularFilesAreRefusedWithTheirReason) {
    test_support::TempDir dir;
    const auto src = dir.write("a.pdf", "x");
    // These names reach an empty stem by different ways. "..pdf" loses its extension and then its
    // one dot. " . .PDF.pdf" becomes " . .PDF", then " " once the leading dot and the second
    // extension are gone, and the next pass trims that to nothing.
    for (std::string_view name : {"", ".", "..", "   ", "..pdf", " . .PDF.pdf"}) {
        EXPECT_THAT(command::rename_file_in_place(src, std::string(name)),
                    IsErrorWithText("the new name \"" + std::string(name) + "\" of \"" + src.string() +
                                    "\" is empty once white space and dots are removed"));
    }
    // A path without a folder part is refused whatever the working directory holds.
    EXPECT_FALSE(command::rename_file_in_place("a.pdf", "b"));
    const auto folder = dir.mkdir("folder.pdf");
    const auto fifo = dir / "pipe.pdf";
    // A pipe exists but is neither a folder nor a regular file, so it is the case that reaches the
    // last refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<fs::path, std::string> refused[] = {
        {dir / "missing.pdf", "\" does not exist or you don't have access!"},
        {folder, "\" is not a file!"},
        {fifo, "\" is not a regular file!"},
    };
    // The folder and the pipe carry ".pdf" in their names, which shows that the decision rests on
    // the kind of entry and not on its name.
    for (const auto& [path, reason] : refused) {
        EXPECT_THAT(command::rename_file_in_place(path, "b"),
                    IsErrorWithText("Path \"" + path.string() + reason));
    }
    // None of the refused sources may have been renamed to the name that was asked for.
    EXPECT_FALSE(fs::exists(dir / "b.pdf"));
    EXPECT_EQ(read_file(src), "x");
}

TEST(MoveFile, MovesIntoFoldersMadeOnTheWayAndRefusesExistingNames) {
    test_support::TempDir dir;
    const auto src = dir.write("in/a.pdf", "doc");
    // Neither "out" nor "out/deep" exists at this point. The calls in this file leave the journal
    // folder to its default.
    EXPECT_THAT(command::move_file_to_dir(src, dir / "out/deep"), IsOkAndHolds(dir / "out/deep/a.pdf"));
    EXPECT_EQ(read_file(dir / "out/deep/a.pdf"), "doc");
    EXPECT_FALSE(fs::exists(src));

    // Into the folder it is in: nothing happens.
    EXPECT_THAT(command::move_file_to_dir(dir / "out/deep/a.pdf", dir / "out/deep"),
                IsOkAndHolds(dir / "out/deep/a.pdf"));

    // The first move took the source away, so it is written again with other content; the two
    // files can then be told apart after the refusal.
    const auto again = dir.write("in/a.pdf", "other");
    EXPECT_THAT(command::move_file_to_dir(again, dir / "out/deep"),
                IsErrorWithText("Path \"" + (dir / "out/deep/a.pdf").string() + "\" exists"));
    EXPECT_EQ(read_file(again), "other");
    EXPECT_EQ(read_file(dir / "out/deep/a.pdf"), "doc");

    // A refused source makes no folder.
    EXPECT_THAT(command::move_file_to_dir(dir / "in/none.pdf", dir / "new"),
                IsErrorWithText("Path \"" + (dir / "in/none.pdf").string() +
                                "\" does not exist or you don't have access!"));
    // This holds because the source is checked before the target folder is created.
    EXPECT_FALSE(fs::exists(dir / "new"));
    dir.mkdir("in/folder");
    EXPECT_THAT(command::move_file_to_dir(dir / "in/folder", dir / "out"),
                IsErrorWithText("Path \"" + (dir / "in/folder").string() + "\" is not a file!"));
    // The trailing slash leaves the source without a file name.
    EXPECT_FALSE(command::move_file_to_dir(dir / "in/", dir / "out"));
}

TEST(MoveFile, AFolderThatIsNotAbsoluteIsRefusedBeforeTheFileIsTouched) {
    test_support::TempDir dir;
    const auto src = dir.write("in/a.pdf", "doc");
    // The three kinds are an empty target, a relative folder and the current folder; the message
    // repeats the target as it was given.
    for (const std::string target : {"", "rel/dir", "."}) {
        EXPECT_THAT(command::move_file_to_dir(src, target),
                    IsErrorWithText("target folder must be an absolute path: " + target));
        EXPECT_EQ(read_file(src), "doc");
    }
    // A relative target would have been created below the directory the test runs in, so that is
    // where to look.
    EXPECT_FALSE(fs::exists("rel"));
}

// Gives 0 when the path cannot be examined, so a failed lookup compares as a device of its own and
// does not throw.
dev_t device_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

TEST(MoveFile, AcrossFileSystemsOneCompleteFileAndNoTemporaryFileRemain) {
    test_support::TempDir dir;
    // The copying route is taken between different devices alone, so the test is skipped where
    // shared memory is missing or lies on the same device as the temporary folder.
    if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(dir.path())) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    // That is 3145745 bytes: enough to take several rounds of copying, with an odd rest so that
    // the last block is not a full one.
    const std::string content(3 * 1024 * 1024 + 17, 'x');
    const auto src = dir.write("big.pdf", content);
    ::chmod(src.c_str(), 0640);
    // The name of the temporary folder is reused below shared memory, so that runs side by side do
    // not share a target.
    const fs::path target = fs::path("/dev/shm") / fs::path(dir.path()).filename() / "sorted";
    // The target lies outside the temporary folder and is not removed with it. The destructor also
    // runs when an assertion ends the test early, and it takes an error code because it must not
    // throw.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{target.parent_path()};

    EXPECT_THAT(command::move_file_to_dir(src, target), IsOkAndHolds(target / "big.pdf"));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(target / "big.pdf"), content);
    // A file that is copied gets new permissions unless they are carried over, hence the check for
    // the unusual 0640.
    EXPECT_EQ(fs::status(target / "big.pdf").permissions(), fs::perms(0640));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(target)) {
        left.push_back(entry.path().filename());
    }
    // A listing of the whole folder would show a temporary copy left beside the document.
    EXPECT_EQ(left, std::vector<fs::path>{"big.pdf"});

    // A name taken on the other side: refused, the source kept, no temporary file left there.
    const auto second = dir.write("big.pdf", "second");
    EXPECT_THAT(command::move_file_to_dir(second, target),
                IsErrorWithText("Path \"" + (target / "big.pdf").string() + "\" exists"));
    EXPECT_EQ(read_file(second), "second");
    EXPECT_EQ(read_file(target / "big.pdf"), content);
    // After the refusal there must still be a single entry, so the copy that was under way, if
    // there was one, is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

}  // namespace
