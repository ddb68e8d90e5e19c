/*
 * Checks how a profile sync instance loads and saves its embedding, queue and folder files, with
 * each test working in its own temporary directory. The helpers build entries and write the three
 * encoded files; a test then damages or replaces some of them, runs a load, and compares the
 * report, the memory state, the log lines and the bytes on disk. Some tests do this in process
 * through a new instance, others start the state program, because permissions, blocking reads and
 * kills need a separate process. A load comes before a save in most tests, since what the load
 * found decides which files the save may replace.
 */
#include "profile_sync/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "test_support/files.hpp"
#include "test_support/matchers.hpp"
#include "test_support/run_program.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;
using test_support::IsOk;
using testing::HasSubstr;
using testing::StartsWith;

std::string read(const std::filesystem::path& path) {
    return test_support::read_file(path);
}

// Replaces the whole file, because an output stream opened without append or input truncates it.
// Binary mode keeps the encoded bytes as they are. The tests use it both to lay down good files
// and to overwrite them with damaged bytes.
void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The callable holds its own copy of the path, so it doesn't depend on the argument, which is
// often a temporary such as tmp.path() / "state" / "deeper". Two calls with the same path give two
// instances that share nothing but the files, which is how a restart is imitated.
ProfileSync instance_in(const std::filesystem::path& dir) {
    return ProfileSync::create(std::make_shared<std::atomic<bool>>(false),
                               [dir] { return tl::expected<std::filesystem::path, Error>(dir); });
}

// The modification time is fixed, so the encoded bytes are the same from run to run. Passing {}
// stores an empty vector, which is not the same as having no embedding; a test that needs none
// calls reset() on the field afterwards.
DirEntry file_entry(const std::string& path, Vector embedding) {
    DirEntry e;
    e.name = std::filesystem::path(path).filename().string();
    e.path = path;
    e.embedding = std::move(embedding);
    e.modified = TimePoint(std::chrono::seconds(1'700'000'000));
    e.event_kind = {SyncEventKind::Refresh, {}};
    return e;
}

// A state of two entries, one profile, a queue of one chunk and two folders, written to `dir`.
void write_state(const std::filesystem::path& dir) {
    EntryMap entries{{"/w/a.pdf", file_entry("/w/a.pdf", {1.0F, 0.0F})},
                     {"/w/b.pdf", file_entry("/w/b.pdf", {})}};
    ProfileMap profiles{{"/w", DirProfile{"/w", {{0.5F, 0.5F}}}}};
    write(dir / kEmbeddingFile, *encode_cache(entries, profiles));
    // The separator counts as an entry of its own, so this queue of one file loads with size 2,
    // the number the tests below expect.
    write(dir / kQueueFile, *encode_queue({file_entry("/w/c.pdf", {}), separator_entry()}));
    write(dir / kFoldersFile, *encode_folders({"/w", "/x"}));
}

// More severe levels compare lower, so at_most set to info also lets warnings and errors through,
// while error lets through errors alone. The target prefix drops records from other components,
// which lets tests compare the full list.
std::vector<std::string> messages(const common::log::Capture& capture, common::log::Level at_most) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.level <= at_most && r.target.starts_with("profile_sync")) {
            out.push_back(r.message);
        }
    }
    return out;
}

TEST(State, FirstStartCreatesTheDirectoryAndLoadsNothing) {
    test_support::TempDir tmp;
    // The capture starts before the instance is made because creation itself logs the first
    // expected line. Tests that start it later don't see that line.
    common::log::Capture capture("info");
    // Two levels of the path do not exist yet, so creating just the last one would not be enough.
    auto sync = instance_in(tmp.path() / "state" / "deeper");
    auto report = common::block_on(sync.load_sync_state());
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "state" / "deeper"));
    // An absent file is an ordinary outcome reported per file, not an error of the load as a
    // whole.
    EXPECT_EQ(report->embedding.outcome, FileLoad::Outcome::Missing);
    EXPECT_EQ(report->queue.outcome, FileLoad::Outcome::Missing);
    EXPECT_EQ(report->folders.outcome, FileLoad::Outcome::Missing);
    EXPECT_EQ(
        messages(capture, common::log::Level::info),
        (std::vector<std::string>{"Creating new ProfileSync instance",
                                  "Creating directory: " + (tmp.path() / "state" / "deeper").string()}));
}

