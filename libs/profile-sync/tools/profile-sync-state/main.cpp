// profile-sync-state: reads, writes and checks profile-sync state files, and runs the path keys, folder
// profiles, best-folder match, document text and entry embedding on given input. Logs go to standard error
// (TESSARY_LOG, default info). Exit status 0, 1 on a reported failure, 2 on bad usage.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "profile_sync/codec.hpp"
#include "profile_sync/document.hpp"
#include "profile_sync/keys.hpp"
#include "profile_sync/profiles.hpp"
#include "profile_sync/state.hpp"

namespace ps = profile_sync;
using Json = nlohmann::json;

namespace {

// Written to standard error by main when a UsageError reaches it, together with exit status 2.
constexpr const char* kUsage =
    "usage: profile-sync-state dump FILE [--as embedding|queue|folders]\n"
    "       profile-sync-state check FILE [--as embedding|queue|folders]\n"
    "       profile-sync-state encode FILE [--as embedding|queue|folders]   (JSON on standard input)\n"
    "       profile-sync-state keys PATH...\n"
    "       profile-sync-state profile FILE.json\n"
    "       profile-sync-state match FILE.json\n"
    "       profile-sync-state text PATH\n"
    "       profile-sync-state embed PATH...\n"
    "       profile-sync-state reload [DIR]\n";

// Carries no text: wherever in the argument handling it is thrown, main answers with the full
// usage.
struct UsageError {};

enum class Kind { Embedding, Queue, Folders };

std::string kind_word(Kind kind) {
    return kind == Kind::Embedding ? "embedding" : kind == Kind::Queue ? "queue" : "folders";
}

// An explicit --as decides whatever the file is called; without it the start of the file name
// does. So backup/queue.bin.old is read as a queue, while state.bin needs --as. Any other trailing
// argument is bad usage.
Kind kind_of(const std::string& file, const std::vector<std::string>& rest) {
    if (rest.size() == 2 && rest[0] == "--as") {
        if (rest[1] == "embedding")
            return Kind::Embedding;
        if (rest[1] == "queue")
            return Kind::Queue;
        if (rest[1] == "folders")
            return Kind::Folders;
        throw UsageError{};
    }
    if (!rest.empty()) {
        throw UsageError{};
    }
    // Looks at the last part of the path only, so a folder called queue has no influence.
    const std::string name = std::filesystem::path(file).filename().string();
    if (name.starts_with("queue"))
        return Kind::Queue;
    if (name.starts_with("sync_folders"))
        return Kind::Folders;
    if (name.starts_with("embedding"))
        return Kind::Embedding;
    throw UsageError{};
}

// JSON inputs are small hand-made files.
constexpr std::uint64_t kJsonLimit = std::uint64_t{64} << 20;

// The whole regular file within the limit; a FIFO, a device or a folder is refused without a wait.
tl::expected<std::string, std::string> read_input(const std::string& path, std::uint64_t limit) {
    auto bytes = common::fs::read_file(path, limit);
    if (!bytes) {
        const auto& error = bytes.error();
        // The path is added only to the system's errors; the other kinds of read error are passed
        // on in their own words.
        return tl::unexpected(error.kind == common::fs::ReadError::Kind::system
                                  ? "cannot read " + path + ": " + common::fs::to_string(error)
                                  : common::fs::to_string(error));
    }
    return std::move(*bytes);
}

void line(const std::string& text) {
    // Written by length, so a zero byte inside a document's text does not cut the output short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so results are visible while a long command is still running, even
    // when the output goes into a pipe.
    std::fflush(stdout);
}

// ---- JSON text in the writers' number form ----

std::string vector_json(const ps::Vector& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The comma goes before each element except the first, so an empty vector gives [] and no
        // trailing comma can appear. The other lists here are joined in the same way.
        out += (i ? "," : "") + common::json::format_f32(v[i]);
    }
    return out + "]";
}

std::string vectors_json(const std::vector<ps::Vector>& vs) {
    std::string out = "[";
    for (std::size_t i = 0; i < vs.size(); ++i) {
        out += (i ? "," : "") + vector_json(vs[i]);
    }
    return out + "]";
}

