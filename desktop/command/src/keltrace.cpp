// `create_collection` and `upload_file`: issue reports on the trace service.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "conf/config.hpp"
#include "desktop/config.hpp"
#include "desktop/state.hpp"
#include "handlers.hpp"
#include "util/path.hpp"
#include "util/telemetry/keltrace.hpp"

namespace util::telemetry {

// The position of the matched name is cast straight to the enum, so kNames must follow the
// enumerators' values: "Classify" is index 1 and becomes IssueKind(1). If no variant is read, out
// keeps its earlier value.
void json_read(common::json::Reader& r, IssueKind& out) {
    static constexpr std::array<std::string_view, 3> kNames = {"Rename", "Classify", "Both"};
    if (auto index = r.read_unit_variant(kNames)) {
        out = static_cast<IssueKind>(*index);
    }
}

}  // namespace util::telemetry

namespace command {

namespace {

namespace fs = std::filesystem;
namespace tm = util::telemetry;

constexpr std::string_view kTarget = "tessary_lib::command::keltrace";

// Both leaves the switch and shares the final return, which also covers a value outside the
// enumerators. With no default label, compilers can warn when a new kind is not handled.
std::string_view kind_name(tm::IssueKind kind) {
    switch (kind) {
        case tm::IssueKind::Rename:
            return "Rename";
        case tm::IssueKind::Classify:
            return "Classify";
        case tm::IssueKind::Both:
            break;
    }
    return "Both";
}

// Where the profile-sync state files are written: PROFILE_CACHE_PATH, KEL_SERVICE_HOME, ~/.tessary.
fs::path profile_state_dir() {
    if (const auto& path = conf::backend_config().profile_cache_path) {
        return *path;
    }
    // A variable that is set but empty counts as unset and falls through to the home directory.
    if (const char* home = std::getenv("KEL_SERVICE_HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    const char* user_home = std::getenv("HOME");
    // Without HOME this is the relative path ".tessary", resolved against the working directory.
    return fs::path(user_home != nullptr ? user_home : "") / ".tessary";
}

std::string random_suffix() {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, seeded on first use, so concurrent callers need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out += kChars[pick(random)];
    }
    return out;
}

// A new "tracing_XXXXXX" file in `dir` holding the text and a line feed; never replaces a file.
tl::expected<fs::path, std::string> write_tracing_file(const fs::path& dir, const std::string& text) {
    for (int attempt = 0;; ++attempt) {
        const fs::path path = dir / ("tracing_" + random_suffix());
        // O_EXCL makes the existence check and the creation a single step, so two writers cannot
        // end up with the same file. Mode 0600 keeps the text readable by the owner alone.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a name clash is retried, with a new suffix. Attempts 0 to 15 may continue and
            // attempt 16 gives up, so at most 17 names are tried; other errors return at once.
            if (errno == EEXIST && attempt < 16) {
                continue;
            }
            return tl::unexpected(std::string(std::strerror(errno)) + ": " + path.string());
        }
        const std::string content = text + "\n";
        std::size_t written = 0;
        // write may take fewer bytes than offered. If 4 of 10 bytes are accepted, the next call
        // starts at offset 4 with 6 left. An interrupted call is repeated from the same offset.
        while (written < content.size()) {
            const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The message is saved before close and remove, since either may change errno. The
                // partial file is then deleted so that failed writes do not pile up.
                const std::string error = std::strerror(errno);
                ::close(fd);
                std::error_code ec;
                fs::remove(path, ec);
                return tl::unexpected("write " + path.string() + " error. " + error);
            }
            written += static_cast<std::size_t>(n);
        }
        // close can report a write error that was delayed until now, so a failure here also
        // discards the file.
        if (::close(fd) != 0) {
            const std::string error = std::strerror(errno);
            std::error_code ec;
            fs::remove(path, ec);
            return tl::unexpected("write " + path.string() + " error. " + error);
        }
        return path;
    }
}

std::string app_version(const host::Invocation& inv) {
    return inv.app.config().version.value_or("unknown");
}

}  // namespace