TEST(State, SavesEmptyStateAndLoadsWhatItSaved) {
    test_support::TempDir tmp;
    auto empty = instance_in(tmp.path());
    ASSERT_THAT(common::block_on(empty.save_sync_state()), IsOk());
    // The explicit length is needed because a plain literal would end at its first zero byte. The
    // embedding file holds two maps, entries and profiles, and takes two zero bytes when both are
    // empty; the queue and folder files hold one list each and take one.
    EXPECT_EQ(read(tmp.path() / kEmbeddingFile), std::string("\0\0", 2));
    EXPECT_EQ(read(tmp.path() / kQueueFile), std::string("\0", 1));
    EXPECT_EQ(read(tmp.path() / kFoldersFile), std::string("\0", 1));

    write_state(tmp.path());
    const std::string before = read(tmp.path() / kEmbeddingFile);
    auto sync = instance_in(tmp.path());
    // Taken before the load so that the comparison below can tell a newly installed cache from an
    // old one filled in place. Code that keeps the result of cache() across a load therefore keeps
    // looking at the former state.
    const auto old_cache = sync.cache();
    common::log::Capture capture("debug");
    auto report = common::block_on(sync.load_sync_state());
    ASSERT_TRUE(report.has_value());
    EXPECT_NE(sync.cache(), old_cache);
    EXPECT_EQ(sync.cache()->use_local, sync.use_local());
    EXPECT_EQ(sync.cache()->entries.size(), 2U);
    EXPECT_EQ(sync.cache()->profiles.at("/w").vectors, (std::vector<Vector>{{0.5F, 0.5F}}));
    ASSERT_EQ(sync.queue()->entries.size(), 2U);
    EXPECT_EQ(sync.queue()->entries.front().path, "/w/c.pdf");
    EXPECT_EQ(sync.sync_folders()->folders, (std::vector<std::filesystem::path>{"/w", "/x"}));
    const std::string dir = tmp.path().string();
    // The whole list is compared, so the order is fixed too: directory, embedding, queue, folders.
    // An extra debug line under this target makes the test fail.
    EXPECT_EQ(messages(capture, common::log::Level::debug),
              (std::vector<std::string>{
                  "Checking directory: " + dir, "Directory already exists",
                  "Reading file: " + dir + "/embedding.bin", "Loading embedding profile cache",
                  "Reading file: " + dir + "/queue.bin", "Loading embedding queue cache",
                  "Reading file: " + dir + "/sync_folders.bin", "Loaded sync folders: [\"/w\", \"/x\"]"}));

    // Loading and saving without a change must give back the same bytes, so nothing may be lost or
    // reordered between decoding and encoding.
    ASSERT_THAT(common::block_on(sync.save_sync_state()), IsOk());
    EXPECT_EQ(read(tmp.path() / kEmbeddingFile), before);
}

TEST(State, EachFileLoadsOnItsOwnAndAnUndecodableOneIsSetAside) {
    test_support::TempDir tmp;
    write_state(tmp.path());
    const std::string whole = read(tmp.path() / kEmbeddingFile);
    // Dropping the last three bytes makes the decoder run out of input partway, which gives
    // UnexpectedEnd, while the start of the file is still well formed.
    const std::string cut = whole.substr(0, whole.size() - 3);
    write(tmp.path() / kEmbeddingFile, cut);
    // A file from an earlier incident already has the name used for setting aside. The check
    // further down expects the cut bytes there, so the newer damaged file replaces the older one.
    write(tmp.path() / "embedding.bin.corrupt", "an older one");
    auto sync = instance_in(tmp.path());
    common::log::Capture capture("info");
    auto report = common::block_on(sync.load_sync_state());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->embedding.outcome, FileLoad::Outcome::SetAside);
    EXPECT_THAT(report->embedding.text, StartsWith("Decode error UnexpectedEnd"));
    // With no last good copy to fall back on, the damaged part starts empty while the other two
    // keep their two items each.
    EXPECT_TRUE(sync.cache()->entries.empty());
    EXPECT_EQ(sync.queue()->entries.size(), 2U);
    EXPECT_EQ(sync.sync_folders()->folders.size(), 2U);
    EXPECT_EQ(read(tmp.path() / "embedding.bin.corrupt"), cut);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / kEmbeddingFile));
    const auto lines = messages(capture, common::log::Level::info);
    const std::string path = (tmp.path() / kEmbeddingFile).string();
    EXPECT_THAT(lines, testing::Contains("state file " + path + " is damaged (" + report->embedding.text +
                                         "); set aside as " + path + ".corrupt"));
    EXPECT_THAT(lines, testing::Contains(
                           StartsWith("load profile sync embedding failed. Decode error UnexpectedEnd")));
    EXPECT_THAT(lines, testing::Contains(StartsWith("Loaded sync folders: ")));
}