std::string path_json(const std::filesystem::path& p) {
    return common::json::quote(common::fs::path_text(p));
}

// Writes the form that entry_from reads, so what dump prints for an entry can be given back to
// encode. A field added here needs its counterpart there.
std::string entry_json(const ps::DirEntry& e) {
    std::string out = "{\"name\":" + common::json::quote(e.name) + ",\"path\":" + path_json(e.path);
    out += ",\"embedding\":" + (e.embedding ? vector_json(*e.embedding) : std::string("null"));
    out += ",\"modified\":";
    if (e.modified) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.modified->time_since_epoch()).count();
        // Time as whole seconds and the remaining nanoseconds: 1,500,000,000 ns becomes
        // [1,500000000]. Before the epoch both parts are negative, as in [-1,-500000000], and
        // adding them when reading gives the same moment.
        out += "[" + std::to_string(ns / 1'000'000'000) + "," + std::to_string(ns % 1'000'000'000) + "]";
    } else {
        out += "null";
    }
    out += ",\"size\":" + (e.size ? std::to_string(*e.size) : std::string("null"));
    out += ",\"children\":";
    // Children that were never set are null and an empty list is []; the two stay distinct in both
    // directions.
    if (e.children) {
        out += "[";
        for (std::size_t i = 0; i < e.children->size(); ++i) {
            const auto& [path, type] = (*e.children)[i];
            out += (i ? "," : "") + std::string("[") + path_json(path) + "," +
                   std::to_string(static_cast<int>(type)) + "]";
        }
        out += "]";
    } else {
        out += "null";
    }
    out += ",\"type\":" + std::to_string(static_cast<int>(e.type)) + ",\"event_kind\":";
    // The one kind that carries a path, so it is written as an object holding the old path; the
    // others are just their name in quotes.
    if (e.event_kind.kind == ps::SyncEventKind::ModifyDirName) {
        out += "{\"ModifyDirName\":" + path_json(e.event_kind.previous) + "}";
    } else {
        out += common::json::quote(ps::kind_name(e.event_kind.kind));
    }
    return out + "}";
}

// ---- JSON input ----

struct InputError {
    // Printed after "invalid input: ", so it should read as the rest of that line.
    std::string text;
};

// Whole numbers are accepted as well as fractions, and each is narrowed to a float. An empty list
// gives an empty vector, not an error.
ps::Vector vector_from(const Json& j) {
    if (!j.is_array())
        throw InputError{"expected a list of numbers"};
    ps::Vector v;
    for (const auto& x : j) {
        if (!x.is_number())
            throw InputError{"expected a number"};
        v.push_back(x.get<float>());
    }
    return v;
}

// Fields are read with at(), so a missing one throws the library's exception, which the callers
// report as invalid input. An optional value must be present as null; size alone may be left out.
ps::DirEntry entry_from(const Json& j) {
    ps::DirEntry e;
    e.name = j.at("name").get<std::string>();
    e.path = j.at("path").get<std::string>();
    if (!j.at("embedding").is_null())
        e.embedding = vector_from(j.at("embedding"));
    if (!j.at("modified").is_null()) {
        const auto& m = j.at("modified");
        // The sum is cut to the clock's own resolution, so a finer nanosecond part is lost where
        // the clock counts in larger steps.
        e.modified = ps::TimePoint(std::chrono::duration_cast<ps::TimePoint::duration>(
            std::chrono::seconds(m.at(0).get<std::int64_t>()) +
            std::chrono::nanoseconds(m.at(1).get<std::int64_t>())));
    }
    if (j.contains("size") && !j.at("size").is_null()) {
        e.size = j.at("size").get<std::uint64_t>();
    }
    if (!j.at("children").is_null()) {
        std::vector<ps::Child> children;
        for (const auto& c : j.at("children")) {
            children.emplace_back(c.at(0).get<std::string>(), static_cast<ps::EntryType>(c.at(1).get<int>()));
        }
        e.children = std::move(children);
    }
    e.type = static_cast<ps::EntryType>(j.at("type").get<int>());
    const auto& kind = j.at("event_kind");
    if (kind.is_object()) {
        e.event_kind = {ps::SyncEventKind::ModifyDirName, kind.at("ModifyDirName").get<std::string>()};
    } else {
        const std::string name = kind.get<std::string>();
        bool found = false;
        // Finds the kind by comparing the name with that of each value from 0 to 7, which keeps
        // the spelling in one place. A new kind with a higher number needs this bound raised, or
        // its name is refused as unknown.
        for (int k = 0; k <= 7; ++k) {
            if (ps::kind_name(static_cast<ps::SyncEventKind>(k)) == name) {
                e.event_kind.kind = static_cast<ps::SyncEventKind>(k);
                found = true;
            }
        }
        if (!found)
            throw InputError{"unknown event kind " + name};
    }
    return e;
}

