// `file_rename` and `mv_file` through tessary-invoke: names as the page sends them, refusals, and moves
// to another file system that are refused, or ended by a signal half-way.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "invoke_support.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using command::testing::InvokeFixture;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The id of the file system holding `path`, with links followed. A failed stat gives 0, so two
// paths that both fail compare as equal.
dev_t device_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// A folder that is missing or cannot be opened gives an empty list, because the error code keeps
// the constructor from throwing; the polling below relies on this before the target exists.
// Sorting makes the result independent of the directory's order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Adds a folder on a second file system to the invoke fixture, for moves that must copy the bytes
// and cannot simply rename.
class FileCommands : public InvokeFixture {
  protected:
    // A folder on another file system than the home folder, or a skip.
    bool other_disk() {
        // On the same device a move would not need the copy that these tests are about, so the
        // caller skips the test.
        if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(home())) {
            return false;
        }
        // `other_` is filled only here, so a test must have seen true from this method before it
        // dereferences the member.
        other_.emplace("tessary-target-", "/dev/shm");
        return true;
    }
    std::optional<test_support::TempDir> other_;
};

TEST_F(FileCommands, ProposalsAreCleanedAsThePageSendsThemAndOnlyRegularFilesAreRenamed) {
    struct Case {
        std::string source;    // below docs/
        std::string new_name;  // "<proposal>.<ext>", as the page sends it
        std::string renamed;   // below docs/, or empty for a refusal
        std::string refusal;   // after "<the source path>"
    };
    // A proposal that already ends in the extension arrives with two of them: "X.PDF.pdf" loses
    // both and gets one back as "X.pdf". The inner dot of "Plan v1.2.pdf" stays, while "..docx"
    // has nothing left once the dots are gone. The last three sources are refused for what they
    // are, whatever the new name.
    const Case cases[] = {
        {"cv.pdf", "Curriculum Vitae.pdf.pdf", "Curriculum Vitae.pdf", ""},
        {"x.pdf", "X.PDF.pdf", "X.pdf", ""},
        {"p.docx", " proven.docx", "proven.docx", ""},
        {"b.docx", "Bash changelog  .docx", "Bash changelog.docx", ""},
        {"h.docx", ".hidden report.docx", "hidden report.docx", ""},
        {"v.pdf", "Plan v1.2.pdf", "Plan v1.2.pdf", ""},
        {"d.docx", "..docx", "", ""},
        {"folder.docx", "Folder.docx", "", "\" is not a file!"},
        {"pipe.docx", "Pipe.docx", "", "\" is not a regular file!"},
        {"missing.docx", "Missing.docx", "", "\" does not exist or you don't have access!"},
    };
    std::vector<std::string> args;
    // All cases go into a single run as pairs of command and JSON, so line i of the output belongs
    // to case i.
    for (const auto& c : cases) {
        const auto src = home() / "docs" / c.source;
        if (c.source == "folder.docx") {
            fs::create_directories(src);
        } else if (c.source == "pipe.docx") {
            // Opening a FIFO for reading blocks until a writer comes, so the refusal has to rest
            // on the file's type and not on an attempt to read it.
            ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
        } else if (c.source != "missing.docx") {
            (void)dir_.write("docs/" + c.source, c.source);
        }
        args.insert(args.end(),
                    {"file_rename", nlohmann::json{{"src", src.string()}, {"newName", c.new_name}}.dump()});
    }
    const auto run = invoke(args);
    ASSERT_EQ(run.lines.size(), std::size(cases)) << run.out << run.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto src = home() / "docs" / c.source;
        // The filled column decides what is expected: `renamed` means success, `refusal` an
        // unsuitable source, and neither of them a name that cleans to nothing.
        if (!c.renamed.empty()) {
            EXPECT_EQ(run.lines[i]["resolve"], (home() / "docs" / c.renamed).string()) << c.new_name;
            // Each file was filled with its own source name, so the content proves that the right
            // file arrived.
            EXPECT_EQ(test_support::read_file(home() / "docs" / c.renamed), c.source);
        } else if (c.refusal.empty()) {
            EXPECT_EQ(run.lines[i]["reject"], "the new name \"" + c.new_name + "\" of \"" + src.string() +
                                                  "\" is empty once white space and dots are removed");
            EXPECT_EQ(test_support::read_file(src), c.source);
        } else {
            EXPECT_EQ(run.lines[i]["reject"], "Path \"" + src.string() + c.refusal) << c.source;
        }
    }
    EXPECT_TRUE(fs::is_directory(home() / "docs/folder.docx"));
    EXPECT_FALSE(fs::exists(home() / "docs/Folder.docx"));
    EXPECT_FALSE(fs::exists(home() / "docs/Pipe.docx"));
}

// Both moves name the same target, so the single check at the end covers the two refusals: the
// source has to be judged before the folder is made.
TEST_F(FileCommands, AMoveOfASourceThatIsNoFileMakesNoFolder) {
    dir_.mkdir("docs/folder.pdf");
    const auto run = invoke({"mv_file",
                             nlohmann::json{{"src", (home() / "docs/missing.pdf").string()},
                                            {"target", (home() / "sorted").string()}}
                                 .dump(),
                             "mv_file",
                             nlohmann::json{{"src", (home() / "docs/folder.pdf").string()},
                                            {"target", (home() / "sorted").string()}}
                                 .dump()});
    ASSERT_EQ(run.lines.size(), 2u) << run.out;
    EXPECT_EQ(run.lines[0]["reject"], "Path \"" + (home() / "docs/missing.pdf").string() +
                                          "\" does not exist or you don't have access!");
    EXPECT_EQ(run.lines[1]["reject"],
              "Path \"" + (home() / "docs/folder.pdf").string() + "\" is not a file!");
    EXPECT_FALSE(fs::exists(home() / "sorted"));
}