// What a crash leaves: a state file emptied or zeroed is damage, set aside with an ERROR, and the part comes
// from the copy the last save kept, so that the watched folders and the embeddings are not lost.
TEST(State, AnEmptiedOrZeroedFileIsSetAsideAndItsLastGoodCopyIsLoaded) {
    struct Damage {
        const char* name;
        std::string bytes;
        const char* text;
    };
    // Length matters for zeros: one zero byte is a valid empty queue and two are a valid empty
    // cache, as the save test shows, but 4096 of them count as damage.
    const std::vector<Damage> damages = {
        {"empty", "", "Decode error Empty: the file has no bytes"},
        {"zeroed", std::string(4096, '\0'), "Decode error Zeroed: its 4096 bytes are all zeros"}};
    for (const char* file : {kEmbeddingFile, kQueueFile, kFoldersFile}) {
        for (const auto& damage : damages) {
            SCOPED_TRACE(std::string(file) + " " + damage.name);
            test_support::TempDir tmp;
            write_state(tmp.path());
            {
                // A load followed by a save is what leaves the last good copies behind;
                // write_state alone makes none. The inner scope ends this instance before the file
                // is damaged, as if the program had stopped.
                auto first = instance_in(tmp.path());
                ASSERT_TRUE(common::block_on(first.load_sync_state()).has_value());
                ASSERT_THAT(common::block_on(first.save_sync_state()), IsOk());
            }
            EXPECT_TRUE(std::filesystem::exists(tmp.path() / (std::string(file) + ".last-good")));
            write(tmp.path() / file, damage.bytes);

            auto sync = instance_in(tmp.path());
            common::log::Capture capture("error");
            auto report = common::block_on(sync.load_sync_state());
            ASSERT_TRUE(report.has_value());
            // Wrapping the name in a std::string compares characters instead of pointer values.
            // The chosen reference points into report, which outlives its uses in this round.
            const FileLoad& load = file == std::string(kEmbeddingFile) ? report->embedding
                                   : file == std::string(kQueueFile)   ? report->queue
                                                                       : report->folders;
            // The outcome describes the damaged file and last_good says where the content came
            // from, so both hold at once: the file was set aside and the part is still filled.
            EXPECT_EQ(load.outcome, FileLoad::Outcome::SetAside);
            EXPECT_TRUE(load.last_good);
            EXPECT_EQ(load.text, damage.text);
            EXPECT_EQ(read(tmp.path() / (std::string(file) + ".corrupt")), damage.bytes);
            // The wording says embedding for whichever of the three files is damaged, so the
            // expected text needs no file name.
            EXPECT_THAT(messages(capture, common::log::Level::error),
                        testing::Contains("load profile sync embedding failed. " + std::string(damage.text)));
            EXPECT_EQ(sync.cache()->entries.size(), 2U);
            EXPECT_EQ(sync.queue()->entries.size(), 2U);
            EXPECT_EQ(sync.sync_folders()->folders, (std::vector<std::filesystem::path>{"/w", "/x"}));

            // The next save writes the file again and keeps the good copy it did not read.
            ASSERT_THAT(common::block_on(sync.save_sync_state()), IsOk());
            // A third instance reads only what the save put on disk, which shows that the recovery
            // lasts beyond the instance that made it.
            auto again = instance_in(tmp.path());
            auto reloaded = common::block_on(again.load_sync_state());
            ASSERT_TRUE(reloaded.has_value());
            EXPECT_EQ(reloaded->folders.outcome, FileLoad::Outcome::Loaded);
            EXPECT_EQ(again.sync_folders()->folders, (std::vector<std::filesystem::path>{"/w", "/x"}));
        }
    }
}