// ---- commands ----

int dump_or_check(const std::string& file, Kind kind, bool check) {
    // The size limit follows the kind and not the name given, so a copy under another name with
    // --as queue is held to the queue file's limit.
    const char* name = kind == Kind::Embedding ? ps::kEmbeddingFile
                       : kind == Kind::Queue   ? ps::kQueueFile
                                               : ps::kFoldersFile;
    // Read a block at a time, as the program loads it: a store of any size it writes is checked too.
    auto opened = common::fs::open_file(file, ps::state_file_limit(name));
    if (!opened) {
        const auto& error = opened.error();
        line(error.kind == common::fs::ReadError::Kind::system
                 ? "cannot read " + file + ": " + common::fs::to_string(error)
                 : common::fs::to_string(error));
        return 1;
    }
    common::fs::ReadableFile& bytes = *opened;
    // Prints a failure to read and a failure to decode as different errors, and returns the exit
    // status so that callers can return it directly.
    auto fail = [&](const ps::DecodeError& error) {
        line(error.kind == ps::DecodeError::Kind::Io
                 ? ps::Error{ps::Error::Kind::Io, error.detail}.to_string()
                 : ps::Error{ps::Error::Kind::DeCode, error.to_string()}.to_string());
        return 1;
    };
    auto valid = [&](std::size_t consumed) {
        // Shows the bytes decoded beside the file's size, so any difference between the two can be
        // seen.
        line("valid " + kind_word(kind) + ": " + std::to_string(consumed) + " of " +
             std::to_string(bytes.size()) + " bytes");
        return 0;
    };
    if (kind == Kind::Embedding) {
        auto decoded = ps::decode_cache(bytes);
        if (!decoded)
            return fail(decoded.error());
        // By now the whole content has been decoded, so a check needs nothing more than the count.
        if (check)
            return valid(decoded->consumed);
        std::string out = "{\"entries\":{";
        bool first = true;
        // Keys are printed in the order in which the map is walked; nothing here sorts them.
        for (const auto& [key, entry] : decoded->value.first) {
            out += (first ? "" : ",") + common::json::quote(key) + ":" + entry_json(entry);
            first = false;
        }
        out += "},\"profiles\":{";
        first = true;
        for (const auto& [key, profile] : decoded->value.second) {
            out += (first ? "" : ",") + common::json::quote(key) +
                   ":{\"dir\":" + common::json::quote(profile.dir) +
                   ",\"vectors\":" + vectors_json(profile.vectors) + "}";
            first = false;
        }
        line(out + "}}");
    } else if (kind == Kind::Queue) {
        auto decoded = ps::decode_queue(bytes);
        if (!decoded)
            return fail(decoded.error());
        if (check)
            return valid(decoded->consumed);
        std::string out = "{\"queue\":[";
        for (std::size_t i = 0; i < decoded->value.size(); ++i) {
            out += (i ? "," : "") + entry_json(decoded->value[i]);
        }
        line(out + "]}");
    } else {
        auto decoded = ps::decode_folders(bytes);
        if (!decoded)
            return fail(decoded.error());
        if (check)
            return valid(decoded->consumed);
        std::string out = "{\"folders\":[";
        for (std::size_t i = 0; i < decoded->value.size(); ++i) {
            out += (i ? "," : "") + path_json(decoded->value[i]);
        }
        line(out + "]}");
    }
    return 0;
}