// The process must really lack the permission: as root (CI) the move runs as nobody.
TEST_F(FileCommands, AMoveOutOfAFolderThisUserCannotChangeIsRefusedAndLeavesNoCopy) {
    if (!other_disk()) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    if (root && nobody == nullptr) {
        GTEST_SKIP() << "no user nobody to run as";
    }
    struct Case {
        std::string folder;
        mode_t mode;
        std::string reason;
    };
    // Taking a file out of a folder needs write permission on the folder, so mode 0555 fails with
    // "Permission denied" although the file can be read. The sticky folder fails with a different
    // error, and only when the file belongs to someone else, which takes root to set up.
    std::vector<Case> cases = {{"read-only", 0555, "Permission denied"}};
    if (root) {
        // A sticky folder that everyone may write: only the file's owner may take a file out of it.
        cases.push_back({"sticky", 01777, "Operation not permitted"});
    }
    std::vector<std::string> args;
    for (const auto& c : cases) {
        const auto src = dir_.write(c.folder + "/report.pdf", "the only copy");
        // The mode is set after the file is written, because an ordinary user could no longer
        // create it in a 0555 folder.
        ASSERT_EQ(::chmod(src.parent_path().c_str(), c.mode), 0);
        args.insert(
            args.end(),
            {"mv_file",
             nlohmann::json{{"src", src.string()}, {"target", (*other_ / c.folder).string()}}.dump()});
    }
    // The program is described by hand here instead of through `invoke`, so that the root case can
    // put another program in front of it.
    test_support::ProgramRun run(TESSARY_INVOKE_BINARY, args);
    run.env = env();
    run.cwd = home();
    if (root) {
        // The home folder and the target are the user's own; the source folders stay root's.
        for (const auto& dir : {home(), other_->path()}) {
            ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // Permission bits do not hold root back, so setpriv changes user and group and clears the
        // supplementary groups first. The binary follows its options, and the commands already in
        // `args` come after that as the binary's own arguments.
        run.args.insert(run.args.begin(), {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                                           "--clear-groups", TESSARY_INVOKE_BINARY});
        run.program = "/usr/bin/setpriv";
    }
    const auto done = test_support::run_program(run);
    ASSERT_TRUE(done) << done.error();
    std::istringstream lines(done->out);
    // The answers come one per line in the order of the cases, and the expected reason differs
    // with the folder's mode.
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << done->out << done->err;
        const auto src = home() / c.folder / "report.pdf";
        EXPECT_EQ(nlohmann::json::parse(line)["reject"], "cannot move \"" + src.string() + "\" to \"" +
                                                             (*other_ / c.folder).string() +
                                                             "\": no permission to remove \"" + src.string() +
                                                             "\" from its folder (" + c.reason + ")");
        EXPECT_EQ(test_support::read_file(src), "the only copy");
    }
    // Each target would be a folder below this one, so an empty listing rules out a leftover
    // folder as well as a partial copy.
    EXPECT_EQ(names_in(other_->path()), std::vector<std::string>{});
    EXPECT_EQ(done->exit_code, 1) << done->err;
}

TEST_F(FileCommands, AMoveEndedBySigtermHalfWayLeavesNoPartialCopyAfterTheNextStart) {
    if (!other_disk()) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    // 1 GiB, sparse: long to copy, cheap to have.
    const auto src = dir_.write("docs/big.pdf", "%PDF");
    fs::resize_file(src, 1ull << 30);
    const auto target = *other_ / "sorted";
    common::process::Command command(TESSARY_INVOKE_BINARY);
    command.args({"mv_file", nlohmann::json{{"src", src.string()}, {"target", target.string()}}.dump()})
        .current_dir(home())
        .set_stdout(common::process::Stdio::null())
        .set_stderr(common::process::Stdio::file(home() / "first-run.log"))
        .kill_on_drop();
    for (const auto& [name, value] : env()) {
        command.env(name, value);
    }
    auto child = common::process::spawn(command);
    ASSERT_TRUE(child) << common::process::to_string(child.error());
    bool copying = false;
    // Polls every millisecond because the partial copy exists only while the move runs. The
    // deadline makes a move that never starts copying fail the test instead of hanging it.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !copying && std::chrono::steady_clock::now() < deadline;) {
        const auto names = names_in(target);
        // Just one entry such as ".big.pdf.<something>.part" means that the copy has begun and has
        // not yet received its final name.
        copying = names.size() == 1 && names[0].starts_with(".big.pdf.") && names[0].ends_with(".part");
        if (!copying) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Unless the copy was seen under way, the signal would not have hit a half-finished move and
    // the checks below would prove nothing.
    ASSERT_TRUE(copying) << test_support::read_file(home() / "first-run.log");
    ASSERT_TRUE(child->kill(SIGTERM));
    // The first process has to be gone before the next start, so that the partial copy belongs to
    // no running move.
    auto ended = child->wait_for(30s);
    ASSERT_TRUE(ended && *ended);
    // The full size shows that the source was neither removed nor cut while its copy was
    // incomplete.
    EXPECT_EQ(fs::file_size(src), 1ull << 30);

    // This command has nothing to do with moves, so the clean-up checked below comes from starting
    // the program.
    const auto next = invoke({"get_model", "{}"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    // An absent folder would give an empty list too, so this speaks only about the partial copy,
    // not about whether "sorted" remains.
    EXPECT_EQ(names_in(target), std::vector<std::string>{});
    EXPECT_THAT(next.err, HasSubstr("left by a move that ended without finishing"));
    // The record of the broken move has to disappear together with the partial copy it points to.
    EXPECT_EQ(names_in(data() / "moves"), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(src), 1ull << 30);
}

}  // namespace