TEST(State, AFileThatCannotBeReadFailsAloneAndStaysInPlace) {
    test_support::TempDir tmp;
    write_state(tmp.path());
    // A directory under the file's name makes reading fail even for root, who would pass a mere
    // permission check.
    std::filesystem::remove(tmp.path() / kQueueFile);
    std::filesystem::create_directory(tmp.path() / kQueueFile);
    auto sync = instance_in(tmp.path());
    auto report = common::block_on(sync.load_sync_state());
    ASSERT_TRUE(report.has_value());
    // Failed differs from SetAside: the content is unknown rather than known to be bad, so nothing
    // is renamed and the later save must not write over it.
    EXPECT_EQ(report->queue.outcome, FileLoad::Outcome::Failed);
    EXPECT_THAT(report->queue.text, StartsWith("IO error "));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / kQueueFile));
    EXPECT_EQ(sync.cache()->entries.size(), 2U);
    EXPECT_EQ(sync.sync_folders()->folders.size(), 2U);

    // The save leaves the file it could not read alone and writes the other two.
    sync.sync_folders()->folders.clear();
    common::log::Capture capture("info");
    ASSERT_THAT(common::block_on(sync.save_sync_state()), IsOk());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / kQueueFile));
    EXPECT_TRUE(capture.contains(
        common::log::Level::warn, "profile_sync::sync",
        "Not writing " + (tmp.path() / kQueueFile).string() + ": it could not be read at start"));
    EXPECT_EQ(read(tmp.path() / kFoldersFile), std::string("\0", 1));
    EXPECT_TRUE(decode_cache(as_bytes(read(tmp.path() / kEmbeddingFile))).has_value());
}

// Runs the state tool as an ordinary user when the tests run as root, so that file modes count.
tl::expected<test_support::ProgramResult, std::string> run_state_tool(const std::filesystem::path& dir,
                                                                      std::vector<std::string> args) {
    test_support::ProgramRun run(PROFILE_SYNC_STATE, std::move(args));
    // Root ignores file modes, so the case without permission would read the file without trouble
    // if the tool kept the privileges of the test.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        // The directory itself changes owner too, because creating and renaming files needs write
        // permission on the directory, not just on the files in it.
        if (nobody == nullptr || ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            return tl::unexpected(std::string("cannot hand the folder to nobody"));
        }
        // The owner is changed with lchown so that a symbolic link is changed itself; following it
        // would alter the owner of the device it points to.
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            (void)::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        // setpriv takes the place of the program, and the tool moves into its arguments. A call
        // with "reload" and a directory becomes setpriv, its three options, the tool path,
        // "reload", the directory. The insertion at the front keeps the tool's own arguments last
        // and in order.
        run.args.insert(run.args.begin(), {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                                           "--clear-groups", PROFILE_SYNC_STATE});
        run.program = "/usr/bin/setpriv";
    }
    // Bounds a tool that hangs, for instance on opening a FIFO, so that the test fails instead of
    // waiting forever.
    run.limit = 10s;
    return test_support::run_program(run);
}