int encode(const std::string& file, Kind kind) {
    // Takes standard input to its end before anything else, so the command waits until the input
    // is closed.
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    // Filled by exactly one of the three branches below; an exception leaves the function before
    // it is looked at.
    tl::expected<std::string, ps::EncodeError> bytes;
    try {
        const Json j = Json::parse(input);
        if (kind == Kind::Embedding) {
            ps::EntryMap entries;
            ps::ProfileMap profiles;
            for (const auto& [key, value] : j.at("entries").items())
                entries[key] = entry_from(value);
            for (const auto& [key, value] : j.at("profiles").items()) {
                ps::DirProfile profile{value.at("dir").get<std::string>(), {}};
                for (const auto& v : value.at("vectors"))
                    profile.vectors.push_back(vector_from(v));
                profiles[key] = std::move(profile);
            }
            bytes = ps::encode_cache(entries, profiles);
        } else if (kind == Kind::Queue) {
            // The order of the list is the order of the queue, separators included, so it has to
            // be kept.
            std::deque<ps::DirEntry> queue;
            for (const auto& e : j.at("queue"))
                queue.push_back(entry_from(e));
            bytes = ps::encode_queue(queue);
        } else {
            std::vector<std::filesystem::path> folders;
            for (const auto& f : j.at("folders"))
                folders.emplace_back(f.get<std::string>());
            bytes = ps::encode_folders(folders);
        }
    } catch (const nlohmann::json::exception& e) {
        line(std::string("invalid input: ") + e.what());
        return 1;
    } catch (const InputError& e) {
        line("invalid input: " + e.text);
        return 1;
    }
    if (!bytes) {
        line(ps::Error{ps::Error::Kind::EnCode, bytes.error().to_string()}.to_string());
        return 1;
    }
    // Reached only after parsing and encoding have both succeeded, so bad input leaves an existing
    // file as it was.
    if (auto written = common::fs::atomic_write(file, *bytes); !written) {
        line(common::fs::to_string(written.error()));
        return 1;
    }
    return 0;
}

Json read_json_file(const std::string& file) {
    auto text = read_input(file, kJsonLimit);
    // A file that cannot be read is reported through the same exception as bad content, so profile
    // and match need no error path of their own; main prints it and exits with 1.
    if (!text)
        throw InputError{text.error()};
    return Json::parse(*text);
}

// Builds a made-up folder /profile and a map of its children from the JSON, then prints the
// profile computed from them. Nothing on disk is looked at apart from the input file.
int profile(const std::string& file) {
    const Json j = read_json_file(file);
    ps::DirEntry dir;
    dir.path = "/profile";
    dir.name = "profile";
    dir.type = static_cast<ps::EntryType>(j.at("type").get<int>());
    if (!j.at("embedding").is_null())
        dir.embedding = vector_from(j.at("embedding"));
    ps::EntryMap entries;
    if (!j.at("children").is_null()) {
        std::vector<ps::Child> children;
        std::size_t n = 0;
        for (const auto& c : j.at("children")) {
            // The number goes up for a missing child too, so child2 is the third element of the
            // list whatever came before it.
            std::filesystem::path path = "/profile/child" + std::to_string(n++);
            children.emplace_back(path, ps::EntryType::File);
            // Three forms of child can be tried. For ["missing", null, [1, 0]] all three are
            // listed in the folder, but child0 has no entry in the map, child1 has an entry
            // without a vector, and child2 has one with [1, 0].
            if (c.is_string() && c.get<std::string>() == "missing")
                continue;
            ps::DirEntry child;
            child.path = path;
            child.name = path.filename().string();
            if (!c.is_null())
                child.embedding = vector_from(c);
            entries[ps::path_key(path)] = std::move(child);
        }
        dir.children = std::move(children);
    }
    auto result = ps::compute_dir_profile(dir, entries);
    // No profile prints null, which keeps it apart from a profile with an empty list of vectors.
    line(result ? vectors_json(*result) : std::string("null"));
    return 0;
}