namespace handlers {

Reply create_collection(const host::Invocation& inv) {
    auto kind = inv.arg<tm::IssueKind>("issueKind");
    if (!kind) {
        co_return tl::unexpected(kind.error());
    }
    common::log::info(kTarget, "create collection for {}", kind_name(*kind));
    std::string version = app_version(inv);
    // The reply on success is the bare id of the new collection as a JSON string; on failure it is
    // the service error as text.
    auto id = co_await tm::create_trace_collection(*kind, std::move(version));
    if (!id) {
        co_return tl::unexpected(tm::to_string(id.error()));
    }
    co_return nlohmann::ordered_json(std::move(*id));
}

// Sends the parts in a fixed order: embedding cache, rename trace, document, then the email
// address. The first failure ends the command with its error, and parts already uploaded are not
// taken back.
Reply upload_file(const host::Invocation& inv) {
    auto source = inv.arg<std::string>("sourcePath");
    if (!source) {
        co_return tl::unexpected(source.error());
    }
    auto collection = inv.arg<std::string>("collection");
    if (!collection) {
        co_return tl::unexpected(collection.error());
    }
    auto kind = inv.arg<tm::IssueKind>("issueKind");
    if (!kind) {
        co_return tl::unexpected(kind.error());
    }
    std::optional<std::string> email;
    // The key may be missing altogether, which is not an error; a value that is present but cannot
    // be read is one.
    if (inv.args.contains("email")) {
        auto read = inv.arg<std::optional<std::string>>("email");
        if (!read) {
            co_return tl::unexpected(read.error());
        }
        email = std::move(*read);
    }
    common::log::info(kTarget, "upload {} to collection {}, kind: {}, email {}", *source, *collection,
                      kind_name(*kind), common::debug_text::quoted_option(email));
    // The document is the heart of the report: without it nothing is sent, not even the cache.
    if (auto document = check_regular_file(*source); !document) {
        common::log::error(kTarget, "upload {} failed. {}", *source, document.error());
        co_return tl::unexpected(document.error());
    }
    const fs::path base = util::app_base_dir(util::AppHandle{inv.app.config().identifier});
    // Both satisfies this test and the Rename test below, so it sends the cache as well as the
    // trace.
    if (*kind == tm::IssueKind::Classify || *kind == tm::IssueKind::Both) {
        auto app = injected<desktop::AppState>(inv, "app");
        if (!app) {
            co_return tl::unexpected(app.error());
        }
        common::log::info(kTarget, "save embedding");
        // A failed save leaves the last saved cache, which is still worth sending.
        (void)co_await (*app)->server_state.save_server_state();
        common::log::info(kTarget, "upload embedding.bin");
        fs::path cache = profile_state_dir() / "embedding.bin";
        // Each upload consumes its own copy of the id, because *collection is needed again for the
        // later steps and log lines.
        std::string id = *collection;
        auto uploaded = co_await tm::upload_collection_file(std::move(cache), std::move(id));
        if (!uploaded) {
            co_return tl::unexpected(tm::to_string(uploaded.error()));
        }
    }
    if (*kind == tm::IssueKind::Rename || *kind == tm::IssueKind::Both) {
        // When there is no debug text for this source, the trace is skipped and the report goes on
        // with the document.
        if (auto text = rename_debug_text(*source)) {
            std::error_code ec;
            // The error code is not checked here: if the directory is still missing, opening the
            // tracing file fails and that error is returned.
            fs::create_directories(base, ec);
            auto file = write_tracing_file(base, *text);
            if (!file) {
                co_return tl::unexpected(file.error());
            }
            // The upload gets a copy of the path, since *file is needed afterwards to delete the
            // file.
            fs::path trace = *file;
            std::string id = *collection;
            auto uploaded = co_await tm::upload_collection_file(std::move(trace), std::move(id));
            std::error_code removed;
            // Deleted before the upload result is looked at, so the temporary file goes away on
            // success and failure alike. The error_code overload keeps a failed removal from
            // throwing or hiding the upload error.
            fs::remove(*file, removed);
            if (!uploaded) {
                co_return tl::unexpected(tm::to_string(uploaded.error()));
            }
        }
    }
    common::log::info(kTarget, "upload embedding or rename log done");
    fs::path document(*source);
    std::string id = *collection;
    auto uploaded = co_await tm::upload_collection_file(std::move(document), std::move(id));
    if (!uploaded) {
        co_return tl::unexpected(tm::to_string(uploaded.error()));
    }
    common::log::info(kTarget, "upload src file done");
    // A missing, null or empty address skips this step, and the report still succeeds.
    if (email && !email->empty()) {
        common::log::info(kTarget, "try to update {} email to {}", *collection, *email);
        std::string id = *collection;
        std::string address = *email;
        auto updated = co_await tm::update_collection_email(std::move(id), std::move(address));
        // By now the files are already uploaded, so an error here means only that the address was
        // not recorded.
        if (!updated) {
            co_return tl::unexpected(tm::to_string(updated.error()));
        }
        common::log::info(kTarget, "update {} email to {}, response: {}", *collection, *email, "ok");
    }
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace handlers

}  // namespace command
