// `ui_event`: a usage event of the page, sent through the usage-event client.
#include "common/log.hpp"
#include "handlers.hpp"
#include "util/device.hpp"
#include "util/telemetry/client.hpp"

namespace command::handlers {

Reply ui_event(const host::Invocation& inv) {
    auto event = inv.arg<std::string>("event");
    if (!event) {
        co_return tl::unexpected(event.error());
    }
    auto props = inv.raw_arg("props");
    if (!props) {
        co_return tl::unexpected(props.error());
    }
    constexpr std::string_view kTarget = "tessary_lib::command::ui_event";
    if (common::log::enabled(common::log::Level::info, kTarget)) {
        common::log::info(kTarget, "ui event event: {}, props: {}", *event,
                          (*props)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // The client logs its own failures and never reports one.
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    util::telemetry::UsageEvent usage = util::telemetry::Ui{*event, **props};
    std::string serial = util::device_sn();
    (void)co_await util::telemetry::send_event(std::move(usage), std::move(serial));
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace command::handlers