// The input names one file vector and a list of candidates, each a pair of name and vectors:
// {"file": [1, 0], "candidates": [["Docs", [[1, 0], [0, 1]]]]}. The output is the best name and
// its score with a tab between them.
int match(const std::string& file) {
    const Json j = read_json_file(file);
    const ps::Vector embedding = vector_from(j.at("file"));
    std::vector<ps::DirectoryCandidate> candidates;
    for (const auto& c : j.at("candidates")) {
        ps::DirectoryCandidate candidate{c.at(0).get<std::string>(), {}};
        for (const auto& v : c.at(1))
            candidate.vectors.push_back(vector_from(v));
        candidates.push_back(std::move(candidate));
    }
    const ps::Match best = ps::best_directory_match(embedding, candidates);
    line(best.name + "\t" + common::json::format_f32(best.score));
    return 0;
}

std::string file_line(const char* name, const ps::FileLoad& load) {
    switch (load.outcome) {
        case ps::FileLoad::Outcome::Missing:
            return std::string(name) + ": missing";
        case ps::FileLoad::Outcome::SetAside:
            return std::string(name) + ": set aside: " + load.text;
        case ps::FileLoad::Outcome::Failed:
            return std::string(name) + ": " + load.text;
        // Leaves the switch for the counts below, whose wording depends on which file it is; the
        // other outcomes have already returned.
        case ps::FileLoad::Outcome::Loaded:
            break;
    }
    // Compared as text, because comparing two character pointers would compare addresses.
    if (std::string_view(name) == ps::kEmbeddingFile) {
        return std::string(name) + ": " + std::to_string(load.entries) + " entries, " +
               std::to_string(load.profiles) + " profiles";
    }
    if (std::string_view(name) == ps::kQueueFile) {
        return std::string(name) + ": " + std::to_string(load.entries) + " entries";
    }
    return std::string(name) + ": " + std::to_string(load.entries) + " folders";
}

int reload(const std::vector<std::string>& args) {
    ps::ProfileSync::StateDir dir;
    // With a folder given, no configuration is read, so saved state can be examined on a machine
    // that has none.
    if (args.size() == 1) {
        std::filesystem::path fixed = args[0];
        dir = [fixed] { return tl::expected<std::filesystem::path, ps::Error>(fixed); };
    } else if (!args.empty()) {
        throw UsageError{};
    } else {
        (void)common::env::load_nearest(".env");  // a missing .env is no error: the environment may hold all
        auto config = conf::BackendConfig::from_env();
        if (!config) {
            line("invalid backend configuration: " + config.error().to_string());
            return 1;
        }
        // The path is copied into the function, which is still called after config has gone out of
        // scope.
        dir = [path = config->profile_cache_path] { return ps::sync_state_dir(path); };
    }
    auto sync = ps::ProfileSync::create(std::make_shared<std::atomic<bool>>(false), dir);
    // The lambda works on the locals of this function by reference, which holds because block_on
    // returns only when the task has given its result.
    return common::block_on([&]() -> ps::Task<int> {
        auto report = co_await sync.load_sync_state();
        if (!report) {
            line(report.error().to_string());
            co_return 1;
        }
        // What was loaded is printed before the save, so the report is seen even if the save
        // fails. The save then writes to the same state directory, so this command is not
        // read-only.
        line(file_line(ps::kEmbeddingFile, report->embedding));
        line(file_line(ps::kQueueFile, report->queue));
        line(file_line(ps::kFoldersFile, report->folders));
        auto saved = co_await sync.save_sync_state();
        if (!saved) {
            line(saved.error().to_string());
            co_return 1;
        }
        line("saved");
        co_return 0;
    });
}

int text(const std::string& path, const conf::BackendConfig& config) {
    return common::block_on([&]() -> ps::Task<int> {
        auto result = co_await ps::document_text(path, ps::DocumentSource::from(config));
        if (!result) {
            line(result.error().to_string());
            co_return 1;
        }
        line(*result);
        co_return 0;
    });
}

