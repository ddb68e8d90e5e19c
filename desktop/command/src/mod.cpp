// `export_logs`: the log directory as one zip archive in the download directory.
#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "handlers.hpp"
#include "util/log.hpp"

namespace command::handlers {

Reply export_logs(const host::Invocation& inv) {
    common::log::info("tessary_lib::command::mod", "start export log");
    const util::AppHandle app{inv.app.config().identifier};
    // Blocking file work: the whole export runs on the blocking pool.
    auto export_all = [app] { return util::export_log_archive(app); };
    auto archive = co_await common::blocking(std::move(export_all));
    if (!archive) {
        co_return tl::unexpected(archive.error());
    }
    co_return nlohmann::ordered_json(common::text::decode_lossy(archive->native()));
}

}  // namespace command::handlers