TEST(State, AStateFileThatCannotBeReadIsKeptAndTheOthersLoad) {
    const struct {
        const char* name;
        const char* file;
        // Runs after the good files are written and gets the path of the file to change, so each
        // case starts from the same valid state.
        std::function<void(const std::filesystem::path&)> spoil;
        std::string line;  // the tool's line for that file, "@" standing for its path
        bool set_aside;
    } cases[] = {
        {"no permission", kEmbeddingFile, [](const auto& p) { std::filesystem::permissions(p, {}); },
         "embedding.bin: IO error @: Permission denied", false},
        {"a folder", kEmbeddingFile,
         [](const auto& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         },
         "embedding.bin: IO error @: Is a directory", false},
        {"a FIFO", kQueueFile,
         [](const auto& p) {
             std::filesystem::remove(p);
             // Opening a FIFO for reading blocks until a writer appears, and none does here. The
             // tool has to look at the file type before it opens the path in the ordinary blocking
             // way.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "queue.bin: IO error not a regular file: @", false},
        {"a link to a device", kFoldersFile,
         [](const auto& p) {
             std::filesystem::remove(p);
             // The device behind the link yields zeros without end, so a reader that trusts the
             // name would never reach the end of the file.
             std::filesystem::create_symlink("/dev/zero", p);
         },
         "sync_folders.bin: IO error not a regular file: @", false},
        {"larger than any store the program writes", kEmbeddingFile,
         [](const auto& p) { std::filesystem::resize_file(p, kEmbeddingLimit + 1); },
         "embedding.bin: set aside: IO error file too large: @ has 68719476737 bytes, the limit is "
         "68719476736",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir tmp;
        write_state(tmp.path());
        const auto spoiled = tmp.path() / c.file;
        const std::string before = read(tmp.path() / kEmbeddingFile);
        c.spoil(spoiled);
        const auto start = std::chrono::steady_clock::now();
        auto run = run_state_tool(tmp.path(), {"reload", tmp.path().string()});
        ASSERT_TRUE(run.has_value()) << run.error();
        // Half the limit given to the tool, so a slow refusal is caught here even when the tool
        // does finish by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(run->exit_code, 0) << run->err;
        std::string line = c.line;
        // Each expected line holds one "@", so replacing the first is enough: "IO error @: Is a
        // directory" becomes the same text with the full path in it.
        line.replace(line.find('@'), 1, spoiled.string());
        std::map<std::string, std::string> lines = {{kEmbeddingFile, "embedding.bin: 2 entries, 1 profiles"},
                                                    {kQueueFile, "queue.bin: 2 entries"},
                                                    {kFoldersFile, "sync_folders.bin: 2 folders"}};
        // Starts from the three lines of an undamaged load and swaps in the one for the spoiled
        // file, so the output check also proves that the other two loaded fully.
        lines[c.file] = line;
        EXPECT_EQ(run->out, lines[kEmbeddingFile] + "\n" + lines[kQueueFile] + "\n" + lines[kFoldersFile] +
                                "\nsaved\n");
        if (c.set_aside) {
            // Only the size is looked at, since reading would pull in 68719476736 + 1 bytes, just
            // over 64 GiB. The file was extended with resize_file, not filled with data.
            EXPECT_EQ(std::filesystem::file_size(spoiled.string() + ".corrupt"), kEmbeddingLimit + 1);
            EXPECT_TRUE(decode_cache(as_bytes(read(spoiled))).has_value());
        } else {
            // Left as it was: not replaced by the empty state of this run.
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(spoiled)));
            EXPECT_FALSE(std::filesystem::exists(spoiled.string() + ".corrupt"));
        }
        // The dump refuses it at once too.
        auto dump = run_state_tool(tmp.path(), {"dump", spoiled.string()});
        ASSERT_TRUE(dump.has_value()) << dump.error();
        // A file that was set aside has by now been replaced by the fresh one that reload saved,
        // so the dump has nothing to refuse in that case.
        if (!c.set_aside) {
            EXPECT_EQ(dump->exit_code, 1);
            EXPECT_THAT(dump->out, HasSubstr(spoiled.string())) << dump->out;
        }
        if (std::string(c.name) == "no permission") {
            // The mode must still be empty, which shows that the tool did not loosen the
            // permissions to get at the file. The test then restores them itself, because it may
            // not be running as root and needs to read the bytes.
            EXPECT_EQ(std::filesystem::status(spoiled).permissions(), std::filesystem::perms::none);
            std::filesystem::permissions(
                spoiled, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            EXPECT_EQ(read(spoiled), before);
            // Once the file is readable, the same command finds both entries again; the failed run
            // cost nothing.
            auto again = run_state_tool(tmp.path(), {"reload", tmp.path().string()});
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_THAT(again->out, StartsWith("embedding.bin: 2 entries, 1 profiles\n"));
        }
    }
}

// Older runs stored one folder under each spelling it was given: the load keeps one key per path.
TEST(State, EverySpellingOfAPathLoadsUnderOneKey) {
    test_support::TempDir tmp;
    DirEntry folder = file_entry("/w", {});
    folder.name = "w";
    folder.type = EntryType::Directory;
    folder.embedding.reset();
    // Both children name the same file, so they must collapse into one. The second spelling of the
    // folder adds a different child, which makes a merge distinguishable from keeping either list
    // alone.
    folder.children = std::vector<Child>{{"/w/a.pdf", EntryType::File}, {"/w/./a.pdf", EntryType::File}};
    DirEntry other_spelling = folder;
    other_spelling.path = "/w/";
    other_spelling.children = std::vector<Child>{{"/w//b.pdf", EntryType::File}};
    EntryMap entries{{"/w", folder},
                     {"/w/", other_spelling},
                     {"/w/a.pdf", file_entry("/w/a.pdf", {})},
                     {"/w/./a.pdf", file_entry("/w/./a.pdf", {1.0F, 0.0F})},
                     {"/v/../x/c.pdf", file_entry("/v/../x/c.pdf", {0.0F, 1.0F})}};
    // Leaves the plain spelling without a vector, so the loaded entry can only have one if it is
    // taken from "/w/./a.pdf".
    entries.at("/w/a.pdf").embedding.reset();
    ProfileMap profiles{{"/w", DirProfile{"/w", {{0.5F, 0.5F}}}},
                        {"/w/", DirProfile{"/w/", {{0.1F, 0.9F}}}},
                        {"/x/", DirProfile{"/x/", {{0.2F, 0.8F}}}}};
    write(tmp.path() / kEmbeddingFile, *encode_cache(entries, profiles));
    // Four queue entries go in and two are expected back: the second chunk names the same file
    // under another spelling and must not survive as separate work.
    write(tmp.path() / kQueueFile, *encode_queue({file_entry("/w/c.pdf", {}), separator_entry(),
                                                  file_entry("/w//c.pdf", {}), separator_entry()}));
    write(tmp.path() / kFoldersFile, *encode_folders({"/w", "/x/./", "/w/", "/w/."}));

    ProfileSync sync = instance_in(tmp.path());
    ASSERT_THAT(common::block_on(sync.load_sync_state()), IsOk());
    const EntryMap& loaded = sync.cache()->entries;
    std::vector<std::string> keys;
    for (const auto& [key, entry] : loaded) {
        keys.push_back(key);
        // The key and the path inside the entry must be rewritten together. For "/v/../x/c.pdf"
        // both become "/x/c.pdf"; changing the key alone would leave the two in disagreement.
        EXPECT_EQ(entry.path.native(), key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"/w", "/w/a.pdf", "/x/c.pdf"}));
    EXPECT_EQ(loaded.at("/w/a.pdf").embedding, (Vector{1.0F, 0.0F}));  // the spelling with a vector
    EXPECT_EQ(loaded.at("/w").children,
              (std::vector<Child>{{"/w/a.pdf", EntryType::File}, {"/w/b.pdf", EntryType::File}}));
    // The folder's profile is computed again from its merged children; the other one only moves.
    EXPECT_FALSE(sync.cache()->profiles.contains("/w"));
    ASSERT_TRUE(sync.cache()->profiles.contains("/x"));
    EXPECT_EQ(sync.cache()->profiles.at("/x").dir, "/x");
    EXPECT_EQ(sync.cache()->profiles.size(), 1U);
    // Four spellings reduce to two folders, in the order in which each first appeared.
    EXPECT_EQ(sync.sync_folders()->folders, (std::vector<std::filesystem::path>{"/w", "/x"}));
    ASSERT_EQ(sync.queue()->entries.size(), 2U);
    EXPECT_EQ(sync.queue()->entries.front().path, "/w/c.pdf");
}

TEST(State, StateDirectoryRule) {
    const auto home = common::fs::home_dir();
    ASSERT_TRUE(home.has_value());
    ::unsetenv("KEL_SERVICE_HOME");
    EXPECT_EQ(*sync_state_dir(std::nullopt), *home / ".tessary");
    ::setenv("KEL_SERVICE_HOME", "/kel", 1);
    EXPECT_EQ(*sync_state_dir(std::nullopt), "/kel");
    // The variable is still set to "/kel" here, so this shows that an explicit argument takes
    // precedence over it.
    EXPECT_EQ(*sync_state_dir(std::string("/cache")), "/cache");
    ::setenv("KEL_SERVICE_HOME", "/k\xFF", 1);
    // The byte 0xFF cannot occur in UTF-8 text. A value containing it is treated as if the
    // variable were unset, and the home directory is used.
    EXPECT_EQ(*sync_state_dir(std::nullopt), *home / ".tessary");
    ::unsetenv("KEL_SERVICE_HOME");
}

TEST(State, ReloadSetsAsideACutFileAndSavesAfresh) {
    test_support::TempDir tmp;
    write_state(tmp.path());
    const std::string queue = read(tmp.path() / kQueueFile);
    const std::string folders = read(tmp.path() / kFoldersFile);
    const std::string whole = read(tmp.path() / kEmbeddingFile);
    write(tmp.path() / kEmbeddingFile, whole.substr(0, 10));
    auto run = test_support::run_program({PROFILE_SYNC_STATE, {"reload", tmp.path().string()}});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_THAT(run->out, StartsWith("embedding.bin: set aside: Decode error UnexpectedEnd"));
    EXPECT_THAT(run->out, HasSubstr("\nqueue.bin: 2 entries\nsync_folders.bin: 2 folders\nsaved\n"));
    EXPECT_EQ(read(tmp.path() / "embedding.bin.corrupt"), whole.substr(0, 10));
    // No last good copy exists, so the embedding part loads empty and the save writes an empty
    // cache of two zero bytes in place of the cut file. The bytes that were there remain only
    // under the .corrupt name.
    EXPECT_EQ(read(tmp.path() / kEmbeddingFile), std::string("\0\0", 2));
    EXPECT_EQ(read(tmp.path() / kQueueFile), queue);
    EXPECT_EQ(read(tmp.path() / kFoldersFile), folders);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before comparing. The
    // exact list also shows that the save leaves no temporary file behind.
    std::sort(names.begin(), names.end());
    // The files read well are kept as the last good copies; the cut one has none.
    EXPECT_EQ(names, (std::vector<std::string>{"embedding.bin", "embedding.bin.corrupt", "queue.bin",
                                               "queue.bin.last-good", "sync_folders.bin",
                                               "sync_folders.bin.last-good"}));
}

TEST(State, ASaveKilledAtAnyMomentLeavesEveryFileDecoding) {
    test_support::TempDir tmp;
    EntryMap entries;
    // The state is made large so that a save takes long enough to be hit by a kill: 3000 vectors
    // of 1024 floats are about 12 MB of numbers. The queue gets 3000 / 10 = 300 entries of 512
    // floats.
    for (int i = 0; i < 3000; ++i) {
        std::string path = "/w/f" + std::to_string(i) + ".pdf";
        entries[path] = file_entry(path, Vector(1024, static_cast<float>(i)));
    }
    write(tmp.path() / kEmbeddingFile, *encode_cache(entries, {}));
    std::deque<DirEntry> queue(entries.size() / 10, file_entry("/w/q.pdf", Vector(512, 1.0F)));
    write(tmp.path() / kQueueFile, *encode_queue(queue));
    write(tmp.path() / kFoldersFile, *encode_folders({"/w"}));
    // The fixed seed repeats the same series of delays on each run, though where in its work the
    // child is hit still depends on the machine.
    std::mt19937 random(11);
    for (int round = 0; round < 50; ++round) {
        // All rounds share one directory, so each child loads whatever the previous kill left. It
        // is killed on drop as well, so a failed assertion that returns early leaves no process
        // running.
        auto child = common::process::spawn(common::process::Command(PROFILE_SYNC_STATE)
                                                .args({"reload", tmp.path().string()})
                                                .env("TESSARY_LOG", "off")
                                                .set_stdout(common::process::Stdio::null())
                                                .kill_on_drop());
        ASSERT_TRUE(child.has_value());
        // The delay lies between 0 and 119 milliseconds, which spreads the kills over startup,
        // loading and saving.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
        ASSERT_TRUE(child->kill(SIGKILL).has_value());
        // Waiting makes sure the child is gone before the files are read, so they cannot change
        // during the checks. SIGKILL cannot be caught, so the child has no chance to finish or
        // tidy up.
        ASSERT_TRUE(child->wait().has_value());
        auto cache = decode_cache(as_bytes(read(tmp.path() / kEmbeddingFile)));
        ASSERT_TRUE(cache.has_value()) << round;
        // Decoding alone is not enough, since an empty cache decodes as well; the full count of
        // 3000 shows that no round lost the entries.
        EXPECT_EQ(cache->value.first.size(), entries.size());
        ASSERT_TRUE(decode_queue(as_bytes(read(tmp.path() / kQueueFile))).has_value()) << round;
        ASSERT_TRUE(decode_folders(as_bytes(read(tmp.path() / kFoldersFile))).has_value()) << round;
    }
}

}  // namespace
}  // namespace profile_sync