int embed(const std::vector<std::string>& paths, const conf::BackendConfig& config) {
    // Embeddings are always asked for with the local flag off here; no argument changes that.
    const bool use_local = false;
    return common::block_on([&]() -> ps::Task<int> {
        const auto sources = ps::EmbeddingSources::from(config);
        // A failing path sets the status to 1 and the loop goes on. With three paths of which the
        // second is missing, the output is a vector, a message and a vector, and the exit status
        // is 1.
        int status = 0;
        for (const auto& p : paths) {
            ps::DirEntry entry;
            entry.path = p;
            entry.name = ps::file_name_key(entry.path);
            // Follows a link to the folder behind it. A path that does not exist counts as a file
            // here, and the missing case is told after the call.
            entry.type =
                std::filesystem::is_directory(entry.path) ? ps::EntryType::Directory : ps::EntryType::File;
            // The entry is moved into the call and must be read from the result afterwards, as the
            // lines below do.
            auto embedded = co_await ps::compute_entry_embedding(std::move(entry), use_local, sources);
            if (embedded.missing) {
                line("Not a file: " + common::fs::path_text(embedded.entry.path));
                status = 1;
            } else if (embedded.failed()) {
                line(embedded.failure);
                status = 1;
            } else {
                // The vector is read only after both failing cases have been ruled out.
                line(vector_json(*embedded.entry.embedding));
            }
        }
        co_return status;
    });
}

int run(const std::vector<std::string>& args) {
    if (args.empty())
        throw UsageError{};
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Without a file name these commands match nothing below either and end in the usage error at
    // the bottom, as does an unknown command.
    if ((command == "dump" || command == "check" || command == "encode") && !rest.empty()) {
        const Kind kind = kind_of(rest[0], {rest.begin() + 1, rest.end()});
        if (command == "encode")
            return encode(rest[0], kind);
        return dump_or_check(rest[0], kind, command == "check");
    }
    // One line for each path, with three fields separated by tabs: its path key, its file name key
    // and the key of its parent.
    if (command == "keys" && !rest.empty()) {
        for (const auto& p : rest) {
            std::string keys = ps::path_key(p);
            keys += "\t" + ps::file_name_key(p);
            keys += "\t" + ps::parent_key(p);
            line(keys);
        }
        return 0;
    }
    if (command == "profile" && rest.size() == 1)
        return profile(rest[0]);
    if (command == "match" && rest.size() == 1)
        return match(rest[0]);
    if (command == "reload")
        return reload(rest);
    // Only these two and reload without a folder need the backend configuration, so the other
    // commands work without it. The argument count is checked first, so bad usage is reported even
    // when the configuration is invalid.
    if (command == "text" || command == "embed") {
        if (rest.empty() || (command == "text" && rest.size() != 1))
            throw UsageError{};
        (void)common::env::load_nearest(".env");  // a missing .env is no error: the environment may hold all
        auto config = conf::BackendConfig::from_env();
        if (!config) {
            line("invalid backend configuration: " + config.error().to_string());
            return 1;
        }
        return command == "text" ? text(rest[0], *config) : embed(rest, *config);
    }
    throw UsageError{};
}

}  // namespace

int main(int argc, char** argv) {
    // Logs go to standard error and results to standard output, so the JSON can be piped on
    // without log lines in it.
    common::log::init({.filter = common::log::Filter::from_env("TESSARY_LOG", common::log::Level::info),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_error,
                                                           common::log::Color::automatic)},
                       .format = {}});
    int status = 0;
    // UsageError and InputError do not derive from std::exception and need handlers of their own.
    // The JSON library's exception does derive from it, so its handler has to stand before the
    // general one, or bad JSON would be reported as a plain failure.
    try {
        status = run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError&) {
        std::cerr << kUsage;
        status = 2;
    } catch (const InputError& e) {
        line("invalid input: " + e.text);
        status = 1;
    } catch (const nlohmann::json::exception& e) {
        line(std::string("invalid input: ") + e.what());
        status = 1;
    } catch (const std::exception& e) {
        line(std::string("failed: ") + e.what());
        status = 1;
    }
    // Every handler above only sets the status, so the log is shut down on the failing ways out as
    // well.
    common::log::shutdown();
    return status;
}
